# Builds the engine fuzz target when clang 16 is installed, and runs it for a short while as a
# test over the committed seed corpus.
find_program(NAVOQ_FUZZ_CXX NAMES clang++-16)
if(NAVOQ_FUZZ_CXX AND NAVOQ_BUILD_TESTS)
  include(ExternalProject)
  get_filename_component(_navoq_root "${CMAKE_CURRENT_SOURCE_DIR}/../.." ABSOLUTE)
  # The readers of the engine sit on the container readers.
  set(_navoq_fuzz_sources ${NAVOQ_CONVERTER_ENGINE_SOURCES} container/compound_file.cpp
                          container/xml.cpp container/zip_package.cpp)
  string(REPLACE ";" "|" _navoq_engine "${_navoq_fuzz_sources}")
  set(_fuzz_dir ${CMAKE_BINARY_DIR}/convert-fuzz)
  ExternalProject_Add(convert_engine_fuzz_build
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz
    BINARY_DIR ${_fuzz_dir}
    LIST_SEPARATOR |
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${NAVOQ_FUZZ_CXX} -DCMAKE_BUILD_TYPE=Debug
               -DNAVOQ_ROOT=${_navoq_root} -DNAVOQ_ENGINE_SOURCES=${_navoq_engine}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  # New inputs go to a scratch corpus; the committed seeds are only read.
  add_test(NAME convert_engine_fuzz
    COMMAND sh -c "d=$(mktemp -d) && \"$0\" -max_total_time=60 -timeout=20 -rss_limit_mb=3072 \
-artifact_prefix=\"$d/\" \"$d\" \"$1\"; rc=$?; rm -rf \"$d\"; exit $rc"
            ${_fuzz_dir}/convert_engine_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds)
  set_tests_properties(convert_engine_fuzz PROPERTIES TIMEOUT 300 LABELS fuzz)
endif()
