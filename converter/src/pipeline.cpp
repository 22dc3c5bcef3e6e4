#include "converter/src/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "converter/src/container/compound_file.h"
#include "converter/src/container/zip_package.h"
#include "converter/src/paths.h"
#include "internal/core/error.h"

namespace navoq::converter {
namespace {

using docengine::DocKind;

enum class Path { kGeneral, kWorkbook, kPdf };

struct FormatInfo {
  bool zip_guard;
  Path path;
  DocKind kind;
};

const std::unordered_map<std::string_view, FormatInfo>& Formats() {
  static const std::unordered_map<std::string_view, FormatInfo> kFormats = {
      {"doc", {false, Path::kGeneral, DocKind::kWordBinary}},
      {"docx", {true, Path::kGeneral, DocKind::kWordXml}},
      {"docm", {true, Path::kGeneral, DocKind::kWordXml}},
      {"odt", {true, Path::kGeneral, DocKind::kOpenDocumentText}},
      {"ppt", {false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pps", {false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pot", {false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pptx", {true, Path::kGeneral, DocKind::kPowerPointXml}},
      {"pptm", {true, Path::kGeneral, DocKind::kPowerPointXml}},
      {"ppsx", {true, Path::kGeneral, DocKind::kPowerPointXml}},
      {"ppsm", {true, Path::kGeneral, DocKind::kPowerPointXml}},
      {"rtf", {false, Path::kGeneral, DocKind::kRtf}},
      {"epub", {true, Path::kGeneral, DocKind::kEpub}},
      {"csv", {false, Path::kGeneral, DocKind::kCsv}},
      {"xlsx", {true, Path::kGeneral, DocKind::kExcelXml}},
      {"xlsm", {true, Path::kGeneral, DocKind::kExcelXml}},
      {"ods", {true, Path::kGeneral, DocKind::kOpenDocumentSpreadsheet}},
      {"odp", {true, Path::kGeneral, DocKind::kOpenDocumentPresentation}},
      {"xlsb", {true, Path::kWorkbook, DocKind::kExcelXml}},
      {"xls", {false, Path::kWorkbook, DocKind::kExcelXml}},
      {"pdf", {false, Path::kPdf, DocKind::kPdf}},
  };
  return kFormats;
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool SupportedFormat(std::string_view format) { return Formats().contains(format); }

Failure ZipErrorFailure(int zip_error) { return Fail(container::ZipErrorKind(zip_error)); }

Failure EngineFailure(const docengine::EngineError& err) {
  // A needs-OCR answer stands for page 1 of a one-page document only.
  if (err.kind == FailureKind::kNeedsOcr &&
      (err.page_count != 1 || err.pages != std::vector<int>{1})) {
    return Fail(FailureKind::kMalformed);
  }
  return Fail(err.kind);
}

std::expected<void, Failure> BoundedAppend(std::string& buffer, std::string_view bytes) {
  size_t room = buffer.size() >= kMaxMarkdownBytes ? 0 : kMaxMarkdownBytes - buffer.size();
  if (bytes.size() > room) return std::unexpected(Fail(FailureKind::kResourceLimit));
  buffer.append(bytes);
  return {};
}

std::optional<Failure> ZipGuard(std::string_view data) {
  auto package = container::ZipPackage::Open(data);
  if (!package) return Fail(package.error().kind);
  zip_t* archive = package->Archive();
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries < 0) return Fail(FailureKind::kMalformed);
  if (static_cast<zip_uint64_t>(entries) > kMaxZipEntries) return Fail(FailureKind::kResourceLimit);
  size_t total = 0;
  std::array<char, kZipReadChunk> chunk;
  for (zip_int64_t i = 0; i < entries; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) return ZipErrorFailure(zip_error_code_zip(zip_get_error(archive)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) {
      return ZipErrorFailure(zip_error_code_zip(zip_get_error(archive)));
    }
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxUnpackedBytes - total) {
      return Fail(FailureKind::kResourceLimit);
    }
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
      if (got < 0) return Fail(FailureKind::kMalformed);
      if (got == 0) break;
      total += static_cast<size_t>(got);
      if (total > kMaxUnpackedBytes) return Fail(FailureKind::kResourceLimit);
    }
  }
  return std::nullopt;
}

Outcome ConvertBytes(std::string_view data, std::string_view format) {
  auto it = Formats().find(format);
  if (it == Formats().end()) return std::unexpected(Fail(FailureKind::kUnsupported));
  const FormatInfo& info = it->second;
  if (data.size() > kMaxInputBytes) return std::unexpected(Fail(FailureKind::kResourceLimit));
  bool ole = container::HasCompoundSignature(data);
  if (!ole && (info.zip_guard || data.starts_with("PK"))) {
    if (auto f = ZipGuard(data)) return std::unexpected(*f);
  }
  TRY(PreflightSpreadsheet(data, format));
  Converted out;
  switch (info.path) {
    case Path::kWorkbook: {
      auto md = TRY(ConvertWorkbook(data, format));
      out.engine = kEngineSpreadsheet;
      out.markdown = std::move(md);
      break;
    }
    case Path::kPdf: {
      auto md = TRY(ConvertPdf(data));
      out.engine = kEngineDocument;
      out.markdown = std::move(md);
      break;
    }
    case Path::kGeneral: {
      auto doc = docengine::Parse(data, info.kind);
      if (!doc) return std::unexpected(EngineFailure(doc.error()));
      out.engine = kEngineDocument;
      out.markdown = docengine::Render(*doc);
      break;
    }
  }
  if (out.markdown.size() > kMaxMarkdownBytes)
    return std::unexpected(Fail(FailureKind::kResourceLimit));
  return out;
}

namespace {

// Reads the regular file at `path` into memory; the descriptor is closed on every way out.
std::expected<std::string, Failure> ReadInput(const std::string& path) {
  auto io = [] { return std::unexpected(Fail(FailureKind::kIo)); };
  if (path.empty() || path[0] != '/') return io();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return io();
  // No link in the last component and no blocking open: a file swapped for a link or a pipe
  // after the check above is refused or cannot stall us.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io();
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return io();
  if (static_cast<unsigned long long>(st.st_size) > kMaxInputBytes) {
    return std::unexpected(Fail(FailureKind::kResourceLimit));
  }
  // One byte past the limit is read so that growth after the size check is seen.
  constexpr size_t kReadLimit = kMaxInputBytes + 1;
  std::string data;
  data.resize(std::min(static_cast<size_t>(st.st_size) + 1, kReadLimit));
  size_t len = 0;
  for (;;) {
    if (len == data.size()) {
      if (data.size() >= kReadLimit) break;
      data.resize(std::min(data.size() * 2 + 4096, kReadLimit));
    }
    ssize_t got = ::read(fd.get(), data.data() + len, data.size() - len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io();
    }
    if (got == 0) break;
    len += static_cast<size_t>(got);
  }
  data.resize(len);
  return data;
}

}  // namespace

Outcome ConvertFile(const std::string& path, std::string_view format) {
  // The format is checked first: an unknown format is unsupported even for a missing file.
  if (!SupportedFormat(format)) return std::unexpected(Fail(FailureKind::kUnsupported));
  auto data = TRY(ReadInput(path));
  return ConvertBytes(data, format);
}

}  // namespace navoq::converter
