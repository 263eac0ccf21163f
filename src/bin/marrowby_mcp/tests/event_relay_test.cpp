// A whole log through relay_event_lines, as get_session writes it, against cutting it into lines
// (EventLines), parsing each and writing the values: the same bytes and the same count, in every
// layout, and the same count once over a limit; a line longer than the reader's limit is passed
// over as if it were not there.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/call_context.h"
#include "mcp/event_stream.h"

namespace marrowby_mcp {
namespace {

struct LogWritten {
  std::string text;
  size_t count = 0;
  bool over = false;
};

// The log in a file of its own, read from its start.
marrowby_lib::common::UniqueFd log_file(std::string_view log) {
  marrowby_lib::common::UniqueFd fd(::memfd_create("events.jsonl", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), log.data(), log.size()), static_cast<ssize_t>(log.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

LogWritten log_written(std::string_view log, TextWriter::Layout layout, bool quoted, bool relay,
                       size_t limit = SIZE_MAX, size_t max_line = SIZE_MAX) {
  LogWritten got;
  TextWriter w(got.text, layout, quoted);
  w.begin_object();
  w.key("events");
  CallScope scope(nullptr, w, limit);
  if (relay) {
    BoundedArray items(w);
    const auto fd = log_file(log);
    EXPECT_TRUE(relay_event_lines(fd.get(), "C/s", items, max_line));
    got.count = items.count();
    got.over = items.over();
    items.end();
  } else {
    w.begin_array();
    // The plain way: lines longer than the limit blanked first, then cut, parsed and written.
    std::string kept;
    for (size_t start = 0;;) {
      const size_t lf = log.find('\n', start);
      const std::string_view line = log.substr(start, lf == log.npos ? lf : lf - start);
      if (line.size() <= max_line) kept += line;
      if (lf == log.npos) break;
      kept += '\n';
      start = lf + 1;
    }
    marrowby_lib::library_files::EventLines lines(kept);
    while (auto line = lines.next()) {
      auto value = marrowby_json::parse(*line);
      if (!value) continue;
      ++got.count;
      if (!got.over) w.value(*value);
      got.over = got.over || text_over_limit(w);
    }
    if (!got.over) w.end_array();
  }
  if (!got.over) w.end_object();
  return got;
}

void expect_log_same(const std::string& log, size_t max_line = SIZE_MAX) {
  for (auto layout : {TextWriter::Layout::Pretty, TextWriter::Layout::Compact}) {
    for (bool quoted : {false, true}) {
      const LogWritten got = log_written(log, layout, quoted, true, SIZE_MAX, max_line);
      const LogWritten want = log_written(log, layout, quoted, false, SIZE_MAX, max_line);
      ASSERT_EQ(got.count, want.count);
      ASSERT_EQ(got.text, want.text);
    }
  }
  for (size_t limit : {size_t{0}, size_t{700}, size_t{20000}}) {
    const LogWritten got =
        log_written(log, TextWriter::Layout::Pretty, true, true, limit, max_line);
    const LogWritten want =
        log_written(log, TextWriter::Layout::Pretty, true, false, limit, max_line);
    ASSERT_EQ(got.count, want.count) << limit;
    ASSERT_EQ(got.over, want.over) << limit;
  }
}

TEST(EventRelay, LogsWriteWhatCuttingParsingAndWritingGives) {
  const char* const kLines[] = {
      R"({"t":"transcript","timestamp_ms":1000,"end_ms":2500,"text":"maximum entropy \"S\""})",
      R"({"t":"transcript","timestamp_ms":2500,"end_ms":4000,"text":"ΔS → \/ \t"})",
      R"({"t":"marker","marker":"Exam","note":"chap\u00e9ter","slide_page":2,"timestamp_ms":3})",
      R"({"t":"slide_annotation","geometry":{"rects":[[0.1,0.2,0.3,0.05]]},"style":{"k":1,"k":2}})",
      R"({"t":"transcript","text":)",  // cut short by a crash
      "{\"t\":\"transcript\",\"text\":\"caf\xC3\"}",  // cut inside a character
      "not json",
      "  ",
      "\xC2\xA0",
  };
  const char* const kEndings[] = {"\n", "\r\n", "\n\n", "\n \t\n", "\r\r\n", " \n", "\n\r\n"};
  std::mt19937 rng(57);
  for (int round = 0; round < 60; ++round) {
    std::string log;
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) {
      log += kLines[rng() % std::size(kLines)];
      if (k + 1 < n || rng() % 2 == 0) log += kEndings[rng() % std::size(kEndings)];
    }
    SCOPED_TRACE(log);
    ASSERT_NO_FATAL_FAILURE(expect_log_same(log));
    // A byte-order mark at the start is read past.
    ASSERT_NO_FATAL_FAILURE(expect_log_same("\xEF\xBB\xBF" + log));
    // Lines longer than the reader's limit are as if they were not there.
    ASSERT_NO_FATAL_FAILURE(expect_log_same(log, 70));
  }
  // Lines far longer than the buffer the log is read through, kept or passed over.
  const std::string head = R"({"t":"transcript","timestamp_ms":1,"text":")";
  const std::string big = head + std::string(50000, 'x') + "\"}";
  const std::string log = std::string(kLines[0]) + "\n" + big + "\r\n" + kLines[1] + "\n" + big;
  ASSERT_NO_FATAL_FAILURE(expect_log_same(log));
  ASSERT_NO_FATAL_FAILURE(expect_log_same(log, big.size()));
  ASSERT_NO_FATAL_FAILURE(expect_log_same(log, big.size() - 1));
  const LogWritten shorter = log_written(log, TextWriter::Layout::Compact, false, true, SIZE_MAX,
                                         big.size() - 1);
  EXPECT_EQ(shorter.count, 2u);
}

}  // namespace
}  // namespace marrowby_mcp
