// Errors of the directory layer; each converts into the KestrowError variant of the same name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kestrow/files/version.h"
#include "kestrow_common/io_error.h"

namespace kestrow {

using IoErrorPtr = std::shared_ptr<const kestrow_common::IoError>;
// Takes the error by value and hands back shared, read-only ownership, so copies of the error
// classes below can point at one IoError.
IoErrorPtr share_io_error(kestrow_common::IoError error);

// Why stored data cannot be read by this build.
class Incompatibility {
 public:
  struct FormatVersionMismatch {
    Version library_version;
    Version index_version;
  };
  struct DocStoreCompressionMismatch {
    std::string library_compressor;
    std::string index_compressor;
  };

  // Both parameters have the same type, so swapped arguments would still compile: the library's
  // version comes first, the index's second.
  static Incompatibility format_version_mismatch(Version library, Version index) {
    return Incompatibility(FormatVersionMismatch{library, index});
  }
  static Incompatibility doc_store_compression_mismatch(std::string library, std::string index) {
    return Incompatibility(DocStoreCompressionMismatch{std::move(library), std::move(index)});
  }

  const std::variant<FormatVersionMismatch, DocStoreCompressionMismatch>& value() const {
    return value_;
  }
  // The two-sentence message; also the debug text.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

 private:
  // Private, so a new value has to come from one of the two factories above, which fix the
  // alternative it holds.
  explicit Incompatibility(std::variant<FormatVersionMismatch, DocStoreCompressionMismatch> v)
      : value_(std::move(v)) {}
  std::variant<FormatVersionMismatch, DocStoreCompressionMismatch> value_;
};

namespace files::directory {

using Path = std::filesystem::path;

// Holds exactly one alternative at a time. Test with is<T>() before calling std::get on value(),
// which throws std::bad_variant_access for the wrong alternative.
class OpenDirectoryError {
 public:
  struct DoesNotExist {
    Path path;
  };
  struct NotADirectory {
    Path path;
  };
  struct FailedToCreateTempDir {
    IoErrorPtr io_error;
  };
  // Inside this class the plain name IoError means this struct, so the underlying error type has
  // to be written kestrow_common::IoError.
  struct IoError {
    IoErrorPtr io_error;
    Path directory_path;
  };
  using Value = std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError>;

  // Converts implicitly from Value only. A bare alternative would need two user-defined
  // conversions, so it has to be wrapped explicitly, as in OpenDirectoryError(DoesNotExist{path}).
  OpenDirectoryError(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  // T must be one of the alternatives of Value; another type fails to compile instead of returning
  // false.
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string debug_string() const;

 private:
  Value value_;
};

class OpenReadError {
 public:
  struct FileDoesNotExist {
    Path path;
  };
  struct IoError {
    IoErrorPtr io_error;
    Path filepath;
  };
  // Carries no path, unlike the other two alternatives, so a caller that wants to report the file
  // must add it.
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  using Value = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;

  OpenReadError(Value v) : value_(std::move(v)) {}
  // Does not look at the kind of error: even a "not found" error becomes IoError here, with
  // is<FileDoesNotExist>() false. A caller that needs that distinction must make it before
  // wrapping.
  static OpenReadError wrap_io(kestrow_common::IoError e, Path path) {
    return OpenReadError(IoError{share_io_error(std::move(e)), std::move(path)});
  }
  const Value& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string debug_string() const;

 private:
  Value value_;
};

class OpenWriteError {
 public:
  struct FileAlreadyExists {
    Path path;
  };
  struct IoError {
    IoErrorPtr io_error;
    Path filepath;
  };
  using Value = std::variant<FileAlreadyExists, IoError>;

  OpenWriteError(Value v) : value_(std::move(v)) {}
  // As with reads, the result is IoError whatever the cause, so an existing file has to be
  // recognised before this call to be reported as FileAlreadyExists.
  static OpenWriteError wrap_io(kestrow_common::IoError e, Path path) {
    return OpenWriteError(IoError{share_io_error(std::move(e)), std::move(path)});
  }
  const Value& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string debug_string() const;

 private:
  Value value_;
};

// Has no wrap_io, so an I/O failure is built by hand from share_io_error and the path.
class DeleteError {
 public:
  struct FileDoesNotExist {
    Path path;
  };
  struct IoError {
    IoErrorPtr io_error;
    Path filepath;
  };
  using Value = std::variant<FileDoesNotExist, IoError>;

  DeleteError(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string debug_string() const;

 private:
  Value value_;
};

class LockError {
 public:
  // An empty tag: the alternative itself is the whole message, which keeps a held lock
  // distinguishable from a failure of the locking itself.
  struct LockBusy {};
  struct IoError {
    IoErrorPtr io_error;
  };
  using Value = std::variant<LockBusy, IoError>;

  LockError(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string debug_string() const;

 private:
  Value value_;
};

}  // namespace files::directory
}  // namespace kestrow
