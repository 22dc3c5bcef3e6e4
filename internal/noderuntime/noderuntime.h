// Finding the Node.js runtime that runs the agent script and the PDF renderer.
//
// The desktop package ships its own Node.js beside the server executable; a developer checkout
// keeps it under apps/desktop/build of the repository, found by walking up from the working
// directory. The machine's PATH is never consulted: the children run with an empty environment
// and must get the runtime the package was tested with.
#pragma once

#include <optional>
#include <string>

#include "internal/core/error.h"

namespace navoq::noderuntime {

// The path of the Node.js executable:
//   1. "node" in the directory of the running server executable, when it is a regular file
//      (a link to one counts);
//   2. else, from the working directory up to the root, the first <dir>/apps/desktop/build/node
//      that is a regular file;
//   3. else "未找到随包 Node.js 运行时，请运行 bun apps/desktop/scripts/node-runtime".
// A failure to read the working directory is returned as it is.
[[nodiscard]] core::Result<std::string> Resolve();

// The absolute path of the running executable, or empty when the system cannot tell.
std::optional<std::string> ExecutablePath();

// True when `path` names a regular file (following links).
bool IsRegularFile(const std::string& path);

// The working directory ("getwd: <reason>" when it cannot be read).
[[nodiscard]] core::Result<std::string> WorkingDirectory();

// The directory part of a slash-separated absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string ParentDir(const std::string& path);

}  // namespace navoq::noderuntime
