/*
 * Builds PDF fixture bytes by hand. PdfBuilder keeps object bodies in order, so an object's number
 * is its position plus one, and Build writes them out while recording each byte offset for the
 * cross-reference table and trailer. OnePage calls Reserve before adding the content stream so the
 * page stays object 3, which its hard-coded Kids entry names. Encrypt reads a finished file with
 * qpdf and writes it back out encrypted.
 */
#include "converter/src/pdf/test_pdf.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <memory>

namespace navoq::converter::pdf::testing {

int PdfBuilder::Add(std::string body) {
  objects_.push_back(std::move(body));
  // The size after the push is the new object's number, so the first object is 1, matching the "i
  // + 1 0 obj" header that Build writes.
  return size();
}

std::string PdfBuilder::Build(std::string_view trailer) const {
  // The second comment line carries bytes above 127, the usual marker that the file holds binary
  // data.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects_.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
  }
  // startxref must give the offset of the "xref" keyword itself.
  size_t xref = out.size();
  // Entry 0 is the free-list head, so the count is one more than the objects; three objects give
  // "0 4".
  out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a 10-digit offset, a 5-digit generation, "n" and a two-byte
    // end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " " + std::string(trailer) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string Ref(int number) { return std::to_string(number) + " 0 R"; }

std::string Stream(std::string_view data, std::string_view dict) {
  return "<< /Length " + std::to_string(data.size()) + " " + std::string(dict) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

std::string OnePage(std::string_view content, std::string_view resources,
                    std::string_view page_extra) {
  PdfBuilder b;
  int catalog = b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  int page = b.Reserve();
  std::string extra(page_extra);
  if (!content.empty()) extra += " /Contents " + Ref(b.Add(Stream(content)));
  b.Set(page,
        "<< /Type /Page /Parent 2 0 R /Resources " + std::string(resources) + " " + extra + " >>");
  return b.Build("/Root " + Ref(catalog));
}

std::string HelveticaResources() {
  return "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
         "/WinAnsiEncoding >> >> >>";
}

std::string Encrypt(const std::string& pdf, const char* user_password, bool r6) {
  QPDF qpdf;
  qpdf.processMemoryFile("fixture.pdf", pdf.data(), pdf.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  // A fixed ID keeps the encrypted output the same from run to run.
  writer.setStaticID(true);
  if (r6) {
    writer.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
  } else {
    writer.setR4EncryptionParametersInsecure(user_password, "owner", true, true, true, true, true,
                                             true, qpdf_r3p_full, true, true);
  }
  writer.write();
  // The caller owns the buffer that getBuffer returns, so it is released here.
  std::unique_ptr<Buffer> buffer(writer.getBuffer());
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace navoq::converter::pdf::testing
