# whisper.cpp: a system install when there is one, else the source that scripts/fetch-whisper put into
# third_party/whisper.cpp, built here as a static subproject with the CPU back end. Defines the target
# `whisper` (and MARROWBY_WHISPER_SOURCE_BUILD when built here).
find_package(whisper CONFIG QUIET)
if(whisper_FOUND)
  message(STATUS "whisper.cpp: system install")
elseif(EXISTS "${CMAKE_SOURCE_DIR}/third_party/whisper.cpp/CMakeLists.txt")
  message(STATUS "whisper.cpp: building from third_party/whisper.cpp")
  set(MARROWBY_WHISPER_SOURCE_BUILD ON)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "" FORCE)  # whisper-cli, for the comparison benchmark
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  # Third-party code: none of our warning or sanitizer flags.
  set(_mb_saved_options "")
  get_directory_property(_mb_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory("${CMAKE_SOURCE_DIR}/third_party/whisper.cpp" "${CMAKE_BINARY_DIR}/whisper.cpp"
                   EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_mb_saved_options}")
  # Always optimised, also in the Debug/sanitizer build: decoding at -O0 would dominate the test time.
  foreach(t whisper ggml ggml-base ggml-cpu)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -O2)
    endif()
  endforeach()
else()
  message(STATUS "whisper.cpp: not found (run scripts/fetch-whisper); on-device transcription is off")
endif()
