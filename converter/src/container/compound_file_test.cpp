/*
 * Checks the compound-file reader against files from BuildCompoundFile. The cases are streams
 * stored in the mini stream and in regular sectors, with 512- and 4096-byte sectors, and lookup
 * through 5000 nested storages, made by rewriting the built directory entries into storages. The
 * last case is refusal of files damaged in the header, the FAT or the directory. Each damage case
 * patches a fresh copy of one built file at offsets the builder reports.
 */
#include "converter/src/container/compound_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter/src/container/compound_file_builder.h"

namespace navoq::converter::container {
namespace {

using testing::BuildCompoundFile;
using testing::PutLe;

TEST(CompoundFileTest, ReadsMiniAndRegularStreamsOfBothVersions) {
  const std::string small = "hello compound world";
  // 10000 bytes exceed the 4096-byte mini cutoff, so this stream uses regular sectors; the i * 7
  // pattern makes a misplaced sector show.
  std::string big(10000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (int version : {3, 4}) {
    auto built = BuildCompoundFile({{"Small", small}, {"Big", big}, {"Empty", ""}},
                                   {.major_version = version});
    auto cf = CompoundFile::Open(built.bytes);
    ASSERT_TRUE(cf) << cf.error();
    // Paths come back in name order, not in the order given.
    EXPECT_EQ(cf->Paths(), (std::vector<std::string>{"/Big", "/Empty", "/Small"}));
    EXPECT_TRUE(cf->IsStream("/Small"));
    EXPECT_FALSE(cf->Exists("/small"));
    EXPECT_EQ(cf->ReadStream("/Small", 1 << 20).value(), small);
    EXPECT_EQ(cf->ReadStream("/Big", 1 << 20).value(), big);
    EXPECT_EQ(cf->ReadStream("/Empty", 1 << 20).value(), "");
    // A limit one byte below the stream's size fails with kTooLarge.
    auto too_large = cf->ReadStream("/Big", 9999);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, CompoundFile::ReadError::kTooLarge);
  }
}

// A chain of `depth` storages, one inside the other, the innermost holding the stream "S".
std::string NestedStorages(std::size_t depth, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> streams(depth, {name, ""});
  streams.push_back({"S", "data"});
  std::string d = BuildCompoundFile(streams).bytes;
  // Start sector of the directory from the header's offset 48 (two bytes), turned into a byte
  // offset past the 512-byte header.
  const std::size_t dir =
      (static_cast<std::size_t>(d[48] & 0xFF) | static_cast<std::size_t>(d[49] & 0xFF) << 8) * 512 +
      512;
  for (std::size_t i = 1; i <= depth; ++i) {
    const std::size_t at = dir + i * 128;
    d[at + 66] = 1;  // storage
    PutLe(d, at + 72, 0xFFFFFFFF, 4);
    // Entry i's only child is entry i + 1, so the last storage holds S, the entry after them.
    PutLe(d, at + 76, i + 1, 4);
    PutLe(d, at + 116, 0, 4);
  }
  return d;
}

TEST(CompoundFileTest, FindsEntriesThroughDeeplyNestedStorages) {
  const std::string name(31, 'D');
  const std::string data = NestedStorages(5000, name);
  auto cf = CompoundFile::Open(data);
  ASSERT_TRUE(cf) << cf.error();
  std::string path;
  for (int i = 0; i < 5000; ++i) path += "/" + name;
  EXPECT_TRUE(cf->Exists(path));
  EXPECT_FALSE(cf->IsStream(path));
  EXPECT_TRUE(cf->IsStream(path + "/S"));
  EXPECT_EQ(cf->ReadStream(path + "/S", 100).value(), "data");
  // A stream is no storage, and names are compared exactly.
  EXPECT_FALSE(cf->Exists(path + "/S/S"));
  EXPECT_FALSE(cf->Exists("/" + name + "/S"));
  EXPECT_FALSE(cf->Exists("/d"));
  EXPECT_FALSE(cf->Exists("/"));
  EXPECT_FALSE(cf->Exists(""));
  EXPECT_FALSE(cf->Exists("//S"));
}

TEST(CompoundFileTest, RefusesDamagedFiles) {
  auto built = BuildCompoundFile({{"A", std::string(5000, 'a')}, {"B", "bb"}});
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // A's 5000 bytes take sectors 0 to 9, so rewriting the FAT entry of sector 1 either loops the
  // chain back to 0 or sends it past the end of the file.
  const std::vector<Case> cases = {
      {"short", [](std::string& d) { d.resize(511); }},
      {"signature", [](std::string& d) { d[0] = 'X'; }},
      {"byte order", [](std::string& d) { PutLe(d, 28, 0xFEFF, 2); }},
      {"chain loop", [&](std::string& d) { PutLe(d, built.FatEntryOffset(1), 0, 4); }},
      {"chain out of file", [&](std::string& d) { PutLe(d, built.FatEntryOffset(1), 5000, 4); }},
      {"directory cycle",
       [&](std::string& d) {
         // The second stream's right sibling points back at the first.
         const std::size_t dir =
             (static_cast<std::size_t>(static_cast<unsigned char>(d[48])) + 1) * 512;
         PutLe(d, dir + 2 * 128 + 72, 1, 4);
       }},
      {"entry beyond end marked end of chain",
       [&](std::string& d) {
         // The FAT sector has room past the last sector; one of those spare entries marked end of
         // chain is enough to refuse the file.
         PutLe(d, built.FatEntryOffset(built.sector_count + 3), 0xFFFFFFFE, 4);
       }},
  };
  for (const auto& c : cases) {
    std::string data = built.bytes;
    c.damage(data);
    EXPECT_FALSE(CompoundFile::Open(data)) << c.name;
  }
}

}  // namespace
}  // namespace navoq::converter::container
