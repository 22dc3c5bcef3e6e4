# navoq_workbook_fuzz(<name> SEEDS <dir> SOURCES ... [LIBS ...])
# A libFuzzer program over converter sources, built with clang++ beside the g++ build and only
# when that clang++ links fuzzers and compiles std::expected against the installed standard
# library (clang 14 with libstdc++ 12 does not; then no target is made). libstdc++ 12 offers
# std::expected only to compilers that announce C++20 concepts in full; clang 16 implements what it
# needs without announcing it, so the announcement is made for it. The sources are compiled
# directly so that they carry the fuzzer's coverage instrumentation. The committed seeds in <dir>
# are only read; new inputs go to a scratch corpus.
find_program(NAVOQ_WORKBOOK_FUZZ_CXX NAMES clang++-16 clang++)
set(NAVOQ_WORKBOOK_FUZZ_FLAGS -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
if(NAVOQ_WORKBOOK_FUZZ_CXX AND NOT DEFINED NAVOQ_WORKBOOK_FUZZ_OK_16)
  set(probe_dir ${CMAKE_BINARY_DIR}/workbook_fuzz_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
    "#include <cstddef>\n#include <cstdint>\n#include <expected>\n"
    "std::expected<int, int> F(int v) { return v; }\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t n) { return F(0).value_or(int(n)); }\n")
  execute_process(
    COMMAND ${NAVOQ_WORKBOOK_FUZZ_CXX} -std=c++2b ${NAVOQ_WORKBOOK_FUZZ_FLAGS} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
    WORKING_DIRECTORY ${probe_dir}
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(NAVOQ_WORKBOOK_FUZZ_OK_16 ON CACHE INTERNAL "")
  else()
    set(NAVOQ_WORKBOOK_FUZZ_OK_16 OFF CACHE INTERNAL "")
    message(STATUS "converter workbook modules: clang++ cannot build their fuzz programs")
  endif()
endif()

function(navoq_workbook_fuzz name)
  if(NOT NAVOQ_BUILD_TESTS OR NOT NAVOQ_WORKBOOK_FUZZ_OK_16)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  set(bin ${CMAKE_BINARY_DIR}/tests/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests
    COMMAND ${NAVOQ_WORKBOOK_FUZZ_CXX} -std=c++2b -O1 -g -Wall -Wextra -Wpedantic ${NAVOQ_WORKBOOK_FUZZ_FLAGS}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -fno-omit-frame-pointer -I${PROJECT_SOURCE_DIR} ${F_SOURCES}
            ${PROJECT_SOURCE_DIR}/internal/core/text.cpp ${F_LIBS} -o ${bin}
    DEPENDS ${F_SOURCES}
    COMMENT "Building libFuzzer program ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  add_test(NAME ${name}
    COMMAND sh -c [[
corpus=$(mktemp -d) || exit 1
"$0" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$corpus/" "$corpus" "$1"
rc=$?
if [ "$rc" -eq 0 ]; then rm -rf "$corpus"; else echo "$0: failing input kept in $corpus"; fi
exit $rc
]] ${bin} ${F_SEEDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
