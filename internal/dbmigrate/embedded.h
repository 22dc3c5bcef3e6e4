// The migration files built into the program (generated at build time).
#pragma once

#include <string_view>
#include <vector>

namespace navoq::dbmigrate::detail {

struct EmbeddedFile {
  std::string_view name;  // file name, e.g. "202610080001_init.sql"
  std::string_view sql;
};

// In ascending order of file name.
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace navoq::dbmigrate::detail
