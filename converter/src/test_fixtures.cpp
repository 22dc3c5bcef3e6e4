/*
 * Builds test inputs in memory. MakeZip writes a ZIP through libzip, and MakeStoredZip writes an
 * uncompressed ZIP byte by byte. The document makers assemble minimal XML parts for DOCX, PPTX,
 * XLSX, OpenDocument and EPUB packages and hand them to MakeZip. TempDir creates a scratch
 * directory and removes it with its contents, and a namespace-scope initializer hooks the linked
 * engines in at static initialization.
 */
#include "converter/src/test_fixtures.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "converter/src/paths.h"
#include "converter/src/pdf/module.h"

namespace navoq::converter::testing {
namespace {

// In-process conversions of the test program use the engine libraries linked into it; the program
// under test loads the same engines as its modules.
[[maybe_unused]] const bool kEnginesLinked =
    (UsePdfEngine(&navoq_pdf_convert), UseOfficeEngine(&office::Engine()), true);

}  // namespace

// The archive is built in an empty in-memory buffer source, and its bytes are read back from that
// source after zip_close has written them.
std::string MakeZip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip source");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  // Keeps the source alive through zip_close, which otherwise releases it with the archive, so the
  // written bytes can still be read afterwards.
  zip_source_keep(src);
  for (const Entry& e : entries) {
    // libzip reads the data at close time, while `entries` is still alive.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add");
    // Stored entries skip compression; encrypted ones get AES-256 with a fixed test password.
    if (e.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (e.encrypted && zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256,
                                               "secret") != 0) {
      throw std::runtime_error("zip encryption");
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  // After closing, the source's size is the length of the finished archive, and the string is
  // sized to match before the read.
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_open(src);
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

namespace {

// Little-endian writers: Put32(out, 0x04034b50) appends the bytes 50 4b 03 04.
void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, unsigned long v) {
  Put16(out, static_cast<unsigned>(v & 0xffff));
  Put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

}  // namespace

// Lays out each entry as a local header, its name and its raw data, and collects a matching
// central-directory header; then it appends the central directory and an end record. Sizes and
// offsets are 32-bit and counts 16-bit, with no ZIP64 records. Example: one entry "a" with 3 bytes
// gives a 34-byte local record, a 47-byte central header at offset 34 and a 22-byte end record,
// 103 bytes in all.
std::string MakeStoredZip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const Entry& e : entries) {
    // The CRC-32 of the data goes into both the local and the central header.
    unsigned long crc =
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    // The local header's offset is taken before the header is appended, and the central header
    // records it.
    unsigned long offset = out.size();
    // Holds the fields the local and central headers share; the central one adds comment, disk,
    // attribute and offset fields before the name.
    auto header = [&](std::string& h, bool is_central) {
      Put16(h, 20);      // version needed
      Put16(h, 0x0800);  // UTF-8 names
      Put16(h, 0);       // stored
      Put16(h, 0);
      Put16(h, 0x21);  // time and date
      Put32(h, crc);
      // Compressed and uncompressed sizes are equal because the data is stored.
      Put32(h, e.data.size());
      Put32(h, e.data.size());
      Put16(h, static_cast<unsigned>(e.name.size()));
      Put16(h, 0);  // extra
      if (is_central) {
        Put16(h, 0);  // comment
        Put16(h, 0);  // disk
        Put16(h, 0);  // internal attributes
        Put32(h, 0);  // external attributes
        Put32(h, offset);
      }
      h += e.name;
    };
    Put32(out, 0x04034b50);
    header(out, false);
    out += e.data;
    Put32(central, 0x02014b50);
    // The central header has an extra version field ahead of the shared fields.
    Put16(central, 20);  // version made by
    header(central, true);
  }
  // The central directory starts right after the last entry's data.
  unsigned long cd_offset = out.size();
  out += central;
  Put32(out, 0x06054b50);
  // Writes both disk numbers, then the entry count for this disk and in total, the central
  // directory's size and offset, and an empty comment.
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<unsigned>(entries.size()));
  Put16(out, static_cast<unsigned>(entries.size()));
  Put32(out, central.size());
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

namespace {

const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* kDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Builds a package relationships part with one officeDocument relationship, Id rId1, pointing at
// main.
std::string RootRels(const std::string& main) {
  return std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelsNs +
         "\"><Relationship Id=\"rId1\" Type=\"" + kDocRel + "/officeDocument\" Target=\"" + main +
         "\"/></Relationships>";
}

}  // namespace

// Writes the content-types part, the root relationships, word/document.xml around body_xml and the
// document's relationships around rels_extra; the extra entries follow these four in the archive.
std::string MakeDocx(const std::string& body_xml, std::vector<Entry> extra,
                     const std::string& rels_extra) {
  std::vector<Entry> e = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels", RootRels("word/document.xml")},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
       "xmlns:r=\"" +
           std::string(kDocRel) + "\"><w:body>" + body_xml + "</w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelsNs + "\">" +
           rels_extra + "</Relationships>"},
  };
  for (auto& x : extra) e.push_back(std::move(x));
  return MakeZip(e);
}

std::string MakePptx(const std::vector<std::string>& slides, std::vector<Entry> extra) {
  const std::string ns =
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"" +
      std::string(kDocRel) + "\"";
  std::string ids, rels;
  std::vector<Entry> e = {{"_rels/.rels", RootRels("ppt/presentation.xml")}};
  // Slides are listed in reverse part-name order to show that the list, not the names, decides.
  for (size_t i = 0; i < slides.size(); ++i) {
    // Slides are numbered from the end: with three slides, slides[0] becomes slide3.xml with rId3
    // and sldId 256, and slides[2] becomes slide1.xml with rId1 and sldId 258.
    std::string n = std::to_string(slides.size() - i);
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kDocRel +
            "/slide\" Target=\"slides/slide" + n + ".xml\"/>";
    e.push_back({"ppt/slides/slide" + n + ".xml", "<?xml version=\"1.0\"?><p:sld " + ns +
                                                      "><p:cSld><p:spTree>" + slides[i] +
                                                      "</p:spTree></p:cSld></p:sld>"});
  }
  // The presentation lists slides in input order through their relationship Ids.
  e.push_back({"ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation " + ns +
                                           "><p:sldIdLst>" + ids +
                                           "</p:sldIdLst></p:presentation>"});
  e.push_back({"ppt/_rels/presentation.xml.rels",
               std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelsNs + "\">" +
                   rels + "</Relationships>"});
  for (auto& x : extra) e.push_back(std::move(x));
  return MakeZip(e);
}

std::string MakeXlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                     const std::string& shared_strings, const std::string& styles) {
  const std::string sns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  std::string list, rels;
  std::vector<Entry> e = {{"_rels/.rels", RootRels("xl/workbook.xml")}};
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Sheets are numbered from 1 in input order, and that number serves as the sheetId, the
    // relationship Id suffix and the part name.
    std::string n = std::to_string(i + 1);
    list += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kDocRel +
            "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    e.push_back({"xl/worksheets/sheet" + n + ".xml", "<?xml version=\"1.0\"?><worksheet " + sns +
                                                         "><sheetData>" + sheets[i].second +
                                                         "</sheetData></worksheet>"});
  }
  // Shared strings and styles are added, each with its own relationship Id, only when text for
  // them is given.
  if (!shared_strings.empty()) {
    rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + kDocRel +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    e.push_back({"xl/sharedStrings.xml",
                 "<?xml version=\"1.0\"?><sst " + sns + ">" + shared_strings + "</sst>"});
  }
  if (!styles.empty()) {
    rels += std::string("<Relationship Id=\"rIdT\" Type=\"") + kDocRel +
            "/styles\" Target=\"styles.xml\"/>";
    e.push_back({"xl/styles.xml",
                 "<?xml version=\"1.0\"?><styleSheet " + sns + ">" + styles + "</styleSheet>"});
  }
  // The workbook declares the r prefix that each sheet's r:id attribute uses.
  e.push_back({"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + sns + " xmlns:r=\"" +
                                      kDocRel + "\"><sheets>" + list + "</sheets></workbook>"});
  e.push_back(
      {"xl/_rels/workbook.xml.rels", std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") +
                                         kRelsNs + "\">" + rels + "</Relationships>"});
  return MakeZip(e);
}

std::string MakeOdf(const std::string& mimetype, const std::string& body_xml,
                    const std::string& automatic_styles) {
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><office:automatic-styles>" +
      automatic_styles + "</office:automatic-styles><office:body>" + body_xml +
      "</office:body></office:document-content>";
  // The mimetype entry comes first and is stored uncompressed, and the manifest is empty.
  return MakeZip({{"mimetype", mimetype, false, true},
                  {"content.xml", content},
                  {"META-INF/manifest.xml",
                   "<?xml version=\"1.0\"?><manifest:manifest "
                   "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"/>"}});
}

std::string MakeEpub(const std::vector<std::string>& chapters) {
  std::string manifest, spine;
  // mimetype is the first entry and is stored uncompressed; container.xml points to
  // OEBPS/content.opf.
  std::vector<Entry> e = {
      {"mimetype", "application/epub+zip", false, true},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?><container version=\"1.0\" "
       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
       "full-path=\"OEBPS/content.opf\" "
       "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"}};
  for (size_t i = 0; i < chapters.size(); ++i) {
    // Chapter n becomes OEBPS/text/chN.xhtml with manifest id cN, and the spine lists the chapters
    // in input order.
    std::string n = std::to_string(i + 1);
    manifest += "<item id=\"c" + n + "\" href=\"text/ch" + n +
                ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"c" + n + "\"/>";
    e.push_back({"OEBPS/text/ch" + n + ".xhtml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html "
                 "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body>" +
                     chapters[i] + "</body></html>"});
  }
  e.push_back({"OEBPS/content.opf",
               "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
               "version=\"3.0\"><manifest>" +
                   manifest + "</manifest><spine>" + spine + "</spine></package>"});
  return MakeZip(e);
}

TempDir::TempDir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/convert-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory, so tmpl
  // holds the final path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps cleanup failures from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data) const {
  // The file is opened in binary mode, so data is written byte for byte and replaces any file of
  // that name.
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

}  // namespace navoq::converter::testing
