// The dedicated compressor thread: its name, errors reaching the writer, and its end when the
// writer is dropped without close.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow_common/assert.h"
#include "store_test_support.h"

namespace kestrow::formats::store {
namespace {

using namespace kestrow::formats::store::testing;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

// Threads of this process whose OS name is `name`.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits until the count of threads with that name is `want`; a generous bound only as a last guard.
bool wait_for_threads(const std::string& name, size_t want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threads_named(name) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const std::string kThreadName = "docstore-compre";  // "docstore-compressor-thread" cut to 15 bytes

// A file writer that refuses every write once `limit` bytes went through.
class FailingOutput final : public kestrow_common::TerminatingWrite {
 public:
  explicit FailingOutput(size_t limit) : limit_(limit) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (written_ + b.size() > limit_) {
      return std::unexpected(IoError::make(IoErrorKind::Other, "disk full (test)"));
    }
    written_ += b.size();
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override { return {}; }

 private:
  size_t limit_;
  size_t written_ = 0;
};

files::directory::WritePtr failing_output(size_t limit) {
  return files::directory::WritePtr(std::make_unique<FailingOutput>(limit), 64);
}

TEST(StoreThreadTest, TheThreadRunsUnderItsNameUntilClose) {
  ASSERT_TRUE(wait_for_threads(kThreadName, 0));
  files::directory::RamDirectory dir;
  auto writer = StoreWriter::create(*dir.open_write("t.store"), Compressor::Lz4, 64, true);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(wait_for_threads(kThreadName, 1));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer->store_bytes(Bytes(50, 'z')));
  ASSERT_TRUE(writer->close());
  EXPECT_TRUE(wait_for_threads(kThreadName, 0)) << "close joins the thread";
  EXPECT_EQ(open_store(*dir.atomic_read("t.store"))->num_docs(), 100u);
}

TEST(StoreThreadTest, AWriterDroppedWithoutCloseStopsItsThread) {
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  {
    auto writer = StoreWriter::create(*dir->open_write("d.store"), Compressor::Lz4, 64, true);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer->store_bytes(Bytes(40, 'q')));
    ASSERT_TRUE(wait_for_threads(kThreadName, 1));
  }
  ASSERT_TRUE(wait_for_threads(kThreadName, 0));
  // The unfinished file has no footer: it does not open as a store.
  auto file = dir->open_read("d.store");
  if (file) {
    EXPECT_FALSE(StoreReader::open(*file, 1));
  }
}

TEST(StoreThreadTest, WriteErrorsReachTheWriter) {
  for (bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated ? "dedicated thread" : "inline");
    auto writer = StoreWriter::create(failing_output(1000), Compressor::None, 100, dedicated);
    ASSERT_TRUE(writer);
    std::optional<IoError> first;
    for (int i = 0; i < 200 && !first; ++i) {
      if (auto r = writer->store_bytes(Bytes(90, 'e')); !r) first = r.error();
    }
    ASSERT_TRUE(first) << "storing 18 KB into a 1000-byte output must fail before close";
    EXPECT_EQ(first->message, "disk full (test)");
    auto closed = writer->close();
    ASSERT_FALSE(closed);
    if (dedicated) {
      EXPECT_EQ(closed.error().message, "Thread already joined.");
      EXPECT_EQ(closed.error().kind, IoErrorKind::Other);
    } else {
      EXPECT_EQ(closed.error().message, "disk full (test)");
    }
  }
  ASSERT_TRUE(wait_for_threads(kThreadName, 0));
}

TEST(StoreThreadTest, AnErrorOfTheLastBlockComesFromClose) {
  // The one block (256 bytes) and the skip index fit the output, the footer does not.
  auto writer = StoreWriter::create(failing_output(280), Compressor::None, 1000, true);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->store_bytes(Bytes(80, 'f')));
  auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "disk full (test)");
}

// A store file whose data part breaks an invariant when read: the compressor thread fails
// abnormally while stacking it.
class BrokenDataHandle final : public kestrow_common::FileHandle {
 public:
  explicit BrokenDataHandle(Bytes bytes)
      : bytes_(kestrow_common::OwnedBytes::from_vector(std::move(bytes))) {}
  uint64_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return "BrokenDataHandle"; }
  IoResult<kestrow_common::OwnedBytes> read_bytes(kestrow_common::ByteRange range) const override {
    if (range.start == 0) kestrow_common::assertion_failed("broken data handle read");
    return bytes_.slice(range.start, range.end);
  }
  std::future<IoResult<kestrow_common::OwnedBytes>> read_bytes_async(
      kestrow_common::ByteRange range) const override {
    std::promise<IoResult<kestrow_common::OwnedBytes>> p;
    p.set_value(read_bytes(range));
    return p.get_future();
  }

 private:
  kestrow_common::OwnedBytes bytes_;
};

TEST(StoreThreadTest, AnAbnormalEndOfTheThreadIsReportedAsPanicked) {
  Bytes file = write_store({bytes_of("one"), bytes_of("two")});
  auto reader =
      StoreReader::open(kestrow_common::FileSlice(std::make_shared<BrokenDataHandle>(file)), 1);
  ASSERT_TRUE(reader);
  files::directory::RamDirectory dir;
  auto writer = StoreWriter::create(*dir.open_write("p.store"), Compressor::Lz4, 100, true);
  ASSERT_TRUE(writer->append_store(*reader));  // queued; the thread fails on it
  auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Compressing thread panicked.");
  EXPECT_EQ(closed.error().kind, IoErrorKind::Other);
}

}  // namespace
}  // namespace kestrow::formats::store
