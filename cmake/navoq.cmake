# Shared build settings: one INTERFACE target carries the language standard, warnings and include
# root; every library and program links it. No global flags.
add_library(navoq_options INTERFACE)
target_compile_features(navoq_options INTERFACE cxx_std_23)
target_compile_options(navoq_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
# GCC 12's optimiser reports out-of-bounds copies inside libstdc++'s own std::string code that
# cannot happen (known false positives of that release, fixed in GCC 13); they would bury real
# warnings in optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(navoq_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow -Wno-array-bounds -Wno-restrict>)
endif()
target_include_directories(navoq_options INTERFACE ${PROJECT_SOURCE_DIR})
# The checkout's absolute path, for tests and benchmarks that reach files of the repository (the
# embedded runtime, fixtures). Kept off the programs' own sources so that their compiles do not
# depend on where the checkout lies and the compiler cache serves every clone.
add_library(navoq_source_dir INTERFACE)
target_compile_definitions(navoq_source_dir INTERFACE NAVOQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(NAVOQ_TSAN)
  target_compile_options(navoq_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(navoq_options INTERFACE -fsanitize=thread)
endif()
if(NAVOQ_SANITIZE)
  target_compile_options(navoq_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(navoq_options INTERFACE -fsanitize=address,undefined)
endif()

set(CMAKE_CXX_EXTENSIONS OFF)

# navoq_package(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per package: target navoq_<name>.
function(navoq_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(navoq_${name} STATIC ${P_SOURCES})
  target_link_libraries(navoq_${name} PUBLIC navoq_options ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# navoq_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest program per package, registered with CTest as one test per program so that a
# program's shared fixtures (one PostgreSQL cluster) are started once.
function(navoq_test name)
  if(NOT NAVOQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE navoq_options navoq_source_dir ${T_DEPS} GTest::gtest
                        GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
