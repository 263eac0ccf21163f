// KestrowError: the one error type of the engine's fallible operations, and Result<T>.
//
// One variant per failure kind (`kind()`), each with its fixed display text (`to_string()`) and a
// debug form (`debug_string()`). The I/O error inside is shared by reference counting, so copies of
// an error share it. Directory errors, DataCorruption, Incompatibility, I/O errors and
// AggregationError convert implicitly into the variant of the same meaning.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kestrow/files/directory/error.h"
#include "kestrow_common/byte_count.h"
#include "kestrow_common/io_error.h"

namespace kestrow {

// Stored data found inconsistent. Debug: Data corruption (in file `"p"`): comment.
struct DataCorruption {
  std::optional<std::filesystem::path> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
  }
  static DataCorruption in_file(std::filesystem::path path, std::string comment) {
    return {std::move(path), std::move(comment)};
  }
  std::string debug_string() const;
};

class DateHistogramParseError {
 public:
  enum class Kind { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };
  DateHistogramParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string debug_string() const;  // UnitNotRecognized("x")

 private:
  Kind kind_;
  std::string text_;
};

class AggregationError {
 public:
  struct InternalError {
    std::string text;
  };
  struct InvalidRequest {
    std::string text;
  };
  struct MemoryExceeded {
    kestrow_common::ByteCount limit, current;
  };
  struct BucketLimitExceeded {
    uint32_t limit, current;
  };
  using Value = std::variant<InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded,
                             BucketLimitExceeded>;

  AggregationError(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  std::string to_string() const;
  std::string debug_string() const;

 private:
  Value value_;
};

// The stored-document deserialization error, carried by the DeserializeError variant. The document
// reader fills in the display text and debug form of its own error and may keep the value itself.
struct DeserializeErrorInfo {
  std::string display;
  std::string debug;
  std::any value;
};

class KestrowError {
 public:
  enum class Kind : uint8_t {
    AggregationError = 0,
    OpenDirectoryError = 1,
    OpenReadError = 2,
    OpenWriteError = 3,
    IndexAlreadyExists = 4,
    LockFailure = 5,
    IoError = 6,
    DataCorruption = 7,
    Poisoned = 8,
    FieldNotFound = 9,
    InvalidArgument = 10,
    ErrorInThread = 11,
    IndexBuilderMissingArgument = 12,
    SchemaError = 13,
    SystemError = 14,
    IncompatibleIndex = 15,
    InternalError = 16,
    DeserializeError = 17,
  };

  struct LockFailure {
    files::directory::LockError error;
    std::optional<std::string> explanation;
  };

  // Conversions into the variant of the same meaning.
  KestrowError(AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  KestrowError(files::directory::OpenDirectoryError e)
      : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  KestrowError(files::directory::OpenReadError e)
      : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  KestrowError(files::directory::OpenWriteError e)
      : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  KestrowError(kestrow_common::IoError e)
      : kind_(Kind::IoError), payload_(share_io_error(std::move(e))) {}
  KestrowError(IoErrorPtr e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  KestrowError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  KestrowError(Incompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}

  static KestrowError index_already_exists() {
    return KestrowError(Kind::IndexAlreadyExists, std::monostate{});
  }
  static KestrowError lock_failure(files::directory::LockError e,
                                   std::optional<std::string> explanation = {}) {
    return KestrowError(Kind::LockFailure, LockFailure{std::move(e), std::move(explanation)});
  }
  static KestrowError poisoned() { return KestrowError(Kind::Poisoned, std::monostate{}); }
  static KestrowError field_not_found(std::string f) {
    return KestrowError(Kind::FieldNotFound, std::move(f));
  }
  static KestrowError invalid_argument(std::string t) {
    return KestrowError(Kind::InvalidArgument, std::move(t));
  }
  static KestrowError error_in_thread(std::string t) {
    return KestrowError(Kind::ErrorInThread, std::move(t));
  }
  static KestrowError index_builder_missing_argument(std::string arg) {
    return KestrowError(Kind::IndexBuilderMissingArgument, std::move(arg));
  }
  static KestrowError schema_error(std::string t) {
    return KestrowError(Kind::SchemaError, std::move(t));
  }
  static KestrowError system_error(std::string t) {
    return KestrowError(Kind::SystemError, std::move(t));
  }
  static KestrowError internal_error(std::string t) {
    return KestrowError(Kind::InternalError, std::move(t));
  }
  static KestrowError deserialize_error(DeserializeErrorInfo info) {
    return KestrowError(Kind::DeserializeError, std::move(info));
  }
  // From the document reader's own error type (anything with to_string() and debug_string()).
  template <typename E>
  static KestrowError deserialize_error_from(E error) {
    std::string display = error.to_string();
    std::string debug = error.debug_string();
    return deserialize_error(
        DeserializeErrorInfo{std::move(display), std::move(debug), std::any(std::move(error))});
  }

  Kind kind() const { return kind_; }
  // The variant's name ("IoError", "LockFailure", ...).
  const char* kind_name() const;

  // The text of text-carrying variants (FieldNotFound, InvalidArgument, ..., InternalError); empty
  // otherwise.
  const std::string& text() const;
  // The inner value of the variants that carry one; nullptr when this error is of another variant.
  const AggregationError* aggregation_error() const {
    return std::get_if<AggregationError>(&payload_);
  }
  const files::directory::OpenDirectoryError* open_directory_error() const {
    return std::get_if<files::directory::OpenDirectoryError>(&payload_);
  }
  const files::directory::OpenReadError* open_read_error() const {
    return std::get_if<files::directory::OpenReadError>(&payload_);
  }
  const files::directory::OpenWriteError* open_write_error() const {
    return std::get_if<files::directory::OpenWriteError>(&payload_);
  }
  const LockFailure* lock_failure_info() const { return std::get_if<LockFailure>(&payload_); }
  const IoErrorPtr* io_error() const { return std::get_if<IoErrorPtr>(&payload_); }
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  const Incompatibility* incompatibility() const { return std::get_if<Incompatibility>(&payload_); }
  const DeserializeErrorInfo* deserialize_info() const {
    return std::get_if<DeserializeErrorInfo>(&payload_);
  }

  // The display text ("An IO error occurred: 'No such file or directory (os error 2)'").
  std::string to_string() const;
  // The debug form (IoError(Os { .. }), LockFailure(LockBusy, None), IndexAlreadyExists).
  std::string debug_string() const;

 private:
  using Payload =
      std::variant<std::monostate, std::string, AggregationError,
                   files::directory::OpenDirectoryError, files::directory::OpenReadError,
                   files::directory::OpenWriteError, LockFailure, IoErrorPtr, DataCorruption,
                   Incompatibility, DeserializeErrorInfo>;
  KestrowError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

template <typename T>
using Result = std::expected<T, KestrowError>;

}  // namespace kestrow
