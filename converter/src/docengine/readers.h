// The format readers of the general engine, one per package family.
#pragma once

#include <string_view>

#include "converter/src/docengine/engine.h"
#include "converter/src/docengine/package.h"

namespace navoq::converter::docengine {

[[nodiscard]] Result<Document> ReadDocx(const Package& pkg);
[[nodiscard]] Result<Document> ReadPptx(const Package& pkg);
[[nodiscard]] Result<Document> ReadXlsx(const Package& pkg);
[[nodiscard]] Result<Document> ReadOdf(const Package& pkg, DocKind kind);
[[nodiscard]] Result<Document> ReadEpub(const Package& pkg);
[[nodiscard]] Result<Document> ReadRtf(std::string_view data);
[[nodiscard]] Result<Document> ReadCsv(std::string_view data);
// Binary Word documents and PowerPoint presentations, stored in OLE compound files.
[[nodiscard]] Result<Document> ReadDoc(std::string_view data);
[[nodiscard]] Result<Document> ReadPpt(std::string_view data);

// Shared by the spreadsheet readers: a table larger than this many cells cannot fit the Markdown
// limit (every cell takes at least two bytes), so it is refused before it is built.
inline constexpr size_t kMaxTableCells = 1u << 20;

// Whether an attribute value of an Office boolean property means "on" (absent value is on).
bool OnOff(std::string_view v);

}  // namespace navoq::converter::docengine
