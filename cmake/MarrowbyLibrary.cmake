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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
  mb_add_tests(${name}_tests "${CMAKE_CURRENT_SOURCE_DIR}/tests" ${name} ${arg_TEST_DEPS})
endfunction()

# mb_add_tests(TEST_TARGET DIR [NO_SANITIZER] libs...): one GoogleTest program from every .cpp below
# DIR; its tests carry the program's name as their label, and MB_TEST_DIR names DIR as an absolute
# path, for tests that read fixture files beside them (__FILE__ may be relative, as under ccache). Every program is covered by the sanitizer
# run of scripts/test unless NO_SANITIZER is given (programs linking GTK, whose process-lifetime
# allocations the leak checker would report).
function(mb_add_tests target dir)
  cmake_parse_arguments(arg "NO_SANITIZER" "" "" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(tests)
    add_executable(${target} ${tests})
    target_include_directories(${target} PRIVATE "${dir}")
    target_compile_definitions(${target} PRIVATE MB_TEST_DIR="${dir}")
    target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
                          GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${target})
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
