/*
 * Reads entries of a ZIP package held in memory through libzip. Open wraps the caller's bytes in a
 * buffer source that libzip does not free, opens it read-only and builds a PartNames index over
 * the archive. Has and Read look names up through that index, and Read streams the found entry in
 * chunks. libzip errors from opening the archive or an entry go through Translate to the
 * converter's failure kinds.
 */
#include "converter/src/spreadsheet/zip_archive.h"

#include <zip.h>

#include <vector>

namespace navoq::spreadsheet {
namespace {

using failure_code::Failure;

// Picks the failure kind from the libzip error code and keeps libzip's own message text for it.
std::unexpected<Failure> Translate(const zip_error_t* e) {
  std::string msg = zip_error_strerror(const_cast<zip_error_t*>(e));
  switch (zip_error_code_zip(e)) {
    case ZIP_ER_NOENT:
      return failure_code::MissingPart(msg);
    case ZIP_ER_NOPASSWD:
      return failure_code::Encrypted(msg);
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return failure_code::Unsupported(msg);
    default:
      return failure_code::Malformed(msg);
  }
}

}  // namespace

void ZipArchive::Closer::operator()(zip_t* z) const { zip_discard(z); }

Result<ZipArchive> ZipArchive::Open(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (z == nullptr) {
    // When opening fails the source is still the caller's, so it is freed here before the error is
    // translated.
    if (src) zip_source_free(src);
    auto f = Translate(&err);
    zip_error_fini(&err);
    return f;
  }
  zip_error_fini(&err);
  ZipArchive a;
  a.zip_.reset(z);
  a.names_ = std::make_unique<ole_padding::PartNames>(z);
  return a;
}

bool ZipArchive::Has(std::string_view name) const {
  zip_uint64_t idx = 0;
  return names_->Find(name, &idx) == ole_padding::PartNames::Lookup::kFound;
}

Result<std::string> ZipArchive::Read(std::string_view name, std::size_t limit) const {
  zip_uint64_t idx = 0;
  switch (names_->Find(name, &idx)) {
    case ole_padding::PartNames::Lookup::kAbsent:
      return failure_code::MissingPart("no part " + std::string(name));
    case ole_padding::PartNames::Lookup::kAmbiguous:
      return failure_code::Malformed("parts whose names differ only in case: " + std::string(name));
    case ole_padding::PartNames::Lookup::kFound:
      break;
  }
  zip_file_t* f = zip_fopen_index(zip_.get(), idx, 0);
  if (f == nullptr) return Translate(zip_get_error(zip_.get()));
  std::string out;
  std::vector<char> chunk(16384);
  while (true) {
    // Reads up to 16384 bytes at a time; zero means the entry has ended and a negative count is a
    // read error.
    const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
    if (n < 0) {
      zip_fclose(f);
      return failure_code::Malformed("read error in " + std::string(name));
    }
    if (n == 0) break;
    // Checked before appending, so a part of exactly limit bytes passes; with limit 20000, the
    // second 16384-byte chunk brings the total to 32768 and fails.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      zip_fclose(f);
      return failure_code::ResourceLimit("part " + std::string(name) + " too large");
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace navoq::spreadsheet
