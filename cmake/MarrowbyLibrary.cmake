# mb_add_library(NAME [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# A library folder holds include/<name>/ (public headers), src/ (sources and private headers) and tests/
# (GoogleTest files, one test program per library). Sources are globbed, so adding a file needs no edit here.
function(mb_add_library name)
  cmake_parse_arguments(arg "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
    mb_compile_in_batches(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
  mb_add_tests(${name}_tests "${CMAKE_CURRENT_SOURCE_DIR}/tests" ${name} ${arg_TEST_DEPS})
endfunction()

# How libraries and benchmarks are compiled. A library's files are compiled in batches (a unity
# build: one compiler run per MARROWBY_UNITY_BATCH files, sharing the parse of the headers they have
# in common), and the standard library, fmt and nlohmann/json are parsed once per build into a
# precompiled header that every library reuses (and one with Google Benchmark for the benchmarks).
# MARROWBY_UNITY=OFF compiles every file of the build on its own (test programs too), which names
# the file when a file-local name of one file clashes with one of another in the same batch: give
# it a name of its own, or keep the two files in different batches (mb_batch_apart).
option(MARROWBY_UNITY "Compile the libraries', benchmarks' and test programs' files in batches" ON)
set(MARROWBY_UNITY_BATCH 32 CACHE STRING "Library files compiled together in one batch")
option(MARROWBY_PCH "Precompile the headers the libraries and benchmarks share" ON)

# The headers of the shared precompiled headers: those most of the build's files include.
set(mb_common_pch_headers
  <algorithm> <array> <atomic> <cerrno> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <expected> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <type_traits> <utility> <variant> <vector> <fmt/format.h>
  <nlohmann/json.hpp>)

# -pthread for every file that uses a shared precompiled header: some libraries bring it and some
# don't, and a precompiled header is only used where _REENTRANT stands as it did when it was built.
set(mb_pch_options -pthread)

# mb_library_pch: the libraries' precompiled header, built in a static library of its own so that it
# is built with a library's flags (position-independent code as a library's, not a program's).
function(mb_add_library_pch)
  if(TARGET mb_library_pch)
    return()
  endif()
  add_library(mb_library_pch STATIC EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp")
  target_link_libraries(mb_library_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                        Threads::Threads)
  target_compile_options(mb_library_pch PRIVATE ${mb_pch_options})
  target_precompile_headers(mb_library_pch PRIVATE ${mb_common_pch_headers})
endfunction()

# mb_reuse_pch(TARGET HOST): TARGET's files compiled with HOST's precompiled header, and with what
# the header needs (fmt's definitions), also where TARGET itself needs none of it.
function(mb_reuse_pch target host)
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(${target} PRIVATE ${mb_pch_options})
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# mb_compile_in_batches(TARGET): a library compiled in batches, with the shared precompiled header.
function(mb_compile_in_batches target)
  if(MARROWBY_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${MARROWBY_UNITY_BATCH})
    # A batch includes each source file, so GCC takes a file's own types for a header's and warns
    # when a class it defines holds a file-local type: true of a single file, not a fault.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(MARROWBY_PCH)
    mb_add_library_pch()
    mb_reuse_pch(${target} mb_library_pch)
  endif()
endfunction()

# mb_batch_apart(TARGET files...): the files given (paths relative to the current source folder)
# each land in a batch of their own among the target's batches, the other files spread over the same
# batches: for files that each define one file-local name (a logging target, say) that cannot stand
# twice in one compiler run. Called where the target is declared.
function(mb_batch_apart target)
  if(NOT MARROWBY_UNITY)
    return()
  endif()
  set(apart "")
  foreach(f IN LISTS ARGN)
    get_filename_component(f "${f}" ABSOLUTE)
    list(APPEND apart "${f}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources n)
  list(LENGTH apart k)
  math(EXPR groups "(${n} + ${MARROWBY_UNITY_BATCH} - 1) / ${MARROWBY_UNITY_BATCH}")
  if(groups LESS k)
    set(groups ${k})
  endif()
  set(i 0)
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE)
    list(FIND apart "${path}" at)
    if(at GREATER_EQUAL 0)
      set(group ${at})
    else()
      # Round robin, starting after the groups that hold a file kept apart.
      math(EXPR group "(${k} + ${i}) % ${groups}")
      math(EXPR i "${i} + 1")
    endif()
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# mb_bench_program(TARGET): a benchmark program, left out of the default build unless
# MARROWBY_BENCH_IN_ALL, and built by the target `benchmarks` in any case.
function(mb_bench_program target)
  if(NOT MARROWBY_BENCH_IN_ALL)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${target})
endfunction()

# mb_add_benchmark(TARGET SOURCE libs...): a benchmark program, with the benchmarks' shared
# precompiled header.
function(mb_add_benchmark target source)
  add_executable(${target} "${source}")
  mb_bench_program(${target})
  target_link_libraries(${target} PRIVATE benchmark::benchmark benchmark::benchmark_main ${ARGN})
  if(MARROWBY_PCH)
    if(NOT TARGET mb_bench_pch)
      add_executable(mb_bench_pch EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/bench_pch.cpp")
      target_link_libraries(mb_bench_pch PRIVATE benchmark::benchmark benchmark::benchmark_main
                            fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
      target_compile_options(mb_bench_pch PRIVATE ${mb_pch_options})
      target_precompile_headers(mb_bench_pch PRIVATE ${mb_common_pch_headers}
                                <benchmark/benchmark.h>)
    endif()
    mb_reuse_pch(${target} mb_bench_pch)
  endif()
endfunction()

# How test programs are compiled. Compiling is nearly all of the test command's time, so a test
# program's files are compiled in batches (a unity build: one compiler run per MARROWBY_TEST_UNITY_BATCH
# files, sharing the parse of the headers they have in common), and the headers every test includes
# (GoogleTest, nlohmann/json, the standard library) are parsed once per build into a precompiled header
# that every test program reuses. Test code is compiled without optimisation in both presets, where
# it costs a sixth less than at -O1 in the optimised preset and about half as much in the sanitizer
# preset, and is still instrumented whole there: the code under test keeps its own flags.
# MARROWBY_TEST_UNITY=OFF compiles each file on its own, which names the file when a helper of one
# test file clashes with a helper of another in the same batch (give it a name of its own, or put it
# in a named namespace); so does MARROWBY_UNITY=OFF.
option(MARROWBY_TEST_UNITY "Compile the test programs' files in batches" ON)
set(MARROWBY_TEST_UNITY_BATCH 32 CACHE STRING "Test files compiled together in one batch")
option(MARROWBY_TEST_PCH "Precompile the headers the test programs share" ON)

# -pthread for all of them: some libraries bring it and some don't, and a precompiled header is only
# used where _REENTRANT stands as it did when the header was built.
set(mb_test_options -O0 -pthread)

# mb_test_pch: the precompiled header, built once in a program of its own so that the flags it is
# built with are those of a test program.
function(mb_add_test_pch)
  if(TARGET mb_test_pch OR NOT MARROWBY_TEST_PCH)
    return()
  endif()
  add_executable(mb_test_pch EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(mb_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(mb_test_pch PRIVATE ${mb_test_options})
  target_precompile_headers(mb_test_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <numeric> <optional> <random>
    <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility>
    <variant> <vector> <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
endfunction()

# mb_add_test_suites(TEST_TARGET): the program's tests, one CTest test per test suite (a process per
# suite, run with a filter selecting it), listed after each link by cmake/list_test_suites.cmake. A
# test program's start costs little in the optimised preset but about a quarter of a second with
# the sanitizers, which is most of what a short test takes there; a suite holds three tests on
# average. MARROWBY_TEST_PER_SUITE=OFF lists every test on its own (GoogleTest's discovery).
option(MARROWBY_TEST_PER_SUITE "One CTest test per GoogleTest suite (OFF: one per test)" ON)
function(mb_add_test_suites target)
  if(NOT MARROWBY_TEST_PER_SUITE)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${target})
    return()
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" "-DLABEL=${target}"
            "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" "-DOUT=${list_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/list_test_suites.cmake"
    BYPRODUCTS "${list_file}" VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# mb_add_tests(TEST_TARGET DIR [NO_SANITIZER] libs...): one GoogleTest program from every .cpp below
# DIR (a list of folders: below each, each one an include root, MB_TEST_DIR the first); its tests
# carry the program's name as their label, and MB_TEST_DIR names DIR as an absolute
# path, for tests that read fixture files beside them (__FILE__ may be relative, as under ccache). Every program is covered by the sanitizer
# run of scripts/test unless NO_SANITIZER is given (programs linking GTK, whose process-lifetime
# allocations the leak checker would report).
function(mb_add_tests target dir)
  cmake_parse_arguments(arg "NO_SANITIZER" "" "" ${ARGN})
  set(globs "")
  foreach(folder IN LISTS dir)
    list(APPEND globs "${folder}/*.cpp")
  endforeach()
  list(GET dir 0 first_dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${globs})
  if(tests)
    add_executable(${target} ${tests})
    target_include_directories(${target} PRIVATE ${dir})
    target_compile_definitions(${target} PRIVATE MB_TEST_DIR="${first_dir}")
    target_compile_options(${target} PRIVATE ${mb_test_options})
    target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
                          GTest::gtest_main Threads::Threads)
    # A program starts once per suite it holds: linked at a fixed address, it has no relocations to
    # apply at each start (a sanitized test program had over two million, a quarter of a second).
    target_link_options(${target} PRIVATE -no-pie)
    if(MARROWBY_UNITY AND MARROWBY_TEST_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${MARROWBY_TEST_UNITY_BATCH})
    endif()
    if(MARROWBY_TEST_PCH)
      mb_add_test_pch()
      target_precompile_headers(${target} REUSE_FROM mb_test_pch)
    endif()
    mb_add_test_suites(${target})
    if(NOT arg_NO_SANITIZER)
      set_property(GLOBAL APPEND PROPERTY MB_SANITIZED_TESTS ${target})
    endif()
  endif()
endfunction()

# What the sanitizer run covers: the target `sanitized_tests` builds every covered test program, and
# the file sanitized_tests.labels in the build folder holds the ctest label expression that selects
# their tests. Called once, after every folder has declared its tests.
function(mb_add_sanitized_tests_target)
  get_property(targets GLOBAL PROPERTY MB_SANITIZED_TESTS)
  add_custom_target(sanitized_tests)
  if(targets)
    add_dependencies(sanitized_tests ${targets})
  endif()
  list(JOIN targets "|" alternatives)
  file(WRITE "${CMAKE_BINARY_DIR}/sanitized_tests.labels" "^(${alternatives})$\n")
endfunction()
