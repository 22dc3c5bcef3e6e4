/*
 * Tests the local object storage module: building object keys, bounded and streaming writes,
 * size-limited reads, opening, deleting, sweeping leftover temporary files, and deletion holds. A
 * fixture gives each test a fresh scratch directory that holds the storage root and a sentinel
 * file outside it. It configures the root in SetUp and clears it in TearDown, so no test inherits
 * another's global configuration. Helpers read and write raw files, list trees, find leftover
 * temporary names, and build chunked Readers and keys of chosen byte length or segment count.
 * Tests check results through core::Is against the storage and core error identities, then inspect
 * the disk directly after each operation.
 */
#include "internal/storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/core/regex.h"
#include "internal/testing/log_capture.h"

namespace navoq::storage {
namespace {

namespace fs = std::filesystem;
using core::Context;

// Reads the whole file in binary mode. A missing or unreadable file yields an empty string rather
// than an exception, so a content comparison simply fails.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates any missing parent directories first, so tests can plant objects and temporaries at any
// depth without going through the storage API; the trunc flag replaces earlier content.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every entry below `dir` (links not followed), as relative paths.
std::set<std::string> listTree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing. A missing `dir` leaves the iterator at
  // its end, giving an empty set. Directory links are not descended, so a link shows up as one
  // entry and nothing behind it is listed.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Names of temporary files left anywhere below `dir`.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& p : listTree(dir)) {
    const std::string name = fs::path(p).filename().string();
    // Only the final name counts, and directories are listed too. ".importer.png" does not match
    // because the dash is required right after ".import".
    if (name.starts_with(".import-") || name.starts_with(".navoq-upload-")) out.push_back(p);
  }
  return out;
}

// Copies of the returned Reader share one position through the shared_ptr. Each call serves at
// most `chunk` bytes and returns 0 once the data is exhausted; "overwritten" (11 bytes) with chunk
// 7 is served as 7, 4, then 0.
Reader stringReader(std::string data, size_t chunk = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, chunk](char* buf, size_t n) -> core::Result<size_t> {
    // The subtraction cannot underflow, because `*pos` only ever advances by `m`, which is at most
    // the bytes remaining.
    const size_t m = std::min({n, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, m, buf);
    *pos += m;
    return m;
  };
}

// A scratch directory with the storage root inside it and a sentinel file next to the root, so a
// test can tell whether anything outside the root was touched.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is used only when set and non-empty. mkdtemp rewrites the XXXXXX in `pattern` in
    // place, so the buffer then holds the created directory's name.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/storage_test.XXXXXX";
    // An ASSERT failing in SetUp ends the test before its body runs.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    writeFile(outside_ / "sentinel.txt", "sentinel");
    // Sets the process-wide root that every storage call below resolves keys against.
    Configure(root_.string());
  }
  void TearDown() override {
    // Clearing the root keeps later code from reaching a directory that is about to be deleted.
    // The error_code form of remove_all keeps TearDown from throwing on odd leftovers such as
    // dangling links.
    Configure("");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Asserts that nothing outside the root changed since `before` was taken.
  std::set<std::string> outsideState() const {
    std::set<std::string> s;
    for (const std::string& p : listTree(base_)) {
      if (p != "root" && !p.starts_with("root/")) s.insert(p);
    }
    return s;
  }
  // Besides the listing snapshot, re-reads the sentinel's bytes and checks that the root still
  // exists, so both an overwrite outside the root and a removal of the root itself are caught.
  void expectOutsideUntouched(const std::set<std::string>& before) const {
    EXPECT_EQ(outsideState(), before);
    EXPECT_EQ(readFile(outside_ / "sentinel.txt"), "sentinel");
    EXPECT_TRUE(fs::is_directory(root_));
  }

  fs::path base_, root_, outside_;
  // A background context is never cancelled; tests that need cancellation derive one with
  // core::WithCancel.
  Context ctx_ = Context::Background();
};

TEST(ObjectKeys, BuildObjectKey) {
  // With an empty name the key ends in a random version-4 UUID followed by the lowercased
  // extension of the file name.
  const core::Regex& uuid_pdf = core::StaticRegex(
      "uploads/7/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.pdf");
  const std::string generated = BuildObjectKey("Report.PDF", 7, "");
  EXPECT_TRUE(RE2::FullMatch(generated, uuid_pdf)) << generated;
  // A second call must produce a different key, so generated names are not derived from the inputs
  // alone.
  EXPECT_NE(BuildObjectKey("Report.PDF", 7, ""), generated);

  struct Case {
    std::string file_name;
    int64_t user;
    std::string name;
    std::string want;
  } cases[] = {
      {"README", 7, "x", "uploads/7/x"},
      {"archive.tar.GZ", 3, "n", "uploads/3/n.gz"},
      {"照片.JPG", 12, "abc", "uploads/12/abc.jpg"},
      {".env", 1, "k", "uploads/1/k.env"},
      {"noext.", 1, "k", "uploads/1/k."},
      // Only the last segment's extension counts: directories of the name never enter the key.
      {"dir.v1/file", 1, "k", "uploads/1/k"},
      {"a./../../8/evil", 1, "k", "uploads/1/k"},
      {"x.ÄÖ", 1, "k", "uploads/1/k.äö"},
  };
  // The table shows that only the last path segment's final dot starts the extension.
  // "archive.tar.GZ" gives ".gz", ".env" counts wholly as an extension, a trailing dot is kept,
  // and non-ASCII letters such as ÄÖ are lowercased too.
  for (const Case& c : cases) {
    EXPECT_EQ(BuildObjectKey(c.file_name, c.user, c.name), c.want) << c.file_name;
  }
}

// Whitespace around the whole input is trimmed before the prefix check. The prefix is
// case-sensitive and is removed once only, and whatever follows it is kept exactly.
TEST(ObjectKeys, StripS4KeyPrefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  s4key:uploads/1/a.png \n", "uploads/1/a.png"},
      {"s4key:", ""},
      {"uploads/1/a.png", "uploads/1/a.png"},
      {"s4key: uploads/1/a.png", " uploads/1/a.png"},  // nothing trimmed after the prefix
      {"s4key:s4key:x", "s4key:x"},
      {"S4KEY:x", "S4KEY:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripS4KeyPrefix(c.in), c.want) << c.in;
}

// Slashes and the characters -_.~!'()* pass through, while other bytes are percent-encoded as
// uppercase hex of their UTF-8 bytes. A literal "%" becomes "%25", so "%2F" in a key can never be
// decoded into a slash.
TEST(ObjectKeys, LocalObjectURL) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"uploads/1/my file(1).png", "/api/upload/local/uploads/1/my%20file(1).png"},
      {"uploads/1/a+b.png", "/api/upload/local/uploads/1/a%2Bb.png"},
      {"uploads/1/-_.~!'()*", "/api/upload/local/uploads/1/-_.~!'()*"},
      {"uploads/1/图.png", "/api/upload/local/uploads/1/%E5%9B%BE.png"},
      {"uploads/1/a%2F?#&=;,:@$", "/api/upload/local/uploads/1/a%252F%3F%23%26%3D%3B%2C%3A%40%24"},
      {"s4key:uploads/1/a", "/api/upload/local/s4key%3Auploads/1/a"},  // the key is used unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(LocalObjectURL(c.key), c.want) << c.key;
}

TEST_F(StorageTest, RoundTripAndEquivalentSpellings) {
  // The limit of 100 exceeds the 9 bytes of data, so this write must succeed and create uploads/1
  // on demand.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/a.png", "png-bytes", "image/png", 100));
  EXPECT_EQ(readFile(root_ / "uploads/1/a.png"), "png-bytes");
  for (const char* key :
       {"uploads/1/a.png", "/uploads/1/a.png", "uploads/./1//a.png", "uploads/2/../1/a.png"}) {
    // uploads/2 does not exist, yet "uploads/2/../1/a.png" still finds the object, so dot segments
    // are resolved by name before the disk is consulted.
    auto got = ReadLocalObjectLimited(ctx_, key, 100);
    ASSERT_TRUE(got) << key << ": " << got.error().Text();
    EXPECT_EQ(*got, "png-bytes") << key;
  }
  // Only ReadObjectLimited removes the reference prefix.
  auto via_ref = ReadObjectLimited(ctx_, " s4key:uploads/1/a.png ", 100);
  ASSERT_TRUE(via_ref);
  EXPECT_EQ(*via_ref, "png-bytes");
  // The local read takes the prefix literally, as part of a name that does not exist below the
  // root.
  auto literal = ReadLocalObjectLimited(ctx_, "s4key:uploads/1/a.png", 100);
  ASSERT_FALSE(literal);
  EXPECT_TRUE(core::Is(literal.error(), kErrNotExist)) << literal.error().Text();

  auto opened = OpenLocalObject("uploads/1/a.png");
  ASSERT_TRUE(opened);
  // The returned stat reflects the 9 bytes of "png-bytes", and the open descriptor reads exactly
  // those 9 bytes into the 16-byte buffer.
  EXPECT_EQ(opened->info.st_size, 9);
  char buf[16];
  EXPECT_EQ(::read(opened->file.fd(), buf, sizeof buf), 9);

  // Files are private to the owner; directories are made on demand.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "uploads/1/a.png").c_str(), &st), 0);
  // The permission bits must be exactly owner read and write, whatever the process umask lets
  // through.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(root_ / "uploads/1"));
}

// Keys that try to leave the root, or that name it, in many spellings. Each is tried with every
// operation; none may touch anything outside the root or remove the root.
TEST_F(StorageTest, EscapingKeysAreConfined) {
  // Three kinds of link are planted below the root: an absolute one to `outside_`, one to the
  // scratch base, and a relative one that climbs two levels.
  fs::create_directories(root_ / "uploads");
  fs::create_symlink(outside_, root_ / "uploads/link");
  fs::create_symlink(base_, root_ / "evil");
  fs::create_symlink("../../outside", root_ / "uploads/rel");

  // The expected result for one operation on one key; kNotRegular marks keys that resolve to the
  // root directory itself.
  enum Outcome { kInvalid, kMissing, kNotRegular, kOk };
  struct Case {
    std::string key;
    Outcome read, write, delete_local, delete_bounded;
  };
  // The absolute path to the real sentinel; the lenient operations resolve it inside the root, so
  // the real file must stay unchanged.
  const std::string abs_sentinel = (outside_ / "sentinel.txt").string();
  // The NUL-bearing keys are built with explicit lengths, since a literal would otherwise end at
  // the first NUL. Such keys must be refused, not cut short at the NUL.
  const std::vector<Case> cases = {
      {"../x", kInvalid, kInvalid, kInvalid, kInvalid},
      {"a/../../x", kInvalid, kInvalid, kInvalid, kInvalid},
      {"/../x", kInvalid, kInvalid, kInvalid, kInvalid},
      {"../outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"uploads/../../outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"uploads/1/../../../outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"//../outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"..", kInvalid, kInvalid, kInvalid, kInvalid},
      {"./../outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      // A top-level name that merely begins with two dots: refused by path resolution, an
      // ordinary (missing) name for the strict delete.
      {"..x", kInvalid, kInvalid, kInvalid, kOk},
      {"..\\outside\\sentinel.txt", kInvalid, kInvalid, kInvalid, kOk},
      {"..%2f..%2foutside%2fsentinel.txt", kInvalid, kInvalid, kInvalid, kOk},
      // Encodings and backslashes are plain characters of a name inside the root.
      {"%2e%2e/%2e%2e/outside/sentinel.txt", kMissing, kOk, kOk, kOk},
      {"uploads\\..\\..\\outside\\sentinel.txt", kMissing, kOk, kOk, kOk},
      // An absolute key is taken relative to the root by the lenient resolution and refused by the
      // strict delete.
      {abs_sentinel, kMissing, kOk, kOk, kInvalid},
      {std::string("uploads/\0/../../outside/sentinel.txt", 37), kInvalid, kInvalid, kInvalid,
       kInvalid},
      {std::string("uploads/a\0b", 11), kInvalid, kInvalid, kInvalid, kInvalid},
      // Symbolic links below the root are not followed.
      {"uploads/link/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"uploads/rel/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"evil/outside/sentinel.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      {"uploads/link/new/file.txt", kInvalid, kInvalid, kInvalid, kInvalid},
      // Keys that name the root itself.
      {"", kNotRegular, kInvalid, kInvalid, kInvalid},
      {".", kNotRegular, kInvalid, kInvalid, kInvalid},
      {"/", kNotRegular, kInvalid, kInvalid, kInvalid},
      {"./", kNotRegular, kInvalid, kInvalid, kInvalid},
      {"uploads/..", kNotRegular, kInvalid, kInvalid, kInvalid},
  };

  // An ASSERT failing inside this lambda only returns from the lambda, so the loop still goes on
  // to the remaining operations and keys. For kInvalid both the error identity and its fixed
  // message text are pinned.
  auto check = [](const core::Status& st, Outcome want, const std::string& what) {
    switch (want) {
      case kOk:
        EXPECT_TRUE(st) << what << ": " << st.error().Text();
        break;
      case kInvalid:
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(core::Is(st.error(), kErrInvalidKey)) << what << ": " << st.error().Text();
        EXPECT_EQ(st.error().Text(), "非法对象键") << what;
        break;
      case kMissing:
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(core::Is(st.error(), kErrNotExist)) << what << ": " << st.error().Text();
        break;
      case kNotRegular:
        ASSERT_FALSE(st) << what;
        EXPECT_EQ(st.error().Text(), "对象不是普通文件") << what;
        break;
    }
  };
  // Turns a Result of any value type into a Status carrying the same error, so one check serves
  // reads, opens, writes and deletes.
  auto status = [](const auto& r) -> core::Status {
    if (r) return {};
    return core::Fail(r.error());
  };

  // For each key the order is read, open, bounded write, stream write, read-back, then both
  // deletes. When the writes succeed, the deletes remove a real file; when they are refused, a
  // strict delete returning kOk has acted on a missing name, which counts as success.
  const auto before = outsideState();
  for (const Case& c : cases) {
    const std::string k = "key \"" + c.key + "\"";
    check(status(ReadLocalObjectLimited(ctx_, c.key, 1000)), c.read, k + " read");
    check(status(OpenLocalObject(c.key)), c.read, k + " open");
    // A stream limit of 0 means no limit, as StreamWriteLimits shows by writing 300 KiB with it.
    check(WriteObjectBounded(ctx_, c.key, "overwritten", "", 1000), c.write, k + " write");
    check(WriteObjectStream(ctx_, c.key, stringReader("overwritten"), "", 0), c.write,
          k + " stream");
    if (c.write == kOk) {
      auto back = ReadLocalObjectLimited(ctx_, c.key, 1000);
      EXPECT_TRUE(back && *back == "overwritten") << k;
    }
    check(DeleteLocalObject(c.key), c.delete_local, k + " delete");
    // Checked after every key, so the first key that reaches outside the root is the one reported.
    check(DeleteObjectBounded(ctx_, c.key), c.delete_bounded, k + " bounded delete");
    expectOutsideUntouched(before);
  }
  // Searches the whole scratch base, outside included, so a temporary file stranded anywhere by
  // the failed writes is caught.
  EXPECT_THAT(tempFiles(base_), ::testing::IsEmpty());
}

// A symbolic link as the object itself is never followed: reading refuses it, writing and deleting
// replace or remove the link, not what it points at.
int openDescriptors() {
  // Counts entries in /proc/self/fd, which is Linux-specific. The iterator's own descriptor is
  // included in every count, so it cancels out when two counts are subtracted.
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A key of exactly `n` bytes (n ≥ 9) with names no file system refuses as too long.
std::string keyOfBytes(size_t n) {
  std::string key = "uploads";
  while (key.size() + 101 < n) key += "/" + std::string(100, 'x');
  // Each segment stays at most 100 bytes. For n = 250 the loop grows the key from 7 to 108 to 209
  // bytes, then appends "/" and 40 'y's to reach 250; n ≥ 9 guarantees at least one 'y'.
  return key + "/" + std::string(n - key.size() - 1, 'y');
}

// Returns "uploads" followed by n−1 "/d" segments, so the key has n segments in total; n = 3 gives
// "uploads/d/d".
std::string keyOfSegments(size_t n) {
  std::string key = "uploads";
  for (size_t i = 1; i < n; ++i) key += "/d";
  return key;
}

// Keys beyond the limits, and keys naming a write's temporary file, are refused by every
// operation before anything is made on disk.
TEST_F(StorageTest, KeyLimitsAndTemporaryNames) {
  // The accepted counterparts below sit exactly at the byte and segment limits, while these go one
  // past them.
  const std::string at_bytes = keyOfBytes(kMaxKeyBytes);
  const std::string over_bytes = keyOfBytes(kMaxKeyBytes + 1);
  const std::string refused[] = {
      over_bytes,
      keyOfSegments(kMaxKeySegments + 1),
      "uploads/1/.navoq-upload-123",
      "uploads/1/.import-123",
      ".import-1",
      "uploads/.navoq-upload-9/a.png",
  };
  for (const std::string& key : refused) {
    // The root is listed before each key, so even a directory created on the way to a refused key
    // is caught at the end of the loop.
    const auto before = listTree(root_);
    const auto write = WriteObjectBounded(ctx_, key, "data", "", 100);
    ASSERT_FALSE(write) << key;
    EXPECT_TRUE(core::Is(write.error(), kErrInvalidKey)) << key << ": " << write.error().Text();
    const auto stream = WriteObjectStream(ctx_, key, stringReader("data"), "", 0);
    ASSERT_FALSE(stream) << key;
    EXPECT_TRUE(core::Is(stream.error(), kErrInvalidKey)) << key;
    const auto read = ReadObjectLimited(ctx_, key, 100);
    ASSERT_FALSE(read) << key;
    EXPECT_TRUE(core::Is(read.error(), kErrInvalidKey)) << key;
    const auto open = OpenLocalObject(key);
    ASSERT_FALSE(open) << key;
    EXPECT_TRUE(core::Is(open.error(), kErrInvalidKey)) << key;
    const auto del = DeleteObjectBounded(ctx_, key);
    ASSERT_FALSE(del) << key;
    EXPECT_TRUE(core::Is(del.error(), kErrInvalidKey)) << key;
    const auto del_local = DeleteLocalObject(key);
    ASSERT_FALSE(del_local) << key;
    EXPECT_TRUE(core::Is(del_local.error(), kErrInvalidKey)) << key;
    EXPECT_EQ(listTree(root_), before) << key;
  }

  // Names that contain the temporary markers without starting with the exact prefix, including its
  // dash, are ordinary objects.
  for (const std::string& key : {at_bytes, keyOfSegments(kMaxKeySegments),
                                 std::string("a/.importx"), std::string("a/x.navoq-upload-1")}) {
    ASSERT_TRUE(WriteObjectBounded(ctx_, key, "data", "", 100)) << key;
    auto read = ReadObjectLimited(ctx_, key, 100);
    ASSERT_TRUE(read) << key << ": " << read.error().Text();
    EXPECT_EQ(*read, "data");
    ASSERT_TRUE(DeleteLocalObject(key)) << key;
  }
}

// A stalled upload to the deepest key holds the directory of the object, the one above it and the
// temporary file, not one descriptor per segment.
TEST_F(StorageTest, StalledWriteHoldsFewDescriptors) {
  // The first read runs while the write is in progress, so counting descriptors there shows what
  // the write holds open. It then serves one byte, and every later call reports the end.
  const int before = openDescriptors();
  int during = 0;
  bool first = true;
  Reader source = [&](char* buf, size_t n) -> core::Result<size_t> {
    if (!first) return size_t{0};
    first = false;
    during = openDescriptors();
    buf[0] = 'x';
    return std::min<size_t>(n, 1);
  };
  ASSERT_TRUE(WriteObjectStream(ctx_, keyOfSegments(kMaxKeySegments), source, "", 0));
  // At most three extra descriptors, whatever the key's depth; the count after the write must
  // return to the starting count, so nothing is leaked.
  EXPECT_LE(during - before, 3);
  EXPECT_EQ(openDescriptors(), before);
}

// Temporary files that a crash left behind are removed at start-up, at any depth a key reaches;
// objects, other entries and whatever lies behind a link stay.
TEST_F(StorageTest, SweepTemporaries) {
  // Three regular files carry temporary prefixes. The decoys are an object whose name only starts
  // with ".import", a directory and a link bearing the prefix, a link to `outside_`, and a
  // prefixed file outside the root.
  writeFile(root_ / ".import-1", "part");
  writeFile(root_ / "uploads/1/.navoq-upload-77", std::string(1000, 'p'));
  writeFile(root_ / "uploads/1/a.png", "object");
  writeFile(root_ / "uploads/1/.importer.png", "object");
  // This file sits at the deepest level a key can reach: kMaxKeySegments−1 directories plus the
  // file name.
  writeFile(root_ / keyOfSegments(kMaxKeySegments - 1) / ".import-deep", "part");
  fs::create_directories(root_ / "uploads/2/.import-dir");
  writeFile(outside_ / ".import-outside", "not ours");
  fs::create_symlink(outside_, root_ / "uploads/link");
  fs::create_symlink(outside_ / ".import-outside", root_ / "uploads/.import-link");

  auto swept = SweepTemporaries(ctx_);
  ASSERT_TRUE(swept) << swept.error().Text();
  // Exactly the three planted regular files are removed. The directory and the link with temporary
  // names are left, and the walk does not cross the link into `outside_`.
  EXPECT_EQ(*swept, 3);
  EXPECT_FALSE(fs::exists(root_ / ".import-1"));
  EXPECT_FALSE(fs::exists(root_ / "uploads/1/.navoq-upload-77"));
  EXPECT_FALSE(fs::exists(root_ / keyOfSegments(kMaxKeySegments - 1) / ".import-deep"));
  EXPECT_TRUE(fs::is_directory(root_ / "uploads/2/.import-dir"));
  EXPECT_TRUE(fs::is_symlink(root_ / "uploads/.import-link"));
  EXPECT_EQ(readFile(root_ / "uploads/1/a.png"), "object");
  EXPECT_EQ(readFile(root_ / "uploads/1/.importer.png"), "object");
  EXPECT_EQ(readFile(outside_ / ".import-outside"), "not ours");

  // A second sweep finds nothing, so the count covers only removals made by that call.
  auto again = SweepTemporaries(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);

  // A configured root that does not exist, and no root at all, both sweep nothing without error,
  // unlike writes, which fail when no root is set.
  Configure((base_ / "missing").string());
  auto missing = SweepTemporaries(ctx_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  Configure("");
  auto none = SweepTemporaries(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(StorageTest, SymlinkedObjectIsNotFollowed) {
  const auto before = outsideState();
  // The object itself is a link to the sentinel; reading refuses it as an invalid key instead of
  // returning the sentinel's bytes.
  fs::create_symlink(outside_ / "sentinel.txt", root_ / "leaf.txt");
  auto r = ReadLocalObjectLimited(ctx_, "leaf.txt", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrInvalidKey)) << r.error().Text();

  ASSERT_TRUE(DeleteLocalObject("leaf.txt"));
  // symlink_status inspects the link itself, so this proves the link is gone;
  // expectOutsideUntouched below proves its target survived.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "leaf.txt")));
  fs::create_symlink(outside_ / "sentinel.txt", root_ / "leaf.txt");
  ASSERT_TRUE(DeleteObjectBounded(ctx_, "leaf.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "leaf.txt")));

  fs::create_symlink(outside_ / "sentinel.txt", root_ / "leaf.txt");
  // The write replaces the link with a regular file at the key instead of writing through it into
  // the sentinel.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "leaf.txt", "new", "", 10));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "leaf.txt")));
  EXPECT_EQ(readFile(root_ / "leaf.txt"), "new");
  expectOutsideUntouched(before);
}

TEST_F(StorageTest, StorageRootItselfMayBeALink) {
  // Links are refused only below the root; a configured root that is itself a link is followed,
  // and the object lands in the real directory.
  fs::create_directories(base_ / "real");
  fs::create_symlink(base_ / "real", base_ / "linked-root");
  Configure((base_ / "linked-root").string());
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/a", "x", "", 10));
  EXPECT_EQ(readFile(base_ / "real/uploads/1/a"), "x");
}

TEST_F(StorageTest, RootConfiguration) {
  // With no root, writes and deletes fail with one fixed message, and a read fails with
  // kErrNoStorageRoot.
  Configure("");
  for (const core::Status& st :
       {WriteObjectBounded(ctx_, "uploads/1/a", "x", "", 10), DeleteLocalObject("uploads/1/a"),
        DeleteObjectBounded(ctx_, "uploads/1/a")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "未配置本地对象存储目录");
  }
  auto r = ReadObjectLimited(ctx_, "uploads/1/a", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrNoStorageRoot));

  // The source is read at each operation; a root that does not exist yet is made by a write.
  std::string current = (base_ / "first").string();
  // The source is captured by reference, so reassigning `current` moves the next operation to
  // another root with no new Configure call.
  SetRootSource([&current] { return current; });
  auto missing = ReadLocalObjectLimited(ctx_, "uploads/1/a", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), kErrNotExist));
  // The root "first" does not exist before this write, which creates it along with the object's
  // directories.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/a", "one", "", 10));
  current = (base_ / "second").string();
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/a", "two", "", 10));
  EXPECT_EQ(readFile(base_ / "first/uploads/1/a"), "one");
  EXPECT_EQ(readFile(base_ / "second/uploads/1/a"), "two");
}

TEST_F(StorageTest, ReadLimits) {
  // The file holds 11 bytes, so a limit of 11 succeeds and a limit of 10 fails.
  writeFile(root_ / "uploads/1/eleven", "01234567890");
  fs::create_directories(root_ / "uploads/1/dir");

  struct Case {
    std::string key;
    int64_t limit;
    std::string want_error;  // empty: success
  } cases[] = {
      {"uploads/1/eleven", 11, ""},
      {"uploads/1/eleven", 10, "对象超过读取上限"},
      {"uploads/1/eleven", 0, "读取上限无效"},
      {"uploads/1/eleven", -1, "读取上限无效"},
      {"uploads/1/eleven", INT64_MAX, "读取上限无效"},
      {"uploads/1/eleven", INT64_MAX - 1, ""},
      {"uploads/1/dir", 10, "对象不是普通文件"},
  };
  // Each case runs through both read entry points: the local read directly, and ReadObjectLimited
  // with the "s4key:" prefix, which it strips. Valid limits run from 1 to INT64_MAX−1.
  for (const Case& c : cases) {
    for (bool with_prefix : {false, true}) {
      auto r = with_prefix ? ReadObjectLimited(ctx_, "s4key:" + c.key, c.limit)
                           : ReadLocalObjectLimited(ctx_, c.key, c.limit);
      if (c.want_error.empty()) {
        ASSERT_TRUE(r) << c.key << " " << c.limit << ": " << r.error().Text();
        EXPECT_EQ(*r, "01234567890");
      } else {
        ASSERT_FALSE(r) << c.key << " " << c.limit;
        EXPECT_EQ(r.error().Text(), c.want_error) << c.key << " " << c.limit;
      }
    }
  }
  auto too_large = ReadLocalObjectLimited(ctx_, "uploads/1/eleven", 10);
  EXPECT_TRUE(core::Is(too_large.error(), kErrObjectTooLarge));

  // A missing object's error names the operation and the full path, and it carries the errno
  // detail ENOENT.
  auto missing = ReadLocalObjectLimited(ctx_, "uploads/1/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), kErrNotExist));
  EXPECT_THAT(missing.error().Text(),
              ::testing::StartsWith("open " + (root_ / "uploads/1/none").string() + ": "));
  ASSERT_NE(core::As<core::ErrnoDetail>(missing.error()), nullptr);
  EXPECT_EQ(core::As<core::ErrnoDetail>(missing.error())->err, ENOENT);

  // The context is cancelled before the call, so the read fails as cancelled even though the
  // object exists and fits the limit.
  auto [cancelled, cancel] = core::WithCancel(ctx_);
  cancel();
  auto c = ReadLocalObjectLimited(cancelled, "uploads/1/eleven", 100);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), core::kErrCanceled));
}

TEST_F(StorageTest, SpecialFilesAreNotObjects) {
  fs::create_directories(root_ / "uploads/1");
  // Opening a FIFO for reading waits until a writer appears, so a reader that opened it plainly
  // would hang this test instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "uploads/1/fifo").c_str(), 0600), 0);
  // Must not block on opening the FIFO.
  auto r = ReadLocalObjectLimited(ctx_, "uploads/1/fifo", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "对象不是普通文件");
  // OpenLocalObject refuses the FIFO with the same message as the read does.
  auto o = OpenLocalObject("uploads/1/fifo");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "对象不是普通文件");
}

TEST_F(StorageTest, BoundedWriteLimits) {
  // The limit must be at least the data's size and at least 1. An empty write therefore fails with
  // a limit of 0 but succeeds with 1, and every refusal, a negative limit included, reports
  // kErrObjectTooLarge.
  struct Case {
    std::string data;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"abc", 3, true}, {"abc", 2, false}, {"abc", 0, false},
      {"", 0, false},   {"", 1, true},     {"abc", -5, false},
  };
  for (const Case& c : cases) {
    auto st = WriteObjectBounded(ctx_, "uploads/1/w", c.data, "text/plain", c.limit);
    if (c.ok) {
      ASSERT_TRUE(st) << c.limit << ": " << st.error().Text();
      EXPECT_EQ(readFile(root_ / "uploads/1/w"), c.data);
    } else {
      ASSERT_FALSE(st) << c.limit;
      EXPECT_TRUE(core::Is(st.error(), kErrObjectTooLarge));
    }
  }
  // A reference key is written at its object.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "s4key:uploads/1/ref", "r", "", 1));
  EXPECT_EQ(readFile(root_ / "uploads/1/ref"), "r");
  // Replacing keeps no temporary file.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/w", "replaced", "", 100));
  EXPECT_EQ(readFile(root_ / "uploads/1/w"), "replaced");
  EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty());
}

TEST_F(StorageTest, StreamWriteLimits) {
  // 307203 bytes served in 100000-byte pieces arrive as three full chunks, 7203 bytes, and then
  // the end.
  const std::string big(300 * 1024 + 3, 'z');  // several copy chunks
  ASSERT_TRUE(WriteObjectStream(ctx_, "uploads/1/big", stringReader(big, 100000), "", 0));
  EXPECT_EQ(readFile(root_ / "uploads/1/big"), big);

  // Data of exactly the limit is accepted.
  ASSERT_TRUE(WriteObjectStream(ctx_, "uploads/1/five", stringReader("12345"), "", 5));
  EXPECT_EQ(readFile(root_ / "uploads/1/five"), "12345");

  // Six bytes exceed a limit of 5. A limit of −1 or INT64_MAX is refused as too large as well, and
  // no object is created.
  for (int64_t limit : {int64_t{5}, int64_t{-1}, INT64_MAX}) {
    auto st = WriteObjectStream(ctx_, "uploads/1/six", stringReader("123456"), "", limit);
    ASSERT_FALSE(st) << limit;
    EXPECT_TRUE(core::Is(st.error(), kErrObjectTooLarge)) << limit;
    EXPECT_FALSE(fs::exists(root_ / "uploads/1/six"));
  }
  // A source that never ends is cut off just past the limit.
  size_t served = 0;
  // Fills every requested byte and never returns 0; `served` totals the bytes handed out.
  Reader endless = [&served](char* buf, size_t n) -> core::Result<size_t> {
    std::fill_n(buf, n, 'e');
    served += n;
    return n;
  };
  auto st = WriteObjectStream(ctx_, "uploads/1/endless", endless, "", 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), kErrObjectTooLarge));
  // In total the writer asks for exactly limit+1 bytes, just enough to tell an overlong source
  // from one of exactly the limit, and reads nothing more.
  EXPECT_EQ(served, 1001u);
  EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty());
}

// While a write is in progress the key shows the previous object, never a partial one; a failed
// or cancelled write leaves the previous object and no temporary file.
TEST_F(StorageTest, WritesAreAtomic) {
  // Plants the object that every write below must leave in place until it completes.
  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/doc", "old", "", 100));

  int calls = 0;
  // Each call checks that the key still shows "old" while the write runs. The first three calls
  // serve "part1", "part2" and "part3", and the fourth ends the stream.
  Reader watching = [&](char* buf, size_t n) -> core::Result<size_t> {
    EXPECT_EQ(readFile(root_ / "uploads/1/doc"), "old") << "partial object visible";
    if (++calls > 3) return size_t{0};
    const std::string part = "part" + std::to_string(calls);
    const size_t m = std::min(n, part.size());
    std::copy_n(part.data(), m, buf);
    return m;
  };
  ASSERT_TRUE(WriteObjectStream(ctx_, "uploads/1/doc", watching, "", 0));
  EXPECT_EQ(readFile(root_ / "uploads/1/doc"), "part1part2part3");

  ASSERT_TRUE(WriteObjectBounded(ctx_, "uploads/1/doc", "old", "", 100));
  // One cancellable context serves both cases. "cancelled midway" leaves it cancelled, which the
  // final bounded write relies on, so the source-error case must come first.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  struct Case {
    std::string name;
    Reader source;
    const core::ErrorId* want;
  };
  // A local error identity; core::Is matches the failure to it by identity, not by text.
  const core::ErrorId kBroken{"source broke"};
  int step = 0;
  std::vector<Case> cases;
  // One byte is served before the failure, so the temporary file already holds data when the write
  // aborts.
  cases.push_back({"source error",
                   [&step, &kBroken](char* buf, size_t) -> core::Result<size_t> {
                     if (step++ == 0) {
                       buf[0] = 'x';
                       return size_t{1};
                     }
                     return core::Fail(core::Error::Of(kBroken));
                   },
                   &kBroken});
  // Cancels while serving the first byte; the write must notice the cancellation after the read
  // returns and discard its temporary file.
  cases.push_back({"cancelled midway",
                   [&cancel](char* buf, size_t) -> core::Result<size_t> {
                     buf[0] = 'y';
                     cancel();
                     return size_t{1};
                   },
                   &core::kErrCanceled});
  for (Case& c : cases) {
    auto st = WriteObjectStream(ctx, "uploads/1/doc", c.source, "", 0);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(core::Is(st.error(), *c.want)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(readFile(root_ / "uploads/1/doc"), "old") << c.name;
    EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty()) << c.name;
  }
  // A context that already ended writes nothing.
  auto st = WriteObjectBounded(ctx, "uploads/1/doc", "new", "", 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kErrCanceled));
  EXPECT_EQ(readFile(root_ / "uploads/1/doc"), "old");
}

TEST_F(StorageTest, FailedRenameOrDirectoryLeavesNoTemporaryFile) {
  // The non-empty directory at the object's path makes the final rename fail. The plain file at
  // uploads/2 makes creating the directory uploads/2 fail.
  fs::create_directories(root_ / "uploads/1/taken/inner");  // a directory where the object goes
  writeFile(root_ / "uploads/2", "a file where a directory is needed");
  for (const char* key : {"uploads/1/taken", "uploads/2/x"}) {
    EXPECT_FALSE(WriteObjectBounded(ctx_, key, "data", "", 100)) << key;
    EXPECT_FALSE(WriteObjectStream(ctx_, key, stringReader("data"), "", 0)) << key;
  }
  // Both blocking entries survive the failed writes unchanged.
  EXPECT_TRUE(fs::is_directory(root_ / "uploads/1/taken/inner"));
  EXPECT_EQ(readFile(root_ / "uploads/2"), "a file where a directory is needed");
  EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty());
}

TEST_F(StorageTest, ConcurrentWritersOfOneKey) {
  // Each writer has its own letter and length (50000+i bytes), so the final file must match
  // exactly one writer's full content.
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i)
    contents.push_back(std::string(50000 + i, static_cast<char>('a' + i)));
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (const std::string& c : contents) {
    writers.emplace_back([&, c] {
      for (int round = 0; round < 5; ++round) {
        if (!WriteObjectStream(ctx_, "uploads/1/race", stringReader(c, 4096), "", 0)) ++failures;
      }
    });
  }
  // Clearing the vector joins every jthread before the checks run.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  // Contains proves the object is one writer's complete data, never bytes mixed from two writers.
  EXPECT_THAT(contents, ::testing::Contains(readFile(root_ / "uploads/1/race")));
  EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty());
}

// Deleting the last object of a directory removes the directory; a write into that directory at
// the same moment must still succeed.
TEST_F(StorageTest, WriteRacingWithDirectoryRemoval) {
  // ADD_FAILURE records a failure without returning, so each thread keeps going, while `failures`
  // gives the total.
  std::atomic<int> failures{0};
  auto churn = [&](const std::string& key) {
    for (int i = 0; i < 300; ++i) {
      if (auto st = WriteObjectBounded(ctx_, key, "data", "", 10); !st) {
        ADD_FAILURE() << st.error().Text();
        ++failures;
      }
      if (auto st = DeleteLocalObject(key); !st) {
        ADD_FAILURE() << st.error().Text();
        ++failures;
      }
    }
  };
  {
    // Both keys share uploads/1, so one thread's delete can remove that directory while the other
    // is writing into it. The inner scope joins both threads before the checks.
    std::jthread a(churn, "uploads/1/a");
    std::jthread b(churn, "uploads/1/b");
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(tempFiles(root_), ::testing::IsEmpty());
}

TEST_F(StorageTest, Deleting) {
  // Missing objects (and missing directories on the way) are success.
  EXPECT_TRUE(DeleteLocalObject("uploads/9/none"));
  // Both deletes treat a missing object, and missing directories on its path, as success.
  EXPECT_TRUE(DeleteObjectBounded(ctx_, "uploads/9/none"));

  // The last file of uploads/1 takes its directory with it; the next level stays.
  writeFile(root_ / "uploads/1/a.png", "a");
  // uploads/2 keeps "uploads" non-empty, so only the emptied uploads/1 may disappear.
  writeFile(root_ / "uploads/2/keep.png", "k");
  ASSERT_TRUE(DeleteLocalObject("uploads/1/a.png"));
  EXPECT_FALSE(fs::exists(root_ / "uploads/1"));
  EXPECT_TRUE(fs::is_directory(root_ / "uploads"));

  // A top-level object leaves the (now empty) root in place.
  writeFile(root_ / "top.png", "t");
  // Removing uploads first makes the root empty once top.png goes, showing that the root itself is
  // never removed.
  fs::remove_all(root_ / "uploads");
  ASSERT_TRUE(DeleteLocalObject("top.png"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_empty(root_));

  // The strict delete: reference prefix, directories, names beginning with two dots.
  writeFile(root_ / "uploads/4/c.png", "c");
  // The strict delete trims whitespace and strips the prefix before resolving the key.
  ASSERT_TRUE(DeleteObjectBounded(ctx_, "  s4key:uploads/4/c.png"));
  EXPECT_FALSE(fs::exists(root_ / "uploads/4/c.png"));
  auto dir = DeleteObjectBounded(ctx_, "uploads/4");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "对象不是普通文件");
  EXPECT_TRUE(fs::is_directory(root_ / "uploads/4"));
  // A top-level name that begins with two dots is an ordinary object for the strict delete.
  writeFile(root_ / "..x", "dots");
  ASSERT_TRUE(DeleteObjectBounded(ctx_, "..x"));
  EXPECT_FALSE(fs::exists(root_ / "..x"));

  writeFile(root_ / "uploads/3/b.png", "b");
  // DeleteLocalObject fails on a non-empty directory and leaves its contents alone.
  auto nonempty = DeleteLocalObject("uploads/3");
  ASSERT_FALSE(nonempty);
  EXPECT_TRUE(fs::exists(root_ / "uploads/3/b.png"));

  auto [cancelled, cancel] = core::WithCancel(ctx_);
  cancel();
  // A cancelled context stops the strict delete before it removes anything.
  auto st = DeleteObjectBounded(cancelled, "uploads/3/b.png");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kErrCanceled));
  EXPECT_TRUE(fs::exists(root_ / "uploads/3/b.png"));
}

TEST_F(StorageTest, HoldDefersDeletionsUntilReleased) {
  writeFile(root_ / "uploads/1/a.png", "a");
  // While the hold lives, deletes of existing objects report success but leave the files in place
  // until the hold is released.
  DeletionHold hold = HoldDeletions();
  EXPECT_TRUE(DeleteObjectBounded(ctx_, "s4key:uploads/1/a.png"));
  EXPECT_TRUE(DeleteLocalObject("uploads/1/a.png"));
  EXPECT_TRUE(fs::exists(root_ / "uploads/1/a.png"));
  // Refusals are not deferred.
  EXPECT_FALSE(DeleteObjectBounded(ctx_, "../x"));
  EXPECT_FALSE(DeleteLocalObject(""));

  hold.Release();
  // The release runs the queued deletions, and the emptied uploads/1 directory goes with them.
  EXPECT_FALSE(fs::exists(root_ / "uploads/1"));

  // A second release does nothing: deletions go ahead at once and nothing is deferred any more.
  writeFile(root_ / "uploads/1/b.png", "b");
  // Once released, the hold defers nothing; b.png stays only because no delete was issued yet.
  hold.Release();
  EXPECT_TRUE(fs::exists(root_ / "uploads/1/b.png"));
  ASSERT_TRUE(DeleteLocalObject("uploads/1/b.png"));
  EXPECT_FALSE(fs::exists(root_ / "uploads/1/b.png"));
}

TEST_F(StorageTest, NestedHoldsReleaseOnLast) {
  writeFile(root_ / "uploads/1/a.png", "a");
  // Holds nest, and queued deletions run only when the last outstanding hold is released.
  DeletionHold first = HoldDeletions();
  {
    DeletionHold second = HoldDeletions();
    ASSERT_TRUE(DeleteLocalObject("uploads/1/a.png"));
    first.Release();
    EXPECT_TRUE(fs::exists(root_ / "uploads/1/a.png"));
    // Releasing the same hold twice counts as one release, so `second` still keeps the deletion
    // waiting.
    first.Release();  // releasing the same hold again must not count as the second release
    EXPECT_TRUE(fs::exists(root_ / "uploads/1/a.png"));
  }  // the second hold ends with its scope
  EXPECT_FALSE(fs::exists(root_ / "uploads/1/a.png"));

  // A moved-from hold releases nothing.
  writeFile(root_ / "uploads/1/c.png", "c");
  DeletionHold moved = HoldDeletions();
  // Moving transfers the hold, so `moved` no longer holds anything and releasing it changes
  // nothing.
  DeletionHold target = std::move(moved);
  ASSERT_TRUE(DeleteLocalObject("uploads/1/c.png"));
  moved.Release();
  EXPECT_TRUE(fs::exists(root_ / "uploads/1/c.png"));
  target.Release();
  EXPECT_FALSE(fs::exists(root_ / "uploads/1/c.png"));
}

TEST_F(StorageTest, FailedDeferredDeletionIsLoggedAndTheRestProceed) {
  // Captures log lines written during this test, so the failed deferred deletion can be checked.
  navoq::testing::LogCapture logs;
  writeFile(root_ / "uploads/1/later-a-dir", "x");
  writeFile(root_ / "uploads/1/b.png", "b");
  {
    // Both deletes are queued while the object is still a plain file, so the delete later finds a
    // non-empty directory at that key.
    DeletionHold hold = HoldDeletions();
    ASSERT_TRUE(DeleteLocalObject("uploads/1/later-a-dir"));
    ASSERT_TRUE(DeleteLocalObject("uploads/1/b.png"));
    // Before the hold ends the first object turns into a directory that cannot be removed.
    fs::remove(root_ / "uploads/1/later-a-dir");
    writeFile(root_ / "uploads/1/later-a-dir/inner", "i");
  }
  // The lines are read after the hold's scope ends, when the queued deletions have run.
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_FALSE(fs::exists(root_ / "uploads/1/b.png"));
  EXPECT_TRUE(fs::exists(root_ / "uploads/1/later-a-dir/inner"));
  // Exactly one warning, naming the failed key in an objectKey field with an err field, and b.png
  // is still deleted after the failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("推迟的对象删除失败"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("objectKey=uploads/1/later-a-dir"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("err="));
}

TEST_F(StorageTest, HoldsFromManyThreads) {
  // Sixteen objects share one directory, so the last deletion to run must also remove uploads/1.
  for (int i = 0; i < 16; ++i) writeFile(root_ / ("uploads/1/f" + std::to_string(i)), "x");
  std::vector<DeletionHold> holds;
  // All holds are created before any thread starts, so the references the threads capture stay
  // valid.
  for (int i = 0; i < 4; ++i) holds.push_back(HoldDeletions());
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // The deletes and the four releases race. Leaving the inner scope joins every thread before
      // the final check.
      threads.emplace_back(
          [i] { EXPECT_TRUE(DeleteLocalObject("uploads/1/f" + std::to_string(i))); });
    }
    for (auto& h : holds) threads.emplace_back([&h] { h.Release(); });
  }
  // Whether each delete ran before or after the last release, every object is gone now.
  EXPECT_FALSE(fs::exists(root_ / "uploads/1"));
}

}  // namespace
}  // namespace navoq::storage
