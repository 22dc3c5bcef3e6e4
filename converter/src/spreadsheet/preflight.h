// The strict look into an xlsx, xlsm, xlsb or ods package before any engine converts it: it
// refuses hidden sheets, hidden rows or columns, formula cells without a stored result, sheets
// that are not worksheets, encrypted OpenDocument packages and broken package structure.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"
#include "converter/src/container/xml.h"
#include "converter/src/container/zip_package.h"

namespace navoq::spreadsheet {

using converter::container::Failure;
using converter::container::Result;
using converter::container::Status;
using converter::container::XmlDoc;

inline constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kStrictRelationshipsNs =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";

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

// The tree of one part, parsed in the strict form (container::kStrictXml): missingPart when
// absent, resourceLimit above 64 MiB, more than 128 levels or 1,000,000 elements, unsupported for
// a document type declaration, malformed for any other fault.
[[nodiscard]] Result<XmlDoc> ReadPartTree(const converter::container::ZipPackage& archive,
                                          std::string_view part);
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

[[nodiscard]] Status CheckWorksheetTree(const XmlDoc& doc);
[[nodiscard]] Status CheckOdsContent(const XmlDoc& doc);
[[nodiscard]] Status CheckOdsManifest(const XmlDoc& doc);

// Unicode white space trimmed from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace navoq::spreadsheet
