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
# and the icon files against their drawing and the window's embedded icon.
add_test(NAME marrowby_desktop_entry
  COMMAND "${PROJECT_SOURCE_DIR}/desktop/tests/desktop_entry_test.sh" "${PROJECT_SOURCE_DIR}"
          "${CMAKE_BINARY_DIR}")
set_tests_properties(marrowby_desktop_entry PROPERTIES LABELS marrowby_desktop TIMEOUT 300 COST 10)
# The sizes desktops draw application icons at; the drawing itself is the scalable icon.
set(MARROWBY_ICON_SIZES 16 22 24 32 48 64 128 256)
string(REPLACE ";" "," mb_icon_sizes "${MARROWBY_ICON_SIZES}")
if(TARGET marrowby_page)
  mb_add_tests(marrowby_desktop_tests "${PROJECT_SOURCE_DIR}/desktop/tests" NO_SANITIZER marrowby_page
    PkgConfig::GTK3)
  target_compile_definitions(marrowby_desktop_tests PRIVATE
    MARROWBY_ICON_DIR="${PROJECT_SOURCE_DIR}/desktop/icons" MARROWBY_ICON_SIZES=${mb_icon_sizes})
endif()
# Writes the icon files from the drawing (built only when asked for).
if(TARGET PkgConfig::GTK3)
  add_executable(marrowby_render_icons EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/desktop/tools/render_icons.cpp")
  target_link_libraries(marrowby_render_icons PRIVATE PkgConfig::GTK3)
  target_compile_definitions(marrowby_render_icons PRIVATE MARROWBY_ICON_SIZES=${mb_icon_sizes})
endif()
