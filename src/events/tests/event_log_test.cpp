/*
 * Exercises the event log against real files in temporary folders: the bytes an append leaves, the
 * values a read returns and the error texts of both. Many tests compare the raw file as well as
 * the parsed events, because a reader that passes over broken lines would hide damage done by a
 * writer. The later tests cover two threads appending to one log, and links or a pipe placed where
 * a session or its log should be.
 */
#include "events/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace {

using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;
using nlohmann::json;
namespace events = marrowby_lib::events;

// Gives each test a temporary folder of its own, used directly as the session folder.
class EventLogTest : public ::testing::Test {
 protected:
  // The name is spelled out here instead of taken from kEventsFileName, so changing that constant
  // makes these tests fail.
  std::filesystem::path log() const { return dir.path() / "events.jsonl"; }

  TempDir dir;
};

TEST_F(EventLogTest, WritesCompactLinesWithKeysInByteOrderAtEveryLevel) {
  // Built in an order other than the written one; nested objects are sorted too.
  ASSERT_TRUE(events::append_event_line(
      dir.path(), json::parse(R"({"timestamp_ms":5,"t":"marker","note":"x","marker":"!"})")));
  ASSERT_TRUE(
      events::append_event_line(dir.path(), json::parse(R"({"t":"slide_annotation","timestamp_ms":9,
        "style":{"color":"#ff0","Z":1},"geometry":{"y":2,"content":"a \"q\" \\ b\nc\u0001 é","x":1.5},
        "annotation_id":"a1"})")));
  // A transcript line in the order its writer builds it.
  json transcript = json::object();
  // The first key set here is one of the last in the written line, since the object sorts its keys
  // as they are added.
  transcript["timestamp_ms"] = 0;
  transcript["end_ms"] = 4200;
  transcript["t"] = "transcript";
  transcript["text"] = "Hello";
  transcript["source"] = "whisper";
  ASSERT_TRUE(events::append_event_internal(dir.path(), transcript));

  // Upper case sorts before lower case in byte order, so "Z" precedes "color". The control
  // character is written as an escape, while "é" stays as its UTF-8 bytes.
  EXPECT_EQ(
      read_file(log()),
      "{\"marker\":\"!\",\"note\":\"x\",\"t\":\"marker\",\"timestamp_ms\":5}\n"
      "{\"annotation_id\":\"a1\",\"geometry\":{\"content\":\"a \\\"q\\\" \\\\ b\\nc\\u0001 é\","
      "\"x\":1.5,\"y\":2},\"style\":{\"Z\":1,\"color\":\"#ff0\"},\"t\":\"slide_annotation\","
      "\"timestamp_ms\":9}\n"
      "{\"end_ms\":4200,\"source\":\"whisper\",\"t\":\"transcript\",\"text\":\"Hello\","
      "\"timestamp_ms\":0}\n");
}

TEST_F(EventLogTest, AppendEventTakesAnyValueAndReadReturnsEveryLineInOrder) {
  ASSERT_TRUE(events::append_event_internal(
      dir.path(), json::parse(R"({"t":"slide_change","timestamp_ms":1,"slide_page":2})")));
  // Append does not ask for an object: a bare number or an array becomes a line like any other,
  // and the reader returns it.
  ASSERT_TRUE(events::append_event_internal(dir.path(), json(7)));
  ASSERT_TRUE(events::append_event_internal(dir.path(), json::parse(R"(["a",null])")));
  EXPECT_EQ(read_file(log()),
            "{\"slide_page\":2,\"t\":\"slide_change\",\"timestamp_ms\":1}\n7\n[\"a\",null]\n");

  auto read = events::read_events_in(dir.path());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0]["slide_page"], 2);
  EXPECT_EQ((*read)[1], json(7));
  EXPECT_TRUE((*read)[2].is_array());
}

TEST_F(EventLogTest, AppendCreatesTheLogAndNamesItWhenItCannotBeOpened) {
  // Neither the course folder nor the session folder exists. Append creates a missing log but no
  // folders, so it fails while opening the session folder.
  const auto gone = dir.path() / "Physics" / "deleted_session";
  auto result = events::append_event_line(gone, json::object());
  ASSERT_FALSE(result);
  // Why, in words: the folder is gone.
  EXPECT_EQ(result.error(), "opening " + (gone / "events.jsonl").string() +
                                ": the session folder " + gone.string() +
                                " is gone (moved, renamed or deleted): No such file or directory "
                                "(os error 2)");

  std::filesystem::create_directories(gone);
  // The mask belongs to the whole process, so it is put back right after the append, before an
  // assertion can leave the test.
  const mode_t saved_mask = ::umask(027);
  auto created = events::append_event_line(gone, json::object());
  ::umask(saved_mask);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(read_file(gone / "events.jsonl"), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat((gone / "events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the creation mask
}

TEST_F(EventLogTest, AppendAfterACutLineStartsOnALineOfItsOwn) {
  // An earlier write that failed part-way left half a line without its line feed.
  write_file(log(), "{\"t\":\"marker\",\"timestamp_ms\":1}\n{\"t\":\"trans");
  ASSERT_TRUE(
      events::append_event_line(dir.path(), json::parse(R"({"t":"marker","timestamp_ms":2})")));
  // The last byte found was "s" and not a line feed, so append put a line feed in front of its own
  // line. The broken half stays in the file.
  EXPECT_EQ(read_file(log()),
            "{\"t\":\"marker\",\"timestamp_ms\":1}\n{\"t\":\"trans\n"
            "{\"t\":\"marker\",\"timestamp_ms\":2}\n");
  auto read = events::read_events_in(dir.path());
  ASSERT_TRUE(read) << read.error();
  // The file now has three lines; the cut one in the middle does not parse, which leaves two
  // events.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1]["timestamp_ms"], 2);
}

TEST_F(EventLogTest, ReaderSkipsBlankAndBrokenLinesAndHandlesLineEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<json> expected;
  };
  const json a = json::parse(R"({"t":"marker","timestamp_ms":1})");
  const json b = json::parse(R"({"t":"transcript","timestamp_ms":2,"text":"hi"})");
  // Both lines come out with sorted keys, so the nine bytes kept in the half-written case are
  // {"t":"tra, which is not complete JSON.
  const std::string la = a.dump(), lb = b.dump();
  const std::vector<Case> cases = {
      {"blank, white space and words between",
       la + "\n\n   \t \nplain words here\n" + lb + "\n",
       {a, b}},
      {"unicode white space only", la + "\n\u3000\u00a0\n" + lb + "\n", {a, b}},
      {"CRLF line ends", la + "\r\n" + lb + "\r\n", {a, b}},
      {"last line without line feed", la + "\n" + lb, {a, b}},
      {"half-written last line", la + "\n" + lb.substr(0, 9), {a}},
      {"non-object values kept",
       "7\n\"s\"\nnull\n" + la + "\n",
       {json(7), json("s"), json(nullptr), a}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    // The cases share one log path, and each expectation counts on the bytes of the case before
    // being gone.
    write_file(log(), c.bytes);
    auto read = events::read_events_in(dir.path());
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST_F(EventLogTest, LongLinesSpanningTheReadBuffer) {
  std::vector<json> written;
  for (int i = 0; i < 5; ++i) {
    // The texts are 5000, 8000, 11000, 14000 and 17000 characters long, each of a different letter
    // from "a" to "e", so bytes lost or carried over between lines would show in the comparison.
    written.push_back({{"t", "transcript"}, {"text", std::string(5000 + i * 3000, 'a' + i)}});
    ASSERT_TRUE(events::append_event_line(dir.path(), written.back()));
  }
  auto read = events::read_events_in(dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, written);
}

TEST_F(EventLogTest, ALineWithBytesThatAreNotUtf8IsSkippedLikeOneThatDoesNotParse) {
  // The byte 0xff never occurs in UTF-8. The lines on both sides of it must still be read, so one
  // bad line does not end the reading.
  write_file(log(), "{\"t\":\"marker\",\"timestamp_ms\":1}\n{\"t\":\"x\xff\"}\n{\"t\":\"note\"}\n");
  auto read = events::read_events_in(dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read,
            (std::vector<nlohmann::json>{{{"t", "marker"}, {"timestamp_ms", 1}}, {{"t", "note"}}}));
}

TEST_F(EventLogTest, MissingLogReadsEmptyAndUnreadableLogFails) {
  // The folder exists but holds no log, which the reader takes as an empty list and not as an
  // error.
  auto empty = events::read_events_in(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A folder is neither missing nor a link, the two cases that read as an empty log, so the
  // failure has to reach the caller.
  std::filesystem::create_directory(log());  // a folder in the log's place
  auto broken = events::read_events_in(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Is a directory (os error 21)");
}

TEST_F(EventLogTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kPerThread = 1000;
  auto writer = [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      json e = {{"t", "transcript"},
                {"timestamp_ms", i},
                {"thread", thread},
                {"text", std::string(100, 'a' + thread)}};
      // A failed assertion here ends only this thread's loop; the counts checked after the joins
      // would then fall short.
      ASSERT_TRUE(events::append_event_line(dir.path(), e));
    }
  };
  std::thread t1(writer, 0), t2(writer, 1);
  // Both threads must be done before the file is read, since reading takes no lock and would
  // otherwise see a log still growing.
  t1.join();
  t2.join();

  const std::string bytes = read_file(log());
  // Counts raw line feeds, 2000 in all, apart from the parsed count below, so a line the reader
  // skipped could not go unnoticed.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2 * kPerThread);
  auto read = events::read_events_in(dir.path());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u * kPerThread);
  // Holds the next position expected from each thread. The two threads' lines may alternate in any
  // way, but each thread's own must run 0, 1, 2 and so on without a gap.
  int next[2] = {0, 0};
  for (const json& e : *read) {
    const int thread = e.at("thread").get<int>();
    EXPECT_EQ(e.at("timestamp_ms").get<int>(), next[thread]++);  // each thread's lines in its order
    EXPECT_EQ(e.at("text").get<std::string>(), std::string(100, 'a' + thread));
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

// Links planted inside the library: a linked course folder, a linked session folder and a linked
// log. Nothing is ever written through them, and reading treats them as missing.
TEST(EventLogLinks, NothingOutsideTheLibraryChanges) {
  namespace fs = std::filesystem;
  marrowby_lib::testing::TempHome home;
  TempDir outside;
  // Real files wait behind the links, so a followed link would have something to change: this one
  // is reached through the linked session and the linked log, the next through the linked course
  // folder.
  write_file(outside.path() / "events.jsonl", "outside\n");
  write_file(outside.path() / "s" / "events.jsonl", "outside\n");
  const fs::path root = home.library_root();
  fs::create_directories(root / "Real" / "s");
  fs::create_directory_symlink(outside.path(), root / "Linked");           // a course folder
  fs::create_directory_symlink(outside.path(), root / "Real" / "linked");  // a session folder
  fs::create_directories(root / "Real" / "logged");
  fs::create_symlink(outside.path() / "events.jsonl", root / "Real" / "logged" / "events.jsonl");
  fs::create_directories(root / "Real" / "piped");
  // On Linux a pipe opened for reading and writing opens even without a reader, so it is the check
  // for a regular file after the open that refuses it.
  ASSERT_EQ(::mkfifo((root / "Real" / "piped" / "events.jsonl").c_str(), 0666), 0);
  // Taken once the links are in place and before the first append, so a difference at the end can
  // only come from the calls under test.
  const auto before = marrowby_lib::testing::snapshot(outside.path());

  struct Case {
    fs::path session;
    std::string why;  // after "opening <log>"
  };
  // The cases stop at different steps: the first two at opening the session folder, the third at
  // opening the log without following links, the last at the file type check.
  const std::vector<Case> cases = {
      {root / "Linked" / "s", ": the session folder " + (root / "Linked" / "s").string() +
                                  " or a folder above it is a symbolic link, not followed"},
      {root / "Real" / "linked", ": the session folder " + (root / "Real" / "linked").string() +
                                     " or a folder above it is a symbolic link, not followed"},
      {root / "Real" / "logged", ": symbolic link not followed"},
      {root / "Real" / "piped", ": not a regular file"},  // and it does not wait for a reader
  };
  for (const auto& c : cases) {
    auto appended =
        events::append_event_internal(c.session, json::parse(R"({"t":"marker","timestamp_ms":1})"));
    ASSERT_FALSE(appended) << c.session;
    EXPECT_EQ(appended.error(), "opening " + (c.session / "events.jsonl").string() + c.why);
    // Reading as empty is checked for the three link cases only; the pipe is checked for its
    // append error alone.
    if (c.why != ": not a regular file") {
      auto read = events::read_events_in(c.session);
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read->empty()) << c.session;
    }
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);

  // The real session beside them is written as usual.
  ASSERT_TRUE(events::append_event_line(root / "Real" / "s", json::object()));
  EXPECT_EQ(read_file(root / "Real" / "s" / "events.jsonl"), "{}\n");
}

}  // namespace
