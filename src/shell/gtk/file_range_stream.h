#pragma once
// A GIO input stream over one byte range of an open file: it reads from `first` on and ends after
// `length` bytes (or earlier, at the file's end), however long the file is. WebKit reads the body
// of a custom-scheme response to the end of its stream, so a partial answer needs a stream that
// ends where the range does. Reads use pread on the descriptor, which the stream owns and closes.
#include <gio/gio.h>

#include <cstdint>

#include "common/unique_fd.h"

namespace marrowby_lib::shell::gtk {

// A new reference; never null.
GInputStream* file_range_stream_new(marrowby_lib::common::UniqueFd fd, uint64_t first,
                                    uint64_t length);

}  // namespace marrowby_lib::shell::gtk
