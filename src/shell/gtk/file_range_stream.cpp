/*
 * Serves part of a file as a private GInputStream subclass whose state is a descriptor and two
 * offsets. GIO's generic read and close calls reach range_read and range_close through the slots
 * filled at class set-up. Reads move the position towards the end, and closing or finalizing gives
 * up the descriptor.
 */
#include "shell/gtk/file_range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace marrowby_lib::shell::gtk {
namespace {

struct FileRangeStream {
  GInputStream parent;
  int fd;
  uint64_t position;  // next byte to read
  uint64_t end;       // one past the last byte of the range
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

GType file_range_stream_get_type();

G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

FileRangeStream* self_of(GInputStream* stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, file_range_stream_get_type(), FileRangeStream);
}

gssize range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
  FileRangeStream* self = self_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Cannot wrap while position <= end, which holds because a read adds at most `left`.
  const uint64_t left = self->end - self->position;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
  // Zero tells GIO that the stream has ended.
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(self->fd, buffer, want, static_cast<off_t>(self->position));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, since the calls below may change errno.
      const int err = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
      return -1;
    }
    self->position += static_cast<uint64_t>(got);
    if (got == 0)
      self->end = self->position;  // the file ended early (it was cut): so does the range
    return got;
  }
}

gboolean range_close(GInputStream* stream, GCancellable*, GError**) {
  FileRangeStream* self = self_of(stream);
  if (self->fd >= 0) ::close(self->fd);
  // Keeps range_finalize from closing a descriptor number that may since belong to another file.
  self->fd = -1;
  return TRUE;
}

void range_finalize(GObject* object) {
  FileRangeStream* self =
      G_TYPE_CHECK_INSTANCE_CAST(object, file_range_stream_get_type(), FileRangeStream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_close;
}

void file_range_stream_init(FileRangeStream* self) {
  // Zero would be a valid descriptor, so -1 marks that none is held.
  self->fd = -1;
  self->position = 0;
  self->end = 0;
}

}  // namespace

GInputStream* file_range_stream_new(marrowby_lib::common::UniqueFd fd, uint64_t first,
                                    uint64_t length) {
  auto* self = static_cast<FileRangeStream*>(g_object_new(file_range_stream_get_type(), nullptr));
  self->fd = fd.release();
  self->position = first;
  // With first 100 and length 50, end is 150 and the last byte read is 149; the sum must fit 64
  // bits.
  self->end = first + length;
  return G_INPUT_STREAM(self);
}

}  // namespace marrowby_lib::shell::gtk
