/*
 * Builds small PDF files for tests as strings. Build collects numbered object bodies in a list and
 * reserves objects 1 and 2 for the catalog and page tree, filling them once the page objects
 * exist. It then writes a header, every object, a cross-reference table of byte offsets and a
 * trailer. CJK pages share one Type0 font whose CIDs are assigned in code-point order, with a
 * ToUnicode map from CID back to character. Encrypt parses such a file with qpdf and rewrites it
 * in memory with R6 encryption.
 */
#include "internal/documentparse/test_pdf.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <memory>

#include <fmt/format.h>

namespace navoq::documentparse::testpdf {
namespace {

// Backslash-escapes the three characters that would end or break a PDF literal string, e.g. a(b
// becomes a\(b.
std::string escapeLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Decodes by the lead byte only: below 0x80 one byte, a 110xxxxx lead two bytes, anything else
// three; each continuation byte adds its low 6 bits. E.g. E4 B8 AD: 0x4, then 0x138, then 0x4E2D.
std::vector<uint32_t> codePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      n = 2;
    } else {
      cp = c & 0x0F;
      n = 3;
    }
    // The bound stops at a sequence cut short by the end of the string; i still advances by n,
    // which ends the outer loop.
    for (int k = 1; k < n && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// /Length is the byte count of data alone; the newline written before endstream is outside that
// count.
std::string stream(const std::string& dict, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
}

}  // namespace

std::string Build(const std::vector<Page>& pages) {
  std::vector<std::string> objs;
  // Returns the 1-based object number, which is the index in objs plus one.
  auto add = [&](std::string body) {
    objs.push_back(std::move(body));
    return static_cast<int>(objs.size());
  };
  // Empty placeholders, so that the catalog is object 1 and the page tree object 2, as the
  // trailer's /Root 1 0 R needs; their bodies are written after the pages exist.
  int catalog = add("");
  int pages_id = add("");
  int helvetica =
      add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");

  // One CID per distinct character of all CJK pages.
  std::map<uint32_t, int> cids;
  for (const Page& p : pages) {
    if (p.kind != Page::Kind::kCJK) continue;
    for (const auto& l : p.lines) {
      for (uint32_t cp : codePoints(l)) cids.emplace(cp, 0);
    }
  }
  int n = 0;
  // std::map iterates in ascending code-point order, so CIDs run 1, 2, … in that order; e.g. code
  // points 0x4E2D and 0x4E00 get CIDs 2 and 1.
  for (auto& [cp, cid] : cids) cid = ++n;
  int cjk_font = 0;
  if (!cids.empty()) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
    cmap += fmt::format("{} beginbfchar\n", cids.size());
    // Each entry maps a four-hex-digit CID to its code point, which is why only BMP characters
    // fit.
    for (auto [cp, cid] : cids) cmap += fmt::format("<{:04X}> <{:04X}>\n", cid, cp);
    cmap += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end";
    int to_unicode = add(stream("", cmap));
    int descendant = add(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /NavoqSong /CIDSystemInfo << /Registry "
        "(Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 /CIDToGIDMap /Identity "
        "/FontDescriptor << /Type /FontDescriptor /FontName /NavoqSong /Flags 4 /FontBBox [0 "
        "-200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> >>");
    cjk_font =
        add(fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /NavoqSong /Encoding /Identity-H "
                        "/DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>",
                        descendant, to_unicode));
  }

  std::vector<int> kids;
  for (const Page& p : pages) {
    std::string content, resources;
    if (p.kind == Page::Kind::kImage) {
      // A 16 × 16 grey-and-black checker drawn over most of the page.
      std::string pixels;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) pixels.append(3, ((x + y) % 2) ? '\x20' : '\xc0');
      }
      int img =
          add(stream("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB "
                     "/BitsPerComponent 8",
                     pixels));
      // Scales the unit image square to 400 × 400 points, with its lower-left corner at (100,
      // 200).
      content = "q 400 0 0 400 100 200 cm /Im1 Do Q";
      resources = fmt::format("<< /XObject << /Im1 {} 0 R >> >>", img);
    } else if (p.kind == Page::Kind::kText) {
      // 14-point Helvetica from (72, 720) with 18-point leading; the T* after each line moves down
      // one line.
      content = "BT /F1 14 Tf 72 720 Td 18 TL";
      for (const auto& l : p.lines) content += fmt::format(" ({}) Tj T*", escapeLiteral(l));
      content += " ET";
      resources = fmt::format("<< /Font << /F1 {} 0 R >> >>", helvetica);
    } else {
      content = "BT /F2 20 Tf 72 720 Td 26 TL";
      for (const auto& l : p.lines) {
        std::string hex;
        // The first pass put every code point of every CJK page into cids, so operator[] finds it;
        // each glyph is two bytes under Identity-H.
        for (uint32_t cp : codePoints(l)) hex += fmt::format("{:04X}", cids[cp]);
        content += fmt::format(" <{}> Tj T*", hex);
      }
      content += " ET";
      resources = fmt::format("<< /Font << /F2 {} 0 R >> >>", cjk_font);
    }
    int c = add(stream("", content));
    kids.push_back(add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources {} /Contents {} 0 R >>",
        pages_id, resources, c)));
  }
  // The -1 turns an object number back into its index in objs.
  objs[static_cast<size_t>(catalog - 1)] =
      fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages_id);
  std::string kid_refs;
  for (int k : kids) kid_refs += fmt::format("{} 0 R ", k);
  objs[static_cast<size_t>(pages_id - 1)] =
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kid_refs, kids.size());

  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Records each object's byte offset before appending it, for the cross-reference table.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  // Entry 0 is the free list head with generation 65535; each following entry is a 20-byte line
  // holding a ten-digit offset.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1,
                     xref);
  return out;
}

// Parses the file from memory and writes it back into a memory buffer; the owner password is
// fixed, every permission switch passed is on, and printing is qpdf_r3p_full.
std::string Encrypt(const std::string& pdf, const char* user_password) {
  QPDF qpdf;
  qpdf.processMemoryFile("fixture.pdf", pdf.data(), pdf.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  writer.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true,
                                   qpdf_r3p_full, true);
  writer.write();
  // getBuffer hands ownership of the buffer to the caller, so the unique_ptr frees it after the
  // bytes are copied out.
  std::unique_ptr<Buffer> buffer(writer.getBuffer());
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace navoq::documentparse::testpdf
