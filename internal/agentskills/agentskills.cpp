/*
 * Loads skill definitions from a directory tree. walker visits the tree depth first with lstat,
 * counting every entry, refusing symlinks and reading each regular "SKILL.md" within the size
 * limit; its count, ID set and result list persist across the recursion, and Take hands the list
 * over once the walk succeeds. Parse normalizes line ends, cuts out the front matter between the
 * "---" lines, reads its known keys through readFrontMatter and then checks the ID pattern,
 * description, body and target.
 */
#include "internal/agentskills/agentskills.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "internal/core/regex.h"
#include "internal/core/text.h"

namespace navoq::agentskills {
namespace {

using core::Fail;
using core::Result;
using core::Status;

// A lowercase letter followed by up to 63 lowercase letters, digits, "_" or "-", so IDs are 1 to
// 64 characters; built once and shared.
const core::Regex& skillIDPattern() {
  static const core::Regex& re = core::StaticRegex("^[a-z][a-z0-9_-]{0,63}$");
  return re;
}

// A text field of the front matter: absent or null is empty; anything but a scalar is invalid.
bool readText(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node n = map[key];
  // An absent key leaves `out` as it was, which is empty for a fresh frontMatter.
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  out = n.Scalar();
  return true;
}

// A list field: absent or null leaves `out` alone; otherwise it must be a sequence of scalars, and
// items read before a bad one stay in `out`, though the caller then drops the whole frontMatter.
bool readList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return true;
  if (!n.IsSequence()) return false;
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) return false;
    out.push_back(item.Scalar());
  }
  return true;
}

// The known keys: name and description come from the top level, the rest from the metadata map.
struct frontMatter {
  std::string name;
  std::string description;
  std::string title;
  std::string target;
  std::vector<std::string> tools;
  std::vector<std::string> dependencies;
};

// Stops at the first field of the wrong shape.
bool readMetadata(const YAML::Node& meta, frontMatter& fm) {
  if (!meta.IsMap()) return false;
  return readText(meta, "title", fm.title) && readText(meta, "target", fm.target) &&
         readList(meta, "tools", fm.tools) && readList(meta, "dependencies", fm.dependencies);
}

// The front matter's known keys; nullopt when it is not YAML of that shape.
std::optional<frontMatter> readFrontMatter(const std::string& text) {
  frontMatter fm;
  try {
    // YAML::Load throws on a syntax error, caught below; an empty front matter loads as a null
    // node and fails the map check.
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return std::nullopt;
    if (!readText(root, "name", fm.name) || !readText(root, "description", fm.description)) {
      return std::nullopt;
    }
    YAML::Node metadata = root["metadata"];
    if (metadata && !metadata.IsNull()) {
      if (!metadata.IsMap()) return std::nullopt;
      // The current key wins; the older one is read only in its absence.
      YAML::Node meta = metadata["navoq"];
      // A key present but null, as in "navoq: ~", counts as absent, so the older key is then read.
      if (!meta || meta.IsNull()) meta = metadata["kestrabel"];
      if (meta && !meta.IsNull() && !readMetadata(meta, fm)) return std::nullopt;
    }
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return fm;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // Examples: "a/b/SKILL.md" gives "a/b", "SKILL.md" gives ".", "/x" gives "/".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(core::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  // readdir signals both the end and an error by returning null, so errno is cleared before each
  // call and checked once the loop ends.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(core::ErrnoError("readdir", dir, err));
  // Sorted by byte order so the walk order does not depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(core::ErrnoError("open", path, errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // The stream does not report errno, so a failed read is reported as EIO.
  if (in.bad()) return Fail(core::ErrnoError("read", path, EIO));
  return buf.str();
}

class walker {
 public:
  Status Visit(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link is seen as a link, the root included.
    if (::lstat(path.c_str(), &st) != 0) return Fail(core::ErrnoError("lstat", path, errno));
    // Counted right after lstat, so the root counts too: 511 children pass, while 512 make the
    // 513th entry fail.
    if (++entries_ > kMaxEntries) return Fail("技能目录超过 512 个文件/目录");
    if (S_ISLNK(st.st_mode)) return Fail("技能目录不能包含符号链接");
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> names = TRY(readDirNames(path));
      // The first error anywhere below stops the walk and is returned unchanged.
      for (const std::string& name : names) TRY(Visit(path + "/" + name));
      return core::Ok();
    }
    // Any other name is skipped whatever its type; a directory named "SKILL.md" takes the branch
    // above and is walked instead.
    if (baseName(path) != "SKILL.md") return core::Ok();
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileBytes) {
      return Fail("SKILL.md 必须为不超过 64 KiB 的普通文件");
    }
    std::string data = TRY(readFile(path));
    Result<Definition> def = Parse(data);
    // dirName then baseName gives the name of the directory holding the file, e.g. "broken" for
    // ".../broken/SKILL.md".
    if (!def) return Fail(core::Wrap("技能 " + baseName(dirName(path)), def.error()));
    if (!ids_.insert(def->ID).second) return Fail("重复技能 ID: " + def->ID);
    skills_.push_back(std::move(*def));
    // Checked after the push, so the 65th skill is the one that fails.
    if (skills_.size() > static_cast<size_t>(kMaxSkills)) return Fail("最多加载 64 个技能");
    return core::Ok();
  }

  // Leaves the walker's list moved from; call it once, after Visit succeeds.
  std::vector<Definition> Take() { return std::move(skills_); }

 private:
  int entries_ = 0;
  std::set<std::string> ids_;
  std::vector<Definition> skills_;
};

}  // namespace

Result<Definition> Parse(std::string_view file) {
  // CRLF is folded first, so every later search sees only "\n".
  std::string text = core::ReplaceAll(file, "\r\n", "\n");
  if (!text.starts_with("---\n")) return Fail("缺少 YAML frontmatter");
  // Searching from index 3 lets the "\n" that ends the opening line start the closing marker, so
  // an empty front matter is found; the closing "---" needs a line end after it.
  size_t close = text.find("\n---\n", 3);
  if (close == std::string::npos) return Fail("frontmatter 未闭合");
  // The slice runs from just after the opening line through the newline before the closing one;
  // the body starts after the five characters of "\n---\n".
  std::optional<frontMatter> fm = readFrontMatter(text.substr(4, close - 4 + 1));
  if (!fm) return Fail("frontmatter 无效");

  Definition def;
  def.ID = fm->name;
  std::string title(core::TrimSpace(fm->title));
  // Name falls back to the ID when the title is blank after trimming.
  def.Name = title.empty() ? def.ID : title;
  def.Description = std::string(core::TrimSpace(fm->description));
  def.Instructions = std::string(core::TrimSpace(std::string_view(text).substr(close + 5)));
  def.Tools = std::move(fm->tools);
  def.Dependencies = std::move(fm->dependencies);
  // The target is compared as written, so "Document" is refused below.
  def.Target = fm->target.empty() ? "assistant" : fm->target;

  // The description limit is in bytes, measured after trimming.
  if (!core::Regex::FullMatch(def.ID, skillIDPattern()) || def.Description.empty() ||
      def.Description.size() > kMaxDescriptionBytes || def.Instructions.empty()) {
    return Fail("技能 name、description 或正文无效");
  }
  if (def.Target != "assistant" && def.Target != "document") {
    return Fail("target 只支持 assistant/document");
  }
  if (def.Target == "document" && (!def.Tools.empty() || !def.Dependencies.empty())) {
    return Fail("文档技能仅提供规则，沿用文档 Agent 的受限工具");
  }
  return def;
}

Result<std::vector<Definition>> Load(std::string_view directory, std::string_view config_path) {
  // A blank setting gives no skills without touching the file system; otherwise the first error
  // from the walk discards everything collected.
  if (core::TrimSpace(directory).empty()) return std::vector<Definition>{};
  std::string root = config::detail::resolveConfigPath(config_path, directory);
  walker w;
  TRY(w.Visit(root));
  return w.Take();
}

}  // namespace navoq::agentskills
