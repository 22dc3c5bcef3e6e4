// The record layer of XLSB parts: variable-length record headers and wide strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "converter/src/container/bytes.h"
#include "converter/src/container/failure.h"

namespace navoq::xlsb_compat {

using converter::container::Failure;
using converter::container::Result;
using converter::container::Status;

struct Record {
  std::uint32_t type = 0;
  std::string_view payload;
  std::size_t begin = 0;  // offset of the header in the part
  std::size_t end = 0;    // offset just after the payload
};

// Reads the record that starts at `*pos` and moves `*pos` past it; nullopt at the exact end of
// the data. The type is a base-128 number of 1 or 2 bytes, the size one of 1 to 4 bytes. Fails
// with malformed when a header has too many bytes, is cut off, or the payload runs past the end.
[[nodiscard]] Result<std::optional<Record>> ReadRecord(std::string_view data, std::size_t* pos);

// Appends a record header (type and size in base-128 form) to `out`.
void AppendRecordHeader(std::string& out, std::uint32_t type, std::uint32_t size);

using converter::container::LoadU16;
using converter::container::LoadU32;

// The offset just after a well-formed wide string (4-byte count n, then 2n bytes of UTF-16LE)
// that starts at `offset` of `payload`; malformed when it does not fit or is not well-formed.
[[nodiscard]] Result<std::size_t> WideStringEnd(std::string_view payload, std::size_t offset);
// Decodes a wide string at the start of `bytes` to UTF-8; malformed as above.
[[nodiscard]] Result<std::string> ReadWideString(std::string_view bytes);

}  // namespace navoq::xlsb_compat
