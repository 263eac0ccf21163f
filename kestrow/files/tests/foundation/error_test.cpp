/*
 * Pins the exact display and debug texts of KestrowError, its kinds and what its copies share. Two
 * tests walk tables whose rows build an error, by a named constructor or from a more specific
 * error type, and compare the output with a literal. Texts are compared whole, so changing a word,
 * quote or space in an error's wording fails a row. The last test checks the accessors.
 */
#include "kestrow/files/error.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using files::directory::LockError;
using files::directory::OpenDirectoryError;
using files::directory::OpenReadError;
using files::directory::OpenWriteError;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

// The fourth number is the index format. The mismatch row prints the formats, 6 and 7, and takes
// the 0.23.x of its advice from the index's version.
Version v(uint32_t major, uint32_t minor, uint32_t patch, uint32_t format) {
  return {major, minor, patch, format};
}

// Shows how messages nest: the corruption and open errors put the inner text in single quotes
// after a prefix, while aggregation errors appear without one.
TEST(KestrowErrorTest, DisplayTexts) {
  // A lock failure prints its optional detail in debug form, so a row without one still ends in
  // "None".
  struct Case {
    // Rows holding a DataCorruption, an IoError or the like rely on implicit conversion to
    // KestrowError; making those conversions explicit would break the table.
    KestrowError error;
    // Byte counts use powers of ten and two decimals: 1500 becomes 1.50 KB and 2000000 becomes
    // 2.00 MB. Bucket counts stay plain numbers.
    std::string display;
  } cases[] = {
      {KestrowError::lock_failure(LockError(LockError::LockBusy{})),
       "Failed to acquire Lockfile: LockBusy. None"},
      {KestrowError::lock_failure(LockError(LockError::LockBusy{}), "Another writer."),
       "Failed to acquire Lockfile: LockBusy. Some(\"Another writer.\")"},
      {KestrowError::system_error("x"), "System error.'x'"},
      {DataCorruption::comment_only("truncated"), "Data corrupted: 'Data corruption: truncated.'"},
      {DataCorruption::in_file("a.idx", "bad"),
       "Data corrupted: 'Data corruption (in file `\"a.idx\"`): bad.'"},
      {Incompatibility::format_version_mismatch(v(0, 22, 1, 6), v(0, 23, 0, 7)),
       "Library version: 6, index version: 7. Change kestrow to a version compatible with index "
       "format 7 "
       "(e.g. 0.23.x) and rebuild your project."},
      {Incompatibility::doc_store_compression_mismatch("lz4", "zstd"),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change "
       "the feature "
       "flag to \"zstd\" and rebuild the library"},
      {OpenReadError(OpenReadError::FileDoesNotExist{"meta.json"}),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'"},
      {OpenWriteError(OpenWriteError::FileAlreadyExists{"a"}),
       "Failed to open file for write: 'FileAlreadyExists(\"a\")'"},
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/x"}),
       "Failed to open the directory: 'DoesNotExist(\"/x\")'"},
      {IoError::from_errno(2), "An IO error occurred: 'No such file or directory (os error 2)'"},
      {KestrowError::index_already_exists(), "Index already exists"},
      {KestrowError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {KestrowError::field_not_found("title"), "The field does not exist: 'title'"},
      {KestrowError::invalid_argument("a"), "An invalid argument was passed: 'a'"},
      {KestrowError::error_in_thread("t"), "An error occurred in a thread: 't'"},
      {KestrowError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {KestrowError::schema_error("s"), "Schema error: 's'"},
      {KestrowError::internal_error("i"), "Internal error: 'i'"},
      {KestrowError::deserialize_error(
           {"Unsupported Type: Null cannot be deserialized from the given visitor", "", {}}),
       "Deserialize error: Unsupported Type: Null cannot be deserialized from the given visitor"},
      {AggregationError(AggregationError::InternalError{"x"}), "InternalError: \"x\""},
      {AggregationError(DateHistogramParseError(DateHistogramParseError::Kind::UnitMissing, "1")),
       "Date histogram parse error: UnitMissing(\"1\")"},
      {AggregationError(AggregationError::MemoryExceeded{kestrow_common::ByteCount(1500),
                                                         kestrow_common::ByteCount(2000000)}),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 KB, Current: 2.00 MB"},
      {AggregationError(AggregationError::BucketLimitExceeded{10, 11}),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11"},
  };
  // Rows carry no label, so the debug text tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display) << c.error.debug_string();
}

// Strings are quoted and escaped in debug form, so the field name a"b gets a backslash before its
// inner quote.
TEST(KestrowErrorTest, DebugFormsAndKinds) {
  struct Case {
    KestrowError error;
    // The outermost type decides the kind: an IoError wrapped in an OpenReadError counts as
    // OpenReadError, a bare one as IoError.
    KestrowError::Kind kind;
    // An IoError built from an errno prints as Os with code, kind and message; one built by make
    // prints as Custom. DataCorruption keeps its display wording inside the parentheses.
    std::string debug;
  } cases[] = {
      {KestrowError::index_already_exists(), KestrowError::Kind::IndexAlreadyExists,
       "IndexAlreadyExists"},
      {KestrowError::poisoned(), KestrowError::Kind::Poisoned, "Poisoned"},
      {KestrowError::lock_failure(LockError(LockError::LockBusy{})),
       KestrowError::Kind::LockFailure, "LockFailure(LockBusy, None)"},
      {KestrowError::field_not_found("a\"b"), KestrowError::Kind::FieldNotFound,
       "FieldNotFound(\"a\\\"b\")"},
      {IoError::make(IoErrorKind::InvalidData, "bad"), KestrowError::Kind::IoError,
       "IoError(Custom { kind: InvalidData, error: \"bad\" })"},
      {OpenReadError::wrap_io(IoError::from_errno(13), "x"), KestrowError::Kind::OpenReadError,
       "OpenReadError(IoError { io_error: Os { code: 13, kind: PermissionDenied, message: "
       "\"Permission denied\" }, "
       "filepath: \"x\" })"},
      {DataCorruption::comment_only("c"), KestrowError::Kind::DataCorruption,
       "DataCorruption(Data corruption: c.)"},
      {AggregationError(AggregationError::BucketLimitExceeded{1, 2}),
       KestrowError::Kind::AggregationError,
       "AggregationError(BucketLimitExceeded { limit: 1, current: 2 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(KestrowErrorTest, CopiesShareTheIoError) {
  KestrowError a = IoError::make(IoErrorKind::Other, "x");
  KestrowError b = a;
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(a.io_error(), nullptr);
  // Compares addresses, not texts: a copy that duplicated the IoError would read the same and
  // still fail here.
  EXPECT_EQ(a.io_error()->get(), b.io_error()->get());
  // Asking for a kind the error does not hold gives null, so the accessors can be used to probe.
  EXPECT_EQ(a.data_corruption(), nullptr);
  // text() is the bare argument, without the "System error." wrapping that to_string() adds.
  EXPECT_EQ(KestrowError::system_error("t").text(), "t");
}

}  // namespace
}  // namespace kestrow
