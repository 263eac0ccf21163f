# mb_add_layering_test(NAME name [PREFIX prefix] [HEADER_ROOTS dirs...]
#                      PROBES "module|header|compiles-or-refused"...)
#
# Shows a layering at work: each probe is a one-line source that includes `header` and is compiled
# with the usage requirements of the library <prefix><module> alone (prefix "marrowby_" unless
# given; an empty PREFIX takes the module as the full library name). The test builds every probe on
# its own (cmake/check_layering.cmake): a probe marked "compiles" must build, and one marked
# "refused" must fail because the header is not found, while the header itself exists below one of
# HEADER_ROOTS (the modules' folder src/ unless given). The probes are left out of the default build.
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
  set(table "")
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
    string(APPEND table "${target}|${arg_PREFIX}${module}|${header}|${expect}\n")
  endforeach()
  file(WRITE "${dir}/${arg_NAME}.txt" "${table}")
  list(JOIN arg_HEADER_ROOTS "\n" roots)
  file(WRITE "${dir}/${arg_NAME}.roots" "${roots}\n")
  add_test(NAME ${arg_NAME}
           COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -DROOTS=${dir}/${arg_NAME}.roots
                   -DPROBES=${dir}/${arg_NAME}.txt -P "${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake")
  set_tests_properties(${arg_NAME} PROPERTIES LABELS ${arg_NAME} COST 50)
endfunction()
