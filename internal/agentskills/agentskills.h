// Skill files: user-written extensions of the assistant and the document agent.
//
// A skill is a directory holding "SKILL.md": a YAML front matter, then Markdown instructions.
//
//   ---
//   name: meeting-notes
//   description: Turns a transcript into minutes
//   metadata:
//     navoq:
//       title: 会议纪要
//       target: document
//   ---
//   Keep every decision and owner.
//
// The files are read again on every Load; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace navoq::agentskills {

struct Definition {
  std::string ID;            // "name" of the front matter, as written
  std::string Name;          // the metadata's title, else the ID
  std::string Description;   // trimmed
  std::string Instructions;  // the Markdown after the front matter, trimmed
  std::vector<std::string> Tools;
  std::vector<std::string> Dependencies;
  std::string Target;  // "assistant" or "document"
};

// Limits of a skills directory.
inline constexpr int kMaxEntries = 512;  // the directory itself included
inline constexpr int kMaxSkills = 64;
inline constexpr size_t kMaxFileBytes = 64 * 1024;
inline constexpr size_t kMaxDescriptionBytes = 2000;

// Every skill of `directory`, in walk order (depth first, the entries of each directory in
// lexical order). An empty `directory` gives no skills; a relative one is taken relative to the
// directory of `config_path`. Any error makes the whole list unusable:
//   the error of reading an entry (the directory itself missing included);
//   "技能目录超过 512 个文件/目录"; "技能目录不能包含符号链接";
//   "SKILL.md 必须为不超过 64 KiB 的普通文件"; "技能 <dir>: <parse error>" with the name of the
//   directory holding the file; "重复技能 ID: <id>"; "最多加载 64 个技能".
// Only regular files named exactly "SKILL.md" are read; everything else is passed over.
[[nodiscard]] core::Result<std::vector<Definition>> Load(std::string_view directory,
                                                         std::string_view config_path);

// One "SKILL.md". Errors: "缺少 YAML frontmatter"; "frontmatter 未闭合"; "frontmatter 无效";
// "技能 name、description 或正文无效"; "target 只支持 assistant/document";
// "文档技能仅提供规则，沿用文档 Agent 的受限工具".
[[nodiscard]] core::Result<Definition> Parse(std::string_view file);

}  // namespace navoq::agentskills
