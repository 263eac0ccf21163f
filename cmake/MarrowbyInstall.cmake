# `cmake --install build/release [--prefix ~/.local]`: the desktop program, the assistant server
# and the PDF text reader side by side in the prefix's bin folder (the assistant entry names marrowby-mcp beside the running
# program), then the desktop launcher for the installed program, written by scripts/install-desktop
# into the prefix's share folder and registered for "marrowby" links. With DESTDIR set (packaging)
# the launcher is staged below it and nothing is registered.
include(GNUInstallDirs)

if(TARGET marrowby AND TARGET marrowby-mcp AND TARGET marrowby-pdf-text)
  install(TARGETS marrowby marrowby-mcp marrowby-pdf-text RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  # Evaluated at install time, so that --prefix and DESTDIR given then are the ones used.
  install(CODE "
    set(_mb_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(_mb_args --data-dir \"\${_mb_prefix}/${CMAKE_INSTALL_DATADIR}\")
    if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
      list(APPEND _mb_args --dest-dir \"\$ENV{DESTDIR}\")
    endif()
    execute_process(
      COMMAND \"${PROJECT_SOURCE_DIR}/scripts/install-desktop\" \${_mb_args}
              \"\${_mb_prefix}/${CMAKE_INSTALL_BINDIR}/marrowby\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")
endif()

# The launcher's tests: the scripts in a temporary HOME (and this install into a temporary prefix),
# and the icon file against the window's embedded icon.
add_test(NAME marrowby_desktop_entry
  COMMAND "${PROJECT_SOURCE_DIR}/desktop/tests/desktop_entry_test.sh" "${PROJECT_SOURCE_DIR}"
          "${CMAKE_BINARY_DIR}")
set_tests_properties(marrowby_desktop_entry PROPERTIES LABELS marrowby_desktop TIMEOUT 300 COST 10)
if(TARGET marrowby_page)
  mb_add_tests(marrowby_desktop_tests "${PROJECT_SOURCE_DIR}/desktop/tests" NO_SANITIZER marrowby_page
    PkgConfig::GTK3)
  target_compile_definitions(marrowby_desktop_tests PRIVATE
    MARROWBY_LAUNCHER_ICON="${PROJECT_SOURCE_DIR}/desktop/icons/32x32/com.marrowby.app.png")
endif()
