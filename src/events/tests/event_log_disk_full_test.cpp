// The event log on a disk that is full: an append that does not fit fails with the file system's
// words and leaves the log exactly as it was, also when the disk cuts the line short in the middle
// of a character (a log holding half a character would no longer read at all).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "events/event_log.h"
#include "testing/fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace events = marrowby_lib::events;
using marrowby_lib::testing::read_file;
using nlohmann::json;

TEST(EventLogDiskFull, AnAppendCutShortLeavesTheLogAsItWas) {
  marrowby_lib::testing::SmallDisk disk;
  MARROWBY_REQUIRE_SMALL_DISK(disk);
  const marrowby_lib::testing::ScopedEnv home("HOME", disk.path().string());
  const std::filesystem::path session = disk.path() / "Marrowby" / "Physics" / "2025-03-03_lecture";
  std::filesystem::create_directories(session);
  const std::filesystem::path log = session / events::kEventsFileName;

  // The new line is {"t":"note","text":"é…": the disk has room for exactly its first 21 bytes,
  // which end inside the "é".
  const json line = {{"t", "note"}, {"text", "école"}, {"timestamp_ms", 2}};
  const size_t fits = std::string(R"({"t":"note","text":")").size() + 1;
  const json earlier = {{"t", "note"}, {"text", ""}, {"timestamp_ms", 1}};
  const size_t frame = events::to_line(earlier).size() + 1;
  const json padded = {
      {"t", "note"},
      {"text", std::string(marrowby_lib::testing::SmallDisk::kPage - fits - frame, 'x')},
      {"timestamp_ms", 1}};
  ASSERT_TRUE(events::append_event_line(session, padded));
  const std::string before = read_file(log);
  ASSERT_EQ(before.size() + fits, marrowby_lib::testing::SmallDisk::kPage);

  disk.fill();
  auto appended = events::append_event_line(session, line);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(read_file(log) == before)
      << read_file(log).size() << " bytes, " << before.size() << " before";
  auto read = events::read_events_in(session);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, std::vector<json>{padded});

  disk.free();
  ASSERT_TRUE(events::append_event_line(session, line));
  read = events::read_events_in(session);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (std::vector<json>{padded, line}));
}

}  // namespace
