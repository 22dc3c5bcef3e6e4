/*
 * Opens a ZIP archive held in memory with libzip and indexes its entries by ASCII-case-folded
 * name, so that Has and Read find a part whatever its letter case and refuse any name that two
 * entries share once folded. Open builds the index once; Read looks the name up, checks the
 * entry's recorded size against the limit, then reads it in chunks while bounding the running
 * total. libzip error codes become failure kinds through ZipErrorKind. Impl owns the zip_t and
 * discards it when the package is destroyed.
 */
#include "converter/src/container/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace navoq::converter::container {

struct ZipPackage::Impl {
  zip_t* archive = nullptr;
  // Folded name -> entry index, or kAmbiguous when two entries fold to one name.
  std::unordered_map<std::string, zip_uint64_t> index;
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

// Larger than any entry index, since the entry count libzip gives is a signed 64-bit value.
constexpr zip_uint64_t kAmbiguous = ~zip_uint64_t{0};

// Only A to Z are lowered; bytes from 0x80 up, as in UTF-8 sequences, pass unchanged.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string FoldPartName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = FoldChar(c);
  return out;
}

// Compares folded bytes as unsigned values, and a prefix sorts first: "Doc" and "doc" are
// equivalent, while "a" sorts before "AB"; this matches equality under FoldPartName.
bool PartNameLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(FoldChar(a[i]));
    const auto y = static_cast<unsigned char>(FoldChar(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

FailureKind ZipErrorKind(int zip_error) {
  switch (zip_error) {
    case ZIP_ER_NOENT:
      return FailureKind::kMissingPart;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return FailureKind::kEncrypted;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return FailureKind::kUnsupported;
    default:
      return FailureKind::kMalformed;
  }
}

Failure ZipFailure(const zip_error* error) {
  // libzip's accessors take a non-const error.
  auto* e = const_cast<zip_error_t*>(error);
  return Failure{ZipErrorKind(zip_error_code_zip(e)), zip_error_strerror(e)};
}

ZipPackage::ZipPackage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

Result<ZipPackage> ZipPackage::Open(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_t* z = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &err);
  if (z == nullptr) {
    // A source that failed to open as an archive is still ours to free; on success the archive
    // owns it.
    if (src != nullptr) zip_source_free(src);
    // Memory holds no file to look up, so this code means no archive; remapping it yields
    // malformed instead of missingPart.
    if (zip_error_code_zip(&err) == ZIP_ER_NOENT) zip_error_set(&err, ZIP_ER_NOZIP, 0);
    Failure f = ZipFailure(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(f));
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->archive = z;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // A negative count (an error) reserves nothing and the loop does not run.
  impl->index.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw names are the stored bytes without conversion, so folding and lookup work on exactly
    // those bytes.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    auto [it, fresh] = impl->index.emplace(FoldPartName(name), static_cast<zip_uint64_t>(i));
    // A second entry marks the name ambiguous, and any later one finds it already marked.
    if (!fresh) it->second = kAmbiguous;
  }
  return ZipPackage(std::move(impl));
}

bool ZipPackage::Has(std::string_view name) const {
  auto it = impl_->index.find(FoldPartName(name));
  return it != impl_->index.end() && it->second != kAmbiguous;
}

zip* ZipPackage::Archive() const { return impl_->archive; }

Result<std::string> ZipPackage::Read(std::string_view name, std::size_t limit) const {
  auto it = impl_->index.find(FoldPartName(name));
  if (it == impl_->index.end()) return MissingPart("no part " + std::string(name));
  if (it->second == kAmbiguous) {
    return Malformed("parts whose names differ only in case: " + std::string(name));
  }
  zip_t* z = impl_->archive;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, it->second, 0, &st) != 0) {
    return std::unexpected(ZipFailure(zip_get_error(z)));
  }
  // When the size is unknown the bound is still enforced while reading.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > limit) {
    return ResourceLimit("part " + std::string(name) + " too large");
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, it->second, 0),
                                                      zip_fclose);
  if (!f) return std::unexpected(ZipFailure(zip_get_error(z)));
  std::string out;
  if ((st.valid & ZIP_STAT_SIZE) != 0) out.reserve(st.size);
  std::vector<char> chunk(kZipReadChunk);
  for (;;) {
    const zip_int64_t got = zip_fread(f.get(), chunk.data(), chunk.size());
    if (got < 0) return Malformed("damaged entry " + std::string(name));
    if (got == 0) break;
    // out.size() never exceeds limit, so the subtraction cannot wrap; a part of exactly limit
    // bytes is accepted.
    if (static_cast<std::size_t>(got) > limit - out.size()) {
      return ResourceLimit("part " + std::string(name) + " too large");
    }
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // The checksum of a stored entry is compared when it is closed.
  if (zip_fclose(f.release()) != 0) return Malformed("damaged entry " + std::string(name));
  return out;
}

}  // namespace navoq::converter::container
