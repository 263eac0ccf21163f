// The engine's I/O error: a kind, a message and the operating-system error number when there is
// one.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kestrow_common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

// The kind's name as the debug form writes it ("NotFound", "UnexpectedEof", ...).
const char* io_error_kind_name(IoErrorKind kind);
// The kind's description, used as the message of an error made from a kind alone ("unexpected end
// of file").
const char* io_error_kind_description(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::optional<int> os_code;

  // An error from a kind and a message of our own.
  static IoError make(IoErrorKind kind, std::string message);
  // An error from errno: the kind follows the error number, the message is "strerror (os error N)".
  static IoError from_errno(int err);

  // Display text: the message ("No such file or directory (os error 2)", "failed to fill whole
  // buffer").
  std::string to_string() const;
  // Debug form: Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: InvalidData, error: "..." }.
  std::string debug_string() const;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

IoErrorKind io_error_kind_from_errno(int err);

}  // namespace kestrow_common
