#include "converter/src/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "converter/src/container/compound_file.h"
#include "converter/src/paths.h"
#include "internal/core/error.h"

namespace navoq::converter {
namespace {

using docengine::DocKind;

enum class Path { kGeneral, kWorkbook, kPdf };

// One row of the format table: whether the ZIP guard always runs, whether the spreadsheet
// preflight runs (for a package, data beginning with "PK"), the path and the document kind.
struct FormatInfo {
  bool zip_guard;
  bool preflight;
  Path path;
  DocKind kind;
};

const std::unordered_map<std::string_view, FormatInfo>& Formats() {
  static const std::unordered_map<std::string_view, FormatInfo> kFormats = {
      {"doc", {false, false, Path::kGeneral, DocKind::kWordBinary}},
      {"docx", {true, false, Path::kGeneral, DocKind::kWordXml}},
      {"docm", {true, false, Path::kGeneral, DocKind::kWordXml}},
      {"odt", {true, false, Path::kGeneral, DocKind::kOpenDocumentText}},
      {"ppt", {false, false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pps", {false, false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pot", {false, false, Path::kGeneral, DocKind::kPowerPointBinary}},
      {"pptx", {true, false, Path::kGeneral, DocKind::kPowerPointXml}},
      {"pptm", {true, false, Path::kGeneral, DocKind::kPowerPointXml}},
      {"ppsx", {true, false, Path::kGeneral, DocKind::kPowerPointXml}},
      {"ppsm", {true, false, Path::kGeneral, DocKind::kPowerPointXml}},
      {"rtf", {false, false, Path::kGeneral, DocKind::kRtf}},
      {"epub", {true, false, Path::kGeneral, DocKind::kEpub}},
      {"csv", {false, false, Path::kGeneral, DocKind::kCsv}},
      {"xlsx", {true, true, Path::kGeneral, DocKind::kExcelXml}},
      {"xlsm", {true, true, Path::kGeneral, DocKind::kExcelXml}},
      {"ods", {true, true, Path::kGeneral, DocKind::kOpenDocumentSpreadsheet}},
      {"odp", {true, false, Path::kGeneral, DocKind::kOpenDocumentPresentation}},
      {"xlsb", {true, true, Path::kWorkbook, DocKind::kExcelXml}},
      {"xls", {false, false, Path::kWorkbook, DocKind::kExcelXml}},
      {"pdf", {false, false, Path::kPdf, DocKind::kPdf}},
  };
  return kFormats;
}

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

std::expected<void, Failure> BoundedAppend(std::string& buffer, std::string_view bytes) {
  size_t room = buffer.size() >= kMaxMarkdownBytes ? 0 : kMaxMarkdownBytes - buffer.size();
  if (bytes.size() > room) return std::unexpected(Fail(FailureKind::kResourceLimit));
  buffer.append(bytes);
  return {};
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
  if (info.preflight && data.starts_with("PK")) {
    TRY(PreflightSpreadsheet(data, format));
  }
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
      auto md = TRY(ConvertDocument(data, info.kind));
      out.engine = kEngineDocument;
      out.markdown = std::move(md);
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
