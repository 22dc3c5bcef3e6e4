// Test support: ZIP archives built and unpacked in memory with libzip.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace navoq::converter::container::testing {

// One entry to write: its name in the archive, its contents, and whether to store it uncompressed.
struct Part {
  std::string name;
  std::string bytes;
  bool stored = false;  // store instead of DEFLATE
};

// A ZIP archive holding the parts in the given order.
inline std::string MakeZip(const std::vector<Part>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive is written into this growable buffer; zip_source_keep adds a reference so that the
  // buffer outlives zip_close, which releases the archive's sources.
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& p : parts) {
    // Passing 0 means libzip does not free the bytes, so the parts must stay alive until
    // zip_close, where the data is written.
    zip_source_t* s = zip_source_buffer(za, p.bytes.data(), p.bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(za, p.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add " + p.name);
    // Level 6 applies to DEFLATE entries.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                             p.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  // After the close the buffer holds the finished archive; its size from stat sizes the output,
  // which is read in one call.
  zip_source_open(buf);
  zip_stat_t st;
  zip_source_stat(buf, &st);
  std::string out(st.size, '\0');
  zip_source_read(buf, out.data(), st.size);
  zip_source_close(buf);
  // Drops the reference taken by zip_source_keep.
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// The parts of a ZIP archive, in entry order, unpacked (name, bytes, compression method).
struct UnpackedPart {
  std::string name;
  std::string bytes;
  int method = 0;
};
inline std::vector<UnpackedPart> Unzip(const std::string& data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  // ZIP_CHECKCONS makes the open check the archive's consistency, so a badly built archive fails
  // here as "unzip open".
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) throw std::runtime_error("unzip open");
  std::vector<UnpackedPart> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // method is libzip's compression method code, such as ZIP_CM_STORE or ZIP_CM_DEFLATE, so tests
    // can check Part::stored.
    UnpackedPart p{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) throw std::runtime_error("unzip entry");
    // An empty entry skips the read.
    if (st.size > 0 && zip_fread(f, p.bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      throw std::runtime_error("unzip read");
    }
    zip_fclose(f);
    out.push_back(std::move(p));
  }
  zip_discard(za);
  zip_error_fini(&err);
  return out;
}

}  // namespace navoq::converter::container::testing
