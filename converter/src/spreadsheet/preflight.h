// The strict look into an xlsx, xlsm, xlsb or ods package before any engine converts it: it
// refuses hidden sheets, hidden rows or columns, formula cells without a stored result, sheets
// that are not worksheets, encrypted OpenDocument packages and broken package structure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"
#include "converter/src/container/zip_package.h"
#include "converter/src/spreadsheet/xml_tree.h"

namespace navoq::spreadsheet {

// Passes at once for any other format, or data that does not begin with "PK". Failures are the
// converter's kinds: unsupported, malformed, encrypted, resourceLimit or missingPart.
[[nodiscard]] Status PreflightSpreadsheet(std::string_view data, std::string_view format);

struct Relationship {
  std::string type;  // Strict relationship namespaces replaced by the Transitional one
  std::string target;
  bool external = false;
};
using Relationships = std::map<std::string, Relationship>;  // by Id

inline constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr std::string_view kSharedStringsType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";

// The tree of one part: missingPart when absent, resourceLimit above 64 MiB, else as
// ParseXmlTree.
[[nodiscard]] Result<std::unique_ptr<Node>> ReadPartTree(
    const converter::container::ZipPackage& archive, std::string_view part);
[[nodiscard]] Result<Relationships> ReadRelationships(
    const converter::container::ZipPackage& archive, std::string_view part);
// The part a relationship points to, resolved against the part `base` (empty for the package
// root). unsupported for external targets and targets with # % : ? or a backslash; malformed
// when ".." leaves the package or nothing is left.
[[nodiscard]] Result<std::string> ResolveTarget(std::string_view base, const Relationship& rel);
// The first relationship of this type, or nullptr.
const Relationship* FindRelationship(const Relationships& rels, std::string_view type);

// The relationships part that belongs to `part`: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string RelationshipsPartOf(std::string_view part);

[[nodiscard]] Status CheckWorksheetTree(const Node& root);
[[nodiscard]] Status CheckOdsContent(const Node& root);
[[nodiscard]] Status CheckOdsManifest(const Node& root);

// Unicode white space trimmed from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace navoq::spreadsheet
