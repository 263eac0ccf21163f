# mb_add_layering_test(NAME name [PREFIX prefix] [HEADER_ROOTS dirs...]
#                      PROBES "module|header|compiles-or-refused"...)
#
# Shows a layering at work: each probe is a one-line source that includes `header` and is compiled
# with the usage requirements of the library <prefix><module> alone (prefix "marrowby_" unless
# given; an empty PREFIX takes the module as the full library name). Each probe is a test of its own,
# `name:<library>:<header>`, labelled `name` (cmake/check_layering.cmake): a probe marked "compiles"
# must compile, and one marked "refused" must fail because the header is not found, while the header
# itself exists below one of HEADER_ROOTS (the modules' folder src/ unless given). The probes are
# left out of the default build; a test runs its probe's compiler command from the build's compile
# database (no build tool runs during the tests), so the probes compile side by side.
function(mb_add_layering_test)
  cmake_parse_arguments(arg "" "NAME;PREFIX" "PROBES;HEADER_ROOTS" ${ARGN})
  if(NOT DEFINED arg_PREFIX AND NOT "PREFIX" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(arg_PREFIX marrowby_)
  endif()
  if(NOT arg_HEADER_ROOTS)
    set(arg_HEADER_ROOTS "${MB_SRC}")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/layering_probes")
  file(MAKE_DIRECTORY "${dir}")
  list(JOIN arg_HEADER_ROOTS "\n" roots)
  file(WRITE "${dir}/${arg_NAME}.roots" "${roots}\n")
  set(n 0)
  foreach(probe IN LISTS arg_PROBES)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 module)
    list(GET fields 1 header)
    list(GET fields 2 expect)
    if(NOT expect MATCHES "^(compiles|refused)$")
      message(FATAL_ERROR "layering probe ${probe}: expected 'compiles' or 'refused'")
    endif()
    set(target ${arg_NAME}_${n})
    math(EXPR n "${n} + 1")
    file(CONFIGURE OUTPUT "${dir}/${target}.cpp" CONTENT "#include \"${header}\"\n" @ONLY)
    add_library(${target} OBJECT EXCLUDE_FROM_ALL "${dir}/${target}.cpp")
    target_link_libraries(${target} PRIVATE ${arg_PREFIX}${module})
    set(test "${arg_NAME}:${arg_PREFIX}${module}:${header}")
    add_test(NAME "${test}"
             COMMAND "${CMAKE_COMMAND}" "-DCOMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json"
                     "-DSOURCE=${dir}/${target}.cpp" "-DHEADER=${header}" "-DEXPECT=${expect}"
                     "-DROOTS=${dir}/${arg_NAME}.roots" -P "${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake")
    set_tests_properties("${test}" PROPERTIES LABELS ${arg_NAME})
    if(expect STREQUAL "compiles")
      set_tests_properties("${test}" PROPERTIES COST 10)
    endif()
  endforeach()
endfunction()

# mb_add_folder_cycle_test(LIBRARY [LABEL label]): the test LIBRARY_folders, labelled LABEL
# (kestrow_layering unless given), which fails when the folders of the library in
# ${CMAKE_CURRENT_SOURCE_DIR} (the root of its include/LIBRARY and src, and their subfolders)
# include each other in a cycle (cmake/check_folder_cycles.cmake).
function(mb_add_folder_cycle_test library)
  cmake_parse_arguments(arg "" "LABEL;ROOT" "" ${ARGN})
  if(NOT arg_LABEL)
    set(arg_LABEL kestrow_layering)
  endif()
  if(NOT arg_ROOT)
    set(arg_ROOT "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_test(NAME ${library}_folders
           COMMAND "${CMAKE_COMMAND}" "-DROOT=${arg_ROOT}" "-DPREFIX=${library}"
                   -P "${PROJECT_SOURCE_DIR}/cmake/check_folder_cycles.cmake")
  set_tests_properties(${library}_folders PROPERTIES LABELS ${arg_LABEL})
endfunction()
