/*
 * Fills the table of office entry points. Each wrapper calls the spreadsheet or general document
 * engine and turns that engine's failure into the converter's Failure, keeping only the kind.
 * ZipGuard opens the archive and reads every entry in full, checking the entry count, the declared
 * sizes and the bytes actually read against fixed limits, before any engine unpacks it. Engine
 * returns one static table built on its first call, so every caller shares the same function
 * pointers.
 */
#include "converter/src/office_engine.h"

#include <zip.h>

#include <array>
#include <memory>
#include <vector>

#include "converter/src/container/failure.h"
#include "converter/src/container/limits.h"
#include "converter/src/container/zip_package.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/spreadsheet.h"

namespace navoq::converter::office {
namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Only the kind crosses over; the container failure's other fields are dropped.
Failure FromWorkbook(const container::Failure& f) { return Fail(f.kind); }

std::expected<void, Failure> Preflight(std::string_view data, std::string_view format) {
  auto st = spreadsheet::PreflightSpreadsheet(data, format);
  if (!st) return std::unexpected(FromWorkbook(st.error()));
  return {};
}

std::expected<std::string, Failure> Workbook(std::string_view data, std::string_view format) {
  auto md = spreadsheet::ConvertWorkbook(data, format);
  if (!md) return std::unexpected(FromWorkbook(md.error()));
  return std::move(*md);
}

std::expected<std::string, Failure> Document(std::string_view data, docengine::DocKind kind) {
  auto doc = docengine::Parse(data, kind);
  if (!doc) return std::unexpected(EngineFailure(doc.error()));
  // The rendered Markdown is the success value; only parsing can fail here.
  return docengine::Render(*doc);
}

}  // namespace

Failure ZipErrorFailure(int zip_error) { return Fail(container::ZipErrorKind(zip_error)); }

Failure EngineFailure(const docengine::EngineError& err) {
  // A needs-OCR answer stands for page 1 of a one-page document only.
  if (err.kind == FailureKind::kNeedsOcr &&
      (err.page_count != 1 || err.pages != std::vector<int>{1})) {
    // A needs-OCR answer that reports page_count 2, or pages {1, 2}, is reported as malformed
    // instead.
    return Fail(FailureKind::kMalformed);
  }
  return Fail(err.kind);
}

std::optional<Failure> ZipGuard(std::string_view data) {
  auto package = container::ZipPackage::Open(data);
  if (!package) return Fail(package.error().kind);
  zip_t* archive = package->Archive();
  // A negative count means libzip could not report the entries, which is treated as a damaged
  // archive.
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries < 0) return Fail(FailureKind::kMalformed);
  if (static_cast<zip_uint64_t>(entries) > container::kMaxZipEntries) {
    return Fail(FailureKind::kResourceLimit);
  }
  size_t total = 0;
  // One buffer is reused for every entry; the data is only counted, never kept.
  std::array<char, container::kZipReadChunk> chunk;
  for (zip_int64_t i = 0; i < entries; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // The handle is closed by ZipFileCloser on every return path, including the early failure
    // returns below.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) return ZipErrorFailure(zip_error_code_zip(zip_get_error(archive)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) {
      return ZipErrorFailure(zip_error_code_zip(zip_get_error(archive)));
    }
    // Written as a subtraction so that total plus st.size cannot overflow; total never exceeds
    // kMaxUnpackedBytes when this check runs.
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > container::kMaxUnpackedBytes - total) {
      return Fail(FailureKind::kResourceLimit);
    }
    // Declared sizes can be wrong or absent, so the bytes actually decompressed are counted as
    // well and checked after each chunk.
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
      // A read error inside a stream means the entry is damaged, reported as malformed.
      if (got < 0) return Fail(FailureKind::kMalformed);
      if (got == 0) break;
      total += static_cast<size_t>(got);
      if (total > container::kMaxUnpackedBytes) return Fail(FailureKind::kResourceLimit);
    }
  }
  // An empty optional means the archive passed every bound.
  return std::nullopt;
}

const OfficeEngine& Engine() {
  static const OfficeEngine kEngine{&ZipGuard, &Preflight, &Workbook, &Document};
  return kEngine;
}

}  // namespace navoq::converter::office
