/*
 * Tests Parse on literal file text and Load on skill trees written into a temporary directory.
 * skill() builds a minimal valid SKILL.md with optional extra front matter lines and body, and
 * write() creates any missing parent directories first. Table-driven cases compare the exact error
 * text, with an empty expectation meaning success, so a change to a message or a limit shows up
 * here.
 */
#include "internal/agentskills/agentskills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace navoq::agentskills {
namespace {

namespace fs = std::filesystem;
using core::Result;

// `extra` goes just before the closing "---" line, so it must end in a newline.
std::string skill(std::string_view name, std::string_view extra = "",
                  std::string_view body = "Follow the rules.") {
  return fmt::format("---\nname: {}\ndescription: A skill\n{}---\n{}\n", name, extra, body);
}

void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Parse, ReadsTheFrontMatterAndTheInstructions) {
  // CRLF line ends throughout; the quoted description keeps its spaces until Parse trims them, the
  // blank line and spaces before the body are trimmed, and the unknown "other" key is ignored.
  Result<Definition> d = Parse(
      "---\r\nname: meeting-notes\r\ndescription: \"  Minutes  \"\r\nmetadata:\r\n"
      "  navoq:\r\n    title: 会议纪要\r\n    tools: [search, fetch]\r\n"
      "    dependencies: [base]\r\n  kestrabel:\r\n    title: old\r\n    target: document\r\n"
      "other: ignored\r\n---\r\n\r\n  Keep every decision.\r\n");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->ID, "meeting-notes");
  EXPECT_EQ(d->Name, "会议纪要");
  EXPECT_EQ(d->Description, "Minutes");
  EXPECT_EQ(d->Instructions, "Keep every decision.");
  EXPECT_EQ(d->Tools, (std::vector<std::string>{"search", "fetch"}));
  EXPECT_EQ(d->Dependencies, (std::vector<std::string>{"base"}));
  // The older key is read only when the current one is absent.
  EXPECT_EQ(d->Target, "assistant");

  // "navoq: ~" is null, so the kestrabel target is taken; with no title the name falls back to the
  // ID.
  Result<Definition> old =
      Parse(skill("doc", "metadata:\n  navoq: ~\n  kestrabel:\n    target: document\n"));
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_EQ(old->Target, "document");
  EXPECT_EQ(old->Name, "doc");
}

TEST(Parse, RefusesWhatBreaksARule) {
  // One byte past the limit; the case with exactly kMaxDescriptionBytes passes.
  const std::string long_description(kMaxDescriptionBytes + 1, 'x');
  // Among the cases: a newline before the opening line counts as missing front matter; "---\n---"
  // gives an empty front matter that is not a map; "{d" is unclosed YAML; "a" plus 64 letters is
  // one character past the ID limit while "a" plus 63 fits; a blank body and a blank quoted
  // description both fail the content check.
  struct Case {
    std::string file;
    std::string want;  // empty: valid
  } cases[] = {
      {"name: a\n---\nbody", "缺少 YAML frontmatter"},
      {"\n---\nname: a\n---\nbody", "缺少 YAML frontmatter"},
      {"---\nname: a\ndescription: d\n", "frontmatter 未闭合"},
      // The closing line must end with a line end.
      {"---\nname: a\ndescription: d\n---", "frontmatter 未闭合"},
      {"---\n---\nbody", "frontmatter 无效"},
      {"---\n- a\n- b\n---\nbody", "frontmatter 无效"},
      {"---\nname: [a]\ndescription: d\n---\nbody", "frontmatter 无效"},
      {"---\nname: a\ndescription: d\nmetadata:\n  navoq:\n    tools: search\n---\nbody",
       "frontmatter 无效"},
      {"---\nname: a\ndescription: d\nmetadata: [x]\n---\nbody", "frontmatter 无效"},
      {"---\nname: a\ndescription: {d\n---\nbody", "frontmatter 无效"},
      {skill("Notes"), "技能 name、description 或正文无效"},
      {skill("1notes"), "技能 name、description 或正文无效"},
      {skill("a" + std::string(64, 'b')), "技能 name、description 或正文无效"},
      {skill("a" + std::string(63, 'b')), ""},
      {skill("a_b-9"), ""},
      {skill("notes", "", "  \n "), "技能 name、description 或正文无效"},
      {"---\nname: notes\ndescription: '   '\n---\nbody", "技能 name、description 或正文无效"},
      {"---\nname: notes\ndescription: " + std::string(kMaxDescriptionBytes, 'x') + "\n---\nb", ""},
      {"---\nname: notes\ndescription: " + long_description + "\n---\nb",
       "技能 name、description 或正文无效"},
      {skill("notes", "metadata:\n  navoq:\n    target: Document\n"),
       "target 只支持 assistant/document"},
      {skill("notes", "metadata:\n  navoq:\n    target: document\n    tools: [a]\n"),
       "文档技能仅提供规则，沿用文档 Agent 的受限工具"},
      {skill("notes", "metadata:\n  navoq:\n    target: document\n    dependencies: [a]\n"),
       "文档技能仅提供规则，沿用文档 Agent 的受限工具"},
      {skill("notes", "metadata:\n  navoq:\n    target: assistant\n    tools: [a]\n"), ""},
  };
  for (const Case& c : cases) {
    Result<Definition> d = Parse(c.file);
    // An empty `want` means the file must parse.
    if (c.want.empty()) {
      EXPECT_TRUE(d.has_value()) << c.file << "\n" << d.error().Text();
    } else {
      ASSERT_FALSE(d.has_value()) << c.file;
      EXPECT_EQ(d.error().Text(), c.want) << c.file;
    }
  }
}

// Each test owns a temporary directory; skills live under its "skills" subdirectory, LoadAll
// passes that as an absolute path with no config path, and Error() returns "" on success so a case
// compares one string.
class Directory : public ::testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return dir_.Join("skills/" + std::string(rel)); }
  Result<std::vector<Definition>> LoadAll() const { return Load(dir_.Join("skills"), ""); }
  std::string Error() const {
    Result<std::vector<Definition>> r = LoadAll();
    return r ? "" : r.error().Text();
  }
  testing::TempDir dir_{"agentskills"};
};

TEST_F(Directory, EmptySettingAndRelativePaths) {
  // Whitespace trims to an empty setting, so no directory is read.
  Result<std::vector<Definition>> none = Load("  ", dir_.Join("navoq.toml"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  write(Path("b/SKILL.md"), skill("bravo"));
  write(Path("a/deep/SKILL.md"), skill("alpha"));
  write(Path("a/SKILL.md"), skill("apex"));
  // Only the exact name "SKILL.md" is read; these two files would fail to parse if they were.
  write(Path("a/skill.md"), "not read");  // case matters
  write(Path("a/README.md"), "not read");
  // The relative "skills" is resolved against the directory holding the config file, which is the
  // temporary directory.
  Result<std::vector<Definition>> got = Load("skills", dir_.Join("navoq.toml"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> ids;
  for (const Definition& d : *got) ids.push_back(d.ID);
  // Depth first, entries in lexical order: a/SKILL.md sorts before a/deep.
  EXPECT_EQ(ids, (std::vector<std::string>{"apex", "alpha", "bravo"}));

  Result<std::vector<Definition>> missing = Load("absent", dir_.Join("navoq.toml"));
  ASSERT_FALSE(missing.has_value());
  // The missing root fails at lstat, and its errno stays reachable through the error.
  EXPECT_EQ(core::ErrnoOf(missing.error()), ENOENT);
}

// Each case builds a fresh tree and must produce exactly `want` from Load.
TEST_F(Directory, LimitsAndRules) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"511 entries besides the directory",
       [&] {
         // 511 files plus the root make exactly kMaxEntries entries.
         for (int i = 0; i < kMaxEntries - 1; i++) write(Path(fmt::format("f{:03}", i)), "");
       },
       ""},
      {"512 entries besides the directory",
       [&] {
         for (int i = 0; i < kMaxEntries; i++) write(Path(fmt::format("f{:03}", i)), "");
       },
       "技能目录超过 512 个文件/目录"},
      {"a link inside",
       [&] {
         write(Path("a/SKILL.md"), skill("alpha"));
         // The link points at a real directory holding a valid skill, so only the link rule can
         // fail.
         fs::create_symlink(Path("a"), Path("b"));
       },
       "技能目录不能包含符号链接"},
      {"the directory itself a link",
       [&] {
         write(dir_.Join("real/a/SKILL.md"), skill("alpha"));
         fs::create_directory_symlink(dir_.Join("real"), dir_.Join("skills"));
       },
       "技能目录不能包含符号链接"},
      {"64 KiB loads",
       [&] {
         std::string s = skill("alpha");
         // Padded after the body so the file is exactly kMaxFileBytes bytes.
         write(Path("a/SKILL.md"), s + std::string(kMaxFileBytes - s.size(), 'x'));
       },
       ""},
      {"one byte more",
       [&] {
         std::string s = skill("alpha");
         write(Path("a/SKILL.md"), s + std::string(kMaxFileBytes + 1 - s.size(), 'x'));
       },
       "SKILL.md 必须为不超过 64 KiB 的普通文件"},
      {"not a regular file",
       [&] {
         fs::create_directories(Path("a"));
         // A FIFO is not a regular file; Visit refuses it from lstat alone, before any open, so
         // the walk does not block.
         ASSERT_EQ(::mkfifo(Path("a/SKILL.md").c_str(), 0600), 0);
       },
       "SKILL.md 必须为不超过 64 KiB 的普通文件"},
      {"a directory named SKILL.md is passed over",
       [&] { fs::create_directories(Path("a/SKILL.md")); }, ""},
      {"duplicate ids",
       [&] {
         write(Path("a/SKILL.md"), skill("same"));
         write(Path("b/SKILL.md"), skill("same"));
       },
       "重复技能 ID: same"},
      {"bad YAML names its directory",
       [&] { write(Path("broken/SKILL.md"), "---\nname: [\n---\nbody\n"); },
       "技能 broken: frontmatter 无效"},
      {"bad id names its directory", [&] { write(Path("Upper/SKILL.md"), skill("Upper")); },
       "技能 Upper: 技能 name、description 或正文无效"},
      {"document skill with tools",
       [&] {
         write(Path("d/SKILL.md"),
               skill("doc", "metadata:\n  navoq:\n    target: document\n    tools: [x]\n"));
       },
       "技能 d: 文档技能仅提供规则，沿用文档 Agent 的受限工具"},
      {"64 skills",
       [&] {
         for (int i = 0; i < kMaxSkills; i++) {
           // Names s00 to s63 give 64 distinct IDs matching the ID pattern.
           write(Path(fmt::format("s{:02}/SKILL.md", i)), skill(fmt::format("s{:02}", i)));
         }
       },
       ""},
      {"65 skills",
       [&] {
         // `<=` writes 65 skills, one over kMaxSkills.
         for (int i = 0; i <= kMaxSkills; i++) {
           write(Path(fmt::format("s{:02}/SKILL.md", i)), skill(fmt::format("s{:02}", i)));
         }
       },
       "最多加载 64 个技能"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both trees keeps one case's files out of the next.
    fs::remove_all(dir_.Join("skills"));
    fs::remove_all(dir_.Join("real"));
    fs::create_directories(dir_.Join("skills"));
    // The link case needs "skills" absent so that make() can create the symlink in its place.
    if (c.name == "the directory itself a link") fs::remove(dir_.Join("skills"));
    c.make();
    EXPECT_EQ(Error(), c.want);
  }
}

}  // namespace
}  // namespace navoq::agentskills
