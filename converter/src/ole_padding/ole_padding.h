// Repair and preflight of XLS workbooks and other OLE compound files, run before the workbook
// reader opens them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"

namespace navoq::ole_padding {

using converter::container::Failure;
using converter::container::Result;
using converter::container::Status;

// Checks the header and the sector allocation tables of an XLS file, before the compound-file
// reader sees it, and repairs one writer defect: FAT entries for sectors beyond the end of the
// file that claim to end a chain (they become free). Returns nullopt when the input needs no
// change, else the repaired copy. Fails with resourceLimit above 100 MiB and malformed for a
// damaged header, FAT or DIFAT (container::ReadCompoundLayout, where the length must be whole
// sectors and a DIFAT chain must end exactly; the mini stream fields are not looked at), or a
// FAT entry past the end of the file that holds a sector number.
[[nodiscard]] Result<std::optional<std::string>> OlePadding(std::string_view data);

// For format "xls", or any data that starts with the compound-file signature: opens the compound
// file (malformed when it cannot), refuses password protection (encrypted), finds the workbook
// stream ("/Workbook", "/Book", "/WORKBOOK", "/BOOK"; missingPart when none) and walks the record
// structure of the workbook globals and of every sheet substream (malformed, encrypted for a
// FILEPASS record, resourceLimit for more than 100 sheets). Other data passes at once. A compound
// file given as another format than xls fails with malformed unless it is encrypted.
[[nodiscard]] Status PreflightOle(std::string_view data, std::string_view format);

// The names under which a workbook stream is looked up, in this order.
inline constexpr std::string_view kWorkbookStreamNames[] = {"/Workbook", "/Book", "/WORKBOOK",
                                                            "/BOOK"};

}  // namespace navoq::ole_padding
