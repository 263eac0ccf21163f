// Errors of the transducer: `raw::error::Error` for format and key-order errors, and
// `kestrow_fst::Error`, which is either one of those (`Fst`) or an I/O error of the sink (`Io`).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrow_common/io_error.h"

namespace kestrow_fst {

// Key bytes for messages: the text when it is valid UTF-8, otherwise "[255, 0]".
std::string format_bytes(std::span<const uint8_t> bytes);

namespace raw::error {

class Error {
 public:
  enum class Kind { VersionMismatch, NotAnFst, KeyRepeated, KeyOutOfOrder };

  static Error version_mismatch(uint64_t expected, uint64_t got);
  static Error not_an_fst();
  static Error key_repeated(std::span<const uint8_t> got);
  static Error key_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got);

  Kind kind() const { return kind_; }
  uint64_t expected_version() const { return expected_; }
  uint64_t got_version() const { return got_; }
  const std::vector<uint8_t>& got_key() const { return got_key_; }
  const std::vector<uint8_t>& previous_key() const { return previous_key_; }

  std::string message() const;
  // The debug form is the message.
  std::string debug_string() const { return message(); }

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::vector<uint8_t> got_key_;
  std::vector<uint8_t> previous_key_;
};

}  // namespace raw::error

class Error {
 public:
  enum class Kind { Fst, Io };

  Error(raw::error::Error e) : value_(std::move(e)) {}        // NOLINT: converts like the variant
  Error(kestrow_common::IoError e) : value_(std::move(e)) {}  // NOLINT

  Kind kind() const { return value_.index() == 0 ? Kind::Fst : Kind::Io; }
  // The carried error (its cause), or null when it is the other kind.
  const raw::error::Error* fst_error() const { return std::get_if<0>(&value_); }
  const kestrow_common::IoError* io_error() const { return std::get_if<1>(&value_); }

  // The carried error's message.
  std::string message() const;
  // "Fst(<debug of the carried error>)" or "Io(<debug of the I/O error>)".
  std::string debug_string() const;

 private:
  std::variant<raw::error::Error, kestrow_common::IoError> value_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace kestrow_fst
