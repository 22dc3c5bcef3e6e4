/*
 * Refuses spreadsheet packages with hidden sheets, hidden rows or columns, formula cells without a
 * usable stored result, an encrypted OpenDocument manifest, or, in xlsb, a record of type 11.
 * PreflightSpreadsheet opens the ZIP once and hands it to the check for the format. The xlsx path
 * follows the root relationships to the workbook, then its relationships to each sheet part, using
 * the shared helpers ReadPartTree, ReadRelationships and ResolveTarget. Each check returns the
 * first failure it meets, or an empty status. TrimUnicodeSpace also serves the ODS reader's number
 * parsing.
 */
#include "converter/src/spreadsheet/preflight.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "converter/src/xlsb_compat/part_path.h"
#include "converter/src/xlsb_compat/xlsb_records.h"
#include "internal/core/error.h"

namespace navoq::spreadsheet {
namespace {

using converter::container::kNoNode;
using converter::container::Malformed;
using converter::container::MissingPart;
using converter::container::NodeId;
using converter::container::Ns;
using converter::container::Unsupported;

// The search resumes past the inserted text, so a replacement containing `from` is not scanned
// again: "aXa" with X to XX gives "aXXa".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// A decimal number: optional sign, digits with an optional point and fraction, optional
// exponent, and a finite value.
bool IsFiniteDecimal(std::string_view s) {
  // The grammar is checked by hand before strtod_l, so forms the library would also take, such as
  // "inf", "nan", hex or leading blanks, are refused; "5.", ".5" and "1e3" pass, "." and "1e" do
  // not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(s);
  // A string that fits the grammar can still overflow: "1e999" becomes infinity and is refused.
  const double v = strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(v);
}

Status PreflightXlsb(const converter::container::ZipPackage& archive) {
  // Only xl/workbook.bin's relationships are followed, and every worksheet part they name is
  // scanned record by record.
  auto rels = ReadRelationships(archive, "xl/_rels/workbook.bin.rels");
  if (!rels) return std::unexpected(rels.error());
  for (const auto& [id, rel] : *rels) {
    if (rel.type != kWorksheetType) continue;
    auto part = ResolveTarget("xl/workbook.bin", rel);
    if (!part) return std::unexpected(part.error());
    // The records are only scanned; the part is bounded like every other part.
    auto bytes = TRY(archive.Read(*part));
    std::size_t pos = 0;
    while (true) {
      auto rec = TRY(xlsb_compat::ReadRecord(bytes, &pos));
      if (!rec) break;
      // The scan stops at the first record of type 11: with under 19 payload bytes it is
      // malformed, otherwise unsupported.
      if ((rec)->type == 11) {
        if ((rec)->payload.size() < 19) return Malformed("short formula error cell");
        return Unsupported("formula cell whose result is an error");
      }
    }
  }
  return {};
}

Status PreflightXlsx(const converter::container::ZipPackage& archive) {
  auto pkg = TRY(ReadRelationships(archive, "_rels/.rels"));
  // The first relationship of this type in the container's order is used; the pipeline tests
  // expect it to be the one with the least Id.
  const Relationship* office = FindRelationship(pkg, kOfficeDocumentType);
  if (office == nullptr) return MissingPart("no officeDocument relationship");
  // An empty base resolves the target from the package root.
  auto wb_name = TRY(ResolveTarget("", *office));
  auto wb = ReadPartTree(archive, wb_name);
  if (!wb) return std::unexpected(wb.error());
  const NodeId root = wb->Root();
  if (!wb->Is(root, Ns::kS, "workbook")) return Malformed("workbook root is not workbook");
  auto wb_rels = TRY(ReadRelationships(archive, RelationshipsPartOf(wb_name)));
  const NodeId sheets = wb->Child(root, Ns::kS, "sheets");
  if (sheets == kNoNode) return Malformed("no sheets element");
  // Repeated sheet names are malformed, and so are two sheets resolving to one part.
  std::set<std::string> names, parts;
  for (NodeId sheet : wb->Children(sheets)) {
    // Text between elements is skipped; any other child must be a sheet.
    if (wb->IsText(sheet)) continue;
    if (!wb->Is(sheet, Ns::kS, "sheet")) return Malformed("child of sheets that is not sheet");
    if (auto state = wb->Attr(sheet, Ns::kNone, "state");
        state && (*state == "hidden" || *state == "veryHidden")) {
      return Unsupported("hidden sheet");
    }
    auto name = wb->Attr(sheet, Ns::kNone, "name");
    if (!name || name->empty() || !names.emplace(*name).second) return Malformed("bad sheet name");
    auto rid = wb->Attr(sheet, Ns::kR, "id");
    if (!rid || rid->empty()) return Malformed("sheet without r:id");
    auto rel = wb_rels.find(std::string(*rid));
    if (rel == wb_rels.end()) return MissingPart("sheet relationship absent");
    if (rel->second.type != kWorksheetType) return Unsupported("sheet that is not a worksheet");
    auto part = ResolveTarget(wb_name, rel->second);
    if (!part) return std::unexpected(part.error());
    if (!parts.insert(*part).second) return Malformed("two sheets share one part");
    // Each sheet part is parsed in full and checked, so the first bad sheet ends the preflight.
    auto tree = ReadPartTree(archive, *part);
    if (!tree) return std::unexpected(tree.error());
    if (!tree->Is(tree->Root(), Ns::kS, "worksheet"))
      return Malformed("sheet root is not worksheet");
    TRY(CheckWorksheetTree(*tree));
  }
  return {};
}

Status PreflightOds(const converter::container::ZipPackage& archive) {
  // The manifest is optional; when present it is checked before content.xml, so an encrypted
  // package reports encrypted first.
  if (archive.Has("META-INF/manifest.xml")) {
    auto manifest = TRY(ReadPartTree(archive, "META-INF/manifest.xml"));
    TRY(CheckOdsManifest(manifest));
  }
  auto content = TRY(ReadPartTree(archive, "content.xml"));
  return CheckOdsContent(content);
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  // White_Space characters: ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680,
  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto space_len_front = [](std::string_view t) -> std::size_t {
    // Gives the byte length of one blank at the front of t, or 0.
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    if (t.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
      return 2;
    if (t.size() >= 3 && c == 0xE1 && t.substr(0, 3) == "\xE1\x9A\x80") return 3;
    if (t.size() >= 3 && c == 0xE2) {
      const unsigned char a = static_cast<unsigned char>(t[1]),
                          b = static_cast<unsigned char>(t[2]);
      if (a == 0x80 && ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF)) return 3;
      if (a == 0x81 && b == 0x9F) return 3;
    }
    if (t.size() >= 3 && t.substr(0, 3) == "\xE3\x80\x80") return 3;
    return 0;
  };
  while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
  // From the back: try the 1-, 2- and 3-byte forms.
  while (!s.empty()) {
    bool cut = false;
    for (std::size_t n : {1u, 2u, 3u}) {
      // A suffix counts only when it is exactly one blank, so the tail bytes of a longer character
      // are not cut alone.
      if (s.size() >= n && space_len_front(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

Result<XmlDoc> ReadPartTree(const converter::container::ZipPackage& archive,
                            std::string_view part) {
  // Each part is parsed as strict XML once read through the archive.
  auto bytes = TRY(archive.Read(part));
  return XmlDoc::Parse(bytes, converter::container::kStrictXml);
}

const Relationship* FindRelationship(const Relationships& rels, std::string_view type) {
  // Returns the first match in the container's iteration order, or nullptr.
  for (const auto& [id, rel] : rels) {
    if (rel.type == type) return &rel;
  }
  return nullptr;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a root part such as "a.xml" gives
// "_rels/a.xml.rels".
std::string RelationshipsPartOf(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

Result<Relationships> ReadRelationships(const converter::container::ZipPackage& archive,
                                        std::string_view part) {
  auto tree = TRY(ReadPartTree(archive, part));
  const XmlDoc& doc = tree;
  // The root must be Relationships and each element child a Relationship with non-empty Type,
  // Target and Id; one bad child fails the whole part.
  if (!doc.Is(doc.Root(), Ns::kRel, "Relationships")) return Malformed("bad relationships root");
  Relationships out;
  for (NodeId c : doc.Children(doc.Root())) {
    if (doc.IsText(c)) continue;
    if (!doc.Is(c, Ns::kRel, "Relationship")) return Malformed("bad relationship element");
    auto type = doc.Attr(c, Ns::kNone, "Type");
    auto target = doc.Attr(c, Ns::kNone, "Target");
    auto id = doc.Attr(c, Ns::kNone, "Id");
    auto mode = doc.Attr(c, Ns::kNone, "TargetMode");
    if (!type || type->empty() || !target || target->empty() || !id || id->empty()) {
      return Malformed("relationship without Type, Target or Id");
    }
    Relationship r;
    // Every occurrence of kStrictRelationshipsNs in the type becomes kRelationshipsNs, so later
    // comparisons need only that form.
    r.type = ReplaceAll(std::string(*type), kStrictRelationshipsNs, kRelationshipsNs);
    r.target = *target;
    // Only a TargetMode of exactly "External" marks the target external.
    r.external = mode && *mode == "External";
    // A repeated Id fails the part rather than keeping either entry.
    if (!out.emplace(*id, std::move(r)).second) return Malformed("repeated relationship Id");
  }
  return out;
}

Result<std::string> ResolveTarget(std::string_view base, const Relationship& rel) {
  if (rel.external) return Unsupported("external target");
  std::string_view t = rel.target;
  // Targets containing any of # % : ? or a backslash are refused outright.
  if (t.find_first_of("#%:?\\") != std::string_view::npos)
    return Unsupported("target not followed");
  std::vector<std::string_view> segs;
  // A target starting with '/' starts from the package root. Otherwise the base's directory
  // segments come first, and a base without '/' adds none.
  if (!t.starts_with("/")) {
    // The base is a part name already resolved, so walking its directory only splits it.
    const auto slash = base.rfind('/');
    if (slash != std::string_view::npos)
      (void)xlsb_compat::WalkPartPath(segs, base.substr(0, slash));
  }
  // WalkPartPath fails when the target leaves the package; an empty result is malformed too.
  if (!xlsb_compat::WalkPartPath(segs, t)) return Malformed("target leaves the package");
  if (segs.empty()) return Malformed("empty target");
  return xlsb_compat::JoinPartPath(segs);
}

Status CheckWorksheetTree(const XmlDoc& doc) {
  // Visits every element but checks only the main namespace; the first refusal ends the walk.
  return doc.ForEachElement([&](NodeId n) -> Status {
    if (doc.NsOf(n) != Ns::kS) return {};
    const std::string_view local = doc.Local(n);
    if (local == "row" || local == "col") {
      // Only "true" or "1" counts as hidden on a row or col.
      if (auto h = doc.Attr(n, Ns::kNone, "hidden"); h && (*h == "true" || *h == "1")) {
        return Unsupported("hidden row or column");
      }
      return {};
    }
    // Cells without an f child are not checked.
    if (local != "c" || doc.Child(n, Ns::kS, "f") == kNoNode) return {};
    const NodeId v = doc.Child(n, Ns::kS, "v");
    if (v == kNoNode) return Unsupported("formula without a stored result");
    const std::string text = doc.OwnText(v);
    const std::string_view value = TrimUnicodeSpace(text);
    // t defaults to "n". "b" takes 0, 1, true or false, "d" and "e" any non-empty text, "n" a
    // finite decimal, and "str" anything. Any other type, such as "s", is unsupported.
    const std::string_view type = doc.AttrOr(n, Ns::kNone, "t", "n");
    if (type == "b") {
      if (value != "0" && value != "1" && value != "true" && value != "false")
        return Malformed("bad boolean result");
    } else if (type == "d" || type == "e") {
      if (value.empty()) return Malformed("empty formula result");
    } else if (type == "n") {
      if (!IsFiniteDecimal(value)) return Malformed("bad numeric result");
    } else if (type != "str") {
      return Unsupported("formula result of type " + std::string(type));
    }
    return {};
  });
}

Status CheckOdsContent(const XmlDoc& doc) {
  return doc.ForEachElement([&](NodeId n) -> Status {
    // Only table-cell elements with table:formula are checked; every other element passes.
    if (!doc.Is(n, Ns::kTable, "table-cell") || !doc.Attr(n, Ns::kTable, "formula")) return {};
    // The result must be in the attribute matching value-type, e.g. office:value for float. An
    // unknown type or missing attribute falls back to a text:p child, and without one the cell is
    // refused.
    if (auto vt = doc.Attr(n, Ns::kOffice, "value-type")) {
      std::string_view attr;
      if (*vt == "date")
        attr = "date-value";
      else if (*vt == "time")
        attr = "time-value";
      else if (*vt == "float" || *vt == "currency" || *vt == "percentage")
        attr = "value";
      else if (*vt == "string")
        attr = "string-value";
      else if (*vt == "boolean")
        attr = "boolean-value";
      if (!attr.empty() && doc.Attr(n, Ns::kOffice, attr)) return {};
    }
    if (doc.Child(n, Ns::kText, "p") != kNoNode) return {};
    return Unsupported("formula cell without a stored result");
  });
}

Status CheckOdsManifest(const XmlDoc& doc) {
  return doc.ForEachElement([&](NodeId n) -> Status {
    // Any encryption-data element anywhere in the manifest marks the package encrypted.
    if (doc.Is(n, Ns::kManifest, "encryption-data")) {
      return converter::container::Encrypted("encrypted OpenDocument package");
    }
    return {};
  });
}

Status PreflightSpreadsheet(std::string_view data, std::string_view format) {
  // Other formats, and data not starting with "PK", pass unchecked here; xlsx and xlsm share the
  // xlsx checks.
  if (format != "xlsx" && format != "xlsm" && format != "xlsb" && format != "ods") return {};
  if (data.size() < 2 || data[0] != 'P' || data[1] != 'K') return {};
  auto archive = TRY(converter::container::ZipPackage::Open(data));
  if (format == "xlsb") return PreflightXlsb(archive);
  if (format == "ods") return PreflightOds(archive);
  return PreflightXlsx(archive);
}

}  // namespace navoq::spreadsheet
