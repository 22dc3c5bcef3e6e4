# Writes a C++ source that holds every migration file as a string, so that the program needs no
# files at run time. Called at build time:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.sql|b.sql|...> -P embed_migrations.cmake
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(entries "")
set(bodies "")
set(index 0)
list(SORT INPUTS)
foreach(path IN LISTS INPUTS)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" sql)
  string(FIND "${sql}" ")navoq_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the string delimiter )navoq_sql\"")
  endif()
  string(APPEND bodies "constexpr char kSql${index}[] = R\"navoq_sql(${sql})navoq_sql\";\n")
  string(APPEND entries "    {\"${name}\", kSql${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from the migrations directory at build time; do not edit.
#include \"internal/dbmigrate/embedded.h\"

namespace navoq::dbmigrate::detail {
namespace {
${bodies}}  // namespace

const std::vector<EmbeddedFile>& EmbeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}

}  // namespace navoq::dbmigrate::detail
")
# Rewrite only on change so that an unchanged set of files rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
