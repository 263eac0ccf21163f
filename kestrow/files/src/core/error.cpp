/*
 * Turns the engine's errors into text, in a display form for messages and a debug form that shows
 * the variant and its contents. Errors held in a std::variant are rendered by visiting the active
 * alternative, while KestrowError switches on its kind and reads the matching payload. Text is
 * built from the inside out: KestrowError embeds what the inner error returns, and even its
 * display text often embeds the inner debug form. Small local helpers supply the shared
 * name(inner) shape, path quoting and the handling of a null I/O error.
 */
#include "kestrow/files/error.h"

#include <fmt/format.h>

#include "kestrow_common/debug_fmt.h"

namespace kestrow {

using kestrow_common::debug_fmt;
using kestrow_common::debug_quote;
using kestrow_common::DebugStruct;

namespace {
// Merges several lambdas into one visitor by inheriting each call operator, so std::visit picks
// one by the type of the active alternative. The visitors below have no catch-all lambda, so
// adding an alternative to a variant stops the build until it is given its own text.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base classes from the lambdas in the braces, whose types cannot be written out by
// name.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// The shared pointer may be null, in which case the text is None instead of a dereference.
std::string io_debug(const IoErrorPtr& e) { return e ? e->debug_string() : std::string("None"); }
std::string path_debug(const std::filesystem::path& p) { return debug_quote(p.native()); }
// Inserts inner verbatim, so callers quote plain text first: tuple1("SchemaError",
// debug_quote("x")) gives SchemaError("x"), while a nested debug form goes in unquoted.
std::string tuple1(const char* name, const std::string& inner) {
  return fmt::format("{}({})", name, inner);
}
}  // namespace

// The error is moved into a shared const object, so copies of the error that holds it point to one
// value that none of them can change through the pointer.
IoErrorPtr share_io_error(kestrow_common::IoError error) {
  return std::make_shared<const kestrow_common::IoError>(std::move(error));
}

// Both messages tell the user to adapt the library to the index, so the value from the index is
// repeated in the advice.
std::string Incompatibility::to_string() const {
  return std::visit(
      overloaded{
          [](const FormatVersionMismatch& m) {
            // With library format 6 and an index written by 0.21.3 in format 5, this reads
            // "Library version: 6, index version: 5", then names format 5 and suggests 0.21.x. The
            // patch number is left out.
            return fmt::format(
                "Library version: {}, index version: {}. Change kestrow to a version compatible "
                "with index "
                "format {} (e.g. {}.{}.x) and rebuild your project.",
                m.library_version.index_format_version, m.index_version.index_format_version,
                m.index_version.index_format_version, m.index_version.major, m.index_version.minor);
          },
          [](const DocStoreCompressionMismatch& m) {
            return fmt::format(
                "Library was compiled with {} compression, index was compressed with {}. Change "
                "the feature "
                "flag to {} and rebuild the library",
                debug_quote(m.library_compressor), debug_quote(m.index_compressor),
                debug_quote(m.index_compressor));
          },
      },
      value_);
}

namespace files::directory {

std::string OpenDirectoryError::debug_string() const {
  return std::visit(
      overloaded{
          [](const DoesNotExist& v) { return tuple1("DoesNotExist", path_debug(v.path)); },
          [](const NotADirectory& v) { return tuple1("NotADirectory", path_debug(v.path)); },
          [](const FailedToCreateTempDir& v) {
            return tuple1("FailedToCreateTempDir", io_debug(v.io_error));
          },
          [](const IoError& v) {
            // io_debug returns finished debug text, so it is wrapped in DebugRaw, whereas the path
            // is passed as it is for DebugStruct to format.
            return DebugStruct("IoError")
                .field("io_error", kestrow_common::DebugRaw{io_debug(v.io_error)})
                .field("directory_path", v.directory_path)
                .finish();
          },
      },
      value_);
}

std::string OpenReadError::debug_string() const {
  return std::visit(
      overloaded{
          [](const FileDoesNotExist& v) { return tuple1("FileDoesNotExist", path_debug(v.path)); },
          [](const IoError& v) {
            return DebugStruct("IoError")
                .field("io_error", kestrow_common::DebugRaw{io_debug(v.io_error)})
                .field("filepath", v.filepath)
                .finish();
          },
          [](const IncompatibleIndex& v) {
            // The incompatibility is nested in its debug form here; the longer advice from its
            // to_string() does not appear.
            return tuple1("IncompatibleIndex", v.incompatibility.debug_string());
          },
      },
      value_);
}

std::string OpenWriteError::debug_string() const {
  return std::visit(overloaded{
                        [](const FileAlreadyExists& v) {
                          return tuple1("FileAlreadyExists", path_debug(v.path));
                        },
                        [](const IoError& v) {
                          return DebugStruct("IoError")
                              .field("io_error", kestrow_common::DebugRaw{io_debug(v.io_error)})
                              .field("filepath", v.filepath)
                              .finish();
                        },
                    },
                    value_);
}

// KestrowError's payload has no alternative for this type, so the KestrowError functions below do
// not use this text.
std::string DeleteError::debug_string() const {
  return std::visit(
      overloaded{
          [](const FileDoesNotExist& v) { return tuple1("FileDoesNotExist", path_debug(v.path)); },
          [](const IoError& v) {
            return DebugStruct("IoError")
                .field("io_error", kestrow_common::DebugRaw{io_debug(v.io_error)})
                .field("filepath", v.filepath)
                .finish();
          },
      },
      value_);
}

// LockBusy carries nothing to show and prints as a bare name, which is how it appears inside
// LockFailure(LockBusy, None).
std::string LockError::debug_string() const {
  return std::visit(overloaded{
                        [](const LockBusy&) { return std::string("LockBusy"); },
                        [](const IoError& v) { return tuple1("IoError", io_debug(v.io_error)); },
                    },
                    value_);
}

}  // namespace files::directory

std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  // The file part is left out when no path is known: the comment "bad length" alone gives "Data
  // corruption: bad length.", and with the path a.idx it gives "Data corruption (in file
  // `"a.idx"`): bad length."
  if (filepath) out += fmt::format(" (in file `{}`)", path_debug(*filepath));
  out += fmt::format(": {}.", comment);
  return out;
}

std::string DateHistogramParseError::debug_string() const {
  // The initial value keeps the pointer valid even if kind_ holds a number outside the
  // enumerators, since the switch has no default.
  const char* name = "UnitNotRecognized";
  switch (kind_) {
    case Kind::UnitNotRecognized:
      name = "UnitNotRecognized";
      break;
    case Kind::NumberMissing:
      name = "NumberMissing";
      break;
    case Kind::UnitMissing:
      name = "UnitMissing";
      break;
    case Kind::InvalidOffset:
      name = "InvalidOffset";
      break;
    case Kind::OutOfBounds:
      name = "OutOfBounds";
      break;
  }
  return tuple1(name, debug_quote(text_));
}

std::string AggregationError::to_string() const {
  return std::visit(
      overloaded{
          [](const InternalError& v) { return "InternalError: " + debug_quote(v.text); },
          [](const InvalidRequest& v) { return "InvalidRequest: " + debug_quote(v.text); },
          [](const DateHistogramParseError& v) {
            // The parse error is embedded in its debug form, for example: Date histogram parse
            // error: UnitMissing("12").
            return "Date histogram parse error: " + v.debug_string();
          },
          [](const MemoryExceeded& v) {
            return fmt::format(
                "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                v.limit.to_string(), v.current.to_string());
          },
          [](const BucketLimitExceeded& v) {
            return fmt::format(
                "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                v.limit, v.current);
          },
      },
      value_);
}

std::string AggregationError::debug_string() const {
  return std::visit(
      overloaded{
          [](const InternalError& v) { return tuple1("InternalError", debug_quote(v.text)); },
          [](const InvalidRequest& v) { return tuple1("InvalidRequest", debug_quote(v.text)); },
          [](const DateHistogramParseError& v) {
            return tuple1("DateHistogramParseError", v.debug_string());
          },
          [](const MemoryExceeded& v) {
            // The byte counts are passed as ByteCount values for DebugStruct to format, unlike the
            // display text, which calls their to_string().
            return DebugStruct("MemoryExceeded")
                .field("limit", v.limit)
                .field("current", v.current)
                .finish();
          },
          [](const BucketLimitExceeded& v) {
            return DebugStruct("BucketLimitExceeded")
                .field("limit", v.limit)
                .field("current", v.current)
                .finish();
          },
      },
      value_);
}

// debug_string() builds its output from these names, so changing one changes the debug text too.
const char* KestrowError::kind_name() const {
  switch (kind_) {
    case Kind::AggregationError:
      return "AggregationError";
    case Kind::OpenDirectoryError:
      return "OpenDirectoryError";
    case Kind::OpenReadError:
      return "OpenReadError";
    case Kind::OpenWriteError:
      return "OpenWriteError";
    case Kind::IndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::LockFailure:
      return "LockFailure";
    case Kind::IoError:
      return "IoError";
    case Kind::DataCorruption:
      return "DataCorruption";
    case Kind::Poisoned:
      return "Poisoned";
    case Kind::FieldNotFound:
      return "FieldNotFound";
    case Kind::InvalidArgument:
      return "InvalidArgument";
    case Kind::ErrorInThread:
      return "ErrorInThread";
    case Kind::IndexBuilderMissingArgument:
      return "IndexBuilderMissingArgument";
    case Kind::SchemaError:
      return "SchemaError";
    case Kind::SystemError:
      return "SystemError";
    case Kind::IncompatibleIndex:
      return "IncompatibleIndex";
    case Kind::InternalError:
      return "InternalError";
    case Kind::DeserializeError:
      return "DeserializeError";
  }
  // Reached only if kind_ holds a value that is not an enumerator.
  return "InternalError";
}

const std::string& KestrowError::text() const {
  // Static, so the returned reference stays valid for variants without text. An empty result does
  // not tell such a variant from a text variant whose text is empty.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

// The accessor results are dereferenced without a null check. This relies on the constructors and
// factories pairing each kind with its own payload type; a new factory that stored another type
// would lead to a null dereference here and in debug_string().
std::string KestrowError::to_string() const {
  switch (kind_) {
    case Kind::AggregationError:
      return aggregation_error()->to_string();
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'",
                         open_directory_error()->debug_string());
    case Kind::OpenReadError:
      return fmt::format("Failed to open file for read: '{}'", open_read_error()->debug_string());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", open_write_error()->debug_string());
    case Kind::IndexAlreadyExists:
      return "Index already exists";
    case Kind::LockFailure: {
      const LockFailure* l = lock_failure_info();
      // The explanation is optional and printed in debug form, so a busy lock without one reads
      // "Failed to acquire Lockfile: LockBusy. None".
      return fmt::format("Failed to acquire Lockfile: {}. {}", l->error.debug_string(),
                         debug_fmt(l->explanation));
    }
    case Kind::IoError: {
      // Two pointers are involved: io_error() points to the stored shared pointer, which the kind
      // guarantees, but that shared pointer may itself be null and then leaves the quotes empty.
      const IoErrorPtr& e = *io_error();
      return fmt::format("An IO error occurred: '{}'", e ? e->to_string() : std::string());
    }
    case Kind::DataCorruption:
      return fmt::format("Data corrupted: '{}'", data_corruption()->debug_string());
    case Kind::Poisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound:
      return fmt::format("The field does not exist: '{}'", text());
    case Kind::InvalidArgument:
      return fmt::format("An invalid argument was passed: '{}'", text());
    case Kind::ErrorInThread:
      return fmt::format("An error occurred in a thread: '{}'", text());
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'",
                         text());
    case Kind::SchemaError:
      return fmt::format("Schema error: '{}'", text());
    case Kind::SystemError:
      return fmt::format("System error.'{}'", text());
    case Kind::IncompatibleIndex:
      // Returned without a prefix because the message is already a complete sentence with advice.
      return incompatibility()->to_string();
    case Kind::InternalError:
      return fmt::format("Internal error: '{}'", text());
    case Kind::DeserializeError:
      return fmt::format("Deserialize error: {}", deserialize_info()->display);
  }
  return {};
}

// Wraps the payload's debug form in the variant name, so nested errors read from the outside in,
// as in AggregationError(InvalidRequest("x")).
std::string KestrowError::debug_string() const {
  switch (kind_) {
    case Kind::AggregationError:
      return tuple1(kind_name(), aggregation_error()->debug_string());
    case Kind::OpenDirectoryError:
      return tuple1(kind_name(), open_directory_error()->debug_string());
    case Kind::OpenReadError:
      return tuple1(kind_name(), open_read_error()->debug_string());
    case Kind::OpenWriteError:
      return tuple1(kind_name(), open_write_error()->debug_string());
    case Kind::IndexAlreadyExists:
    case Kind::Poisoned:
      return kind_name();
    case Kind::LockFailure: {
      const LockFailure* l = lock_failure_info();
      // Written out by hand because tuple1 takes a single inner value and this variant has two.
      return fmt::format("LockFailure({}, {})", l->error.debug_string(), debug_fmt(l->explanation));
    }
    case Kind::IoError:
      return tuple1(kind_name(), io_debug(*io_error()));
    case Kind::DataCorruption:
      return tuple1(kind_name(), data_corruption()->debug_string());
    case Kind::IncompatibleIndex:
      return tuple1(kind_name(), incompatibility()->debug_string());
    case Kind::DeserializeError:
      // The debug text was filled in when the error was created; the std::any value beside it is
      // not consulted.
      return tuple1(kind_name(), deserialize_info()->debug);
    // Takes the variants whose payload is a string. A new kind with another payload needs its own
    // case, because text() would return an empty string for it and the contents would be lost
    // without a failure.
    default:
      return tuple1(kind_name(), debug_quote(text()));
  }
}

}  // namespace kestrow
