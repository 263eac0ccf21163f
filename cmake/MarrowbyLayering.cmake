# mb_add_layering_test(NAME name PROBES "module|header|compiles-or-refused"...)
#
# Shows the layering of src/ at work: each probe is a one-line source that includes `header` and is
# compiled with the usage requirements of marrowby_<module> alone. The test builds every probe on its
# own (cmake/check_layering.cmake): a probe marked "compiles" must build, and one marked "refused"
# must fail because the header is not found, while the header itself exists in the source tree.
# The probes are left out of the default build.
function(mb_add_layering_test)
  cmake_parse_arguments(arg "" "NAME" "PROBES" ${ARGN})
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
    target_link_libraries(${target} PRIVATE marrowby_${module})
    string(APPEND table "${target}|${module}|${header}|${expect}\n")
  endforeach()
  file(WRITE "${dir}/${arg_NAME}.txt" "${table}")
  add_test(NAME ${arg_NAME}
           COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${MB_SRC}
                   -DPROBES=${dir}/${arg_NAME}.txt -P "${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake")
  set_tests_properties(${arg_NAME} PROPERTIES LABELS ${arg_NAME})
endfunction()
