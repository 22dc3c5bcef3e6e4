// The static web interface: the fallback handler of the router and the confined file lookup it
// serves from.
#pragma once

#include <string>

#include "internal/httpx/request.h"

namespace navoq::httpx {

// Opens the file of `cleaned` (a cleaned URL path) below `dir` when it exists, is a regular file,
// stays inside `dir` (no "..", no symbolic link leading out) and no element of it begins with
// "."; -1 otherwise (and for "/"). The caller serves from and closes the descriptor: the name is
// never opened a second time, so what was checked is what is served.
int OpenRegularFile(const std::string& dir, const std::string& cleaned);

// The fallback: "/api" paths answer 404 "接口不存在" (common error body); with a static
// directory, GET and HEAD serve its files (one-year cache below "/assets/") or its index.html
// ("no-cache"); everything else answers 404 {"error":"not found"}.
Handler StaticHandler(std::string static_dir);

}  // namespace navoq::httpx
