/*
 * Classifies errno values into a small set of error kinds and renders errors as plain or debug
 * text. An error built from errno keeps the raw code beside the system's message, while one built
 * by make has no code. Both text methods look only at whether os_code is set to choose between the
 * operating-system form and the custom form, so the way an error was built decides how it prints.
 */
#include "kestrow_common/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "kestrow_common/debug_fmt.h"

namespace kestrow_common {

// Returns string literals, so callers may keep the pointer and must not free it. A value outside
// the enumerators leaves the switch and falls back to "Other".
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// Has the same fallback as io_error_kind_name, but the words are meant for messages rather than
// for the debug form.
const char* io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

// Several codes may share a kind, so the raw number is needed to tell EACCES from EPERM
// afterwards. InvalidData, UnexpectedEof and WriteZero have no errno here and arise only from
// errors built by hand.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both, and a separate
    // one would be a duplicate case.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::make(IoErrorKind kind, std::string message) {
  return IoError{kind, std::move(message), std::nullopt};
}

IoError IoError::from_errno(int err) {
  return IoError{io_error_kind_from_errno(err), std::strerror(err), err};
}

std::string IoError::to_string() const {
  if (os_code) return fmt::format("{} (os error {})", message, *os_code);
  return message;
}

std::string IoError::debug_string() const {
  if (os_code) {
    // The doubled braces are fmt escapes for literal ones. The message goes through debug_quote so
    // that quotes or line breaks in it cannot blur the fields.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code,
                       io_error_kind_name(kind), debug_quote(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind),
                     debug_quote(message));
}

}  // namespace kestrow_common
