// The rebuild's walk over a real library: which chunks each file gives, in which order, what the
// manifest records and which progress is reported.
#include "index/engine/library_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/open_below.h"
#include "index/library_fs.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::write_file;
using testing::KeepingSink;
using testing::LibraryFixture;
using enum ChunkSource;

// Fixture for the tests of the walk: a test lays out a library on disk, calls walk() once, then
// compares what came back with what sink_ and progress_ gathered. Neither is cleared between
// calls, so a second walk() in the same test would add to the first one's chunks and reports.
class LibraryWalk : public LibraryFixture {
 protected:
  // The root is opened once and the walk is given its descriptor, not a path; `base` owns that
  // descriptor and has to outlive the call. The check is an EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::expected<WalkResult, std::string> walk() {
    auto base = marrowby_lib::common::open_base_folder(root());
    EXPECT_TRUE(base.has_value());
    return walk_library(base->get(), sink_,
                        [this](const BuildProgress& p) { progress_.push_back(p); });
  }
  // Whole seconds, as the manifest keeps them. A missing file makes value() throw, so a test fails
  // here instead of comparing against a made-up time.
  static int64_t mtime(const fs::path& p) { return file_mtime_secs(p).value(); }

  KeepingSink sink_;
  std::vector<BuildProgress> progress_;
};

TEST_F(LibraryWalk, TranscriptsThenLiveAnnotationsThenSlidePages) {
  // Three pages, the middle one empty: pages count from 1 and an empty page gives no chunk, so the
  // slide chunks expected below are pages 1 and 3.
  const fs::path lecture = session("Physics", {{{"Entropy rises"}, {}, {"Second law"}}});
  const std::string s1 = lecture.filename();
  event(lecture, R"({"t":"recording_start","timestamp_ms":0,"sample_rate":48000})");
  event(lecture,
        R"({"t":"transcript","text":"  maximum entropy \n","timestamp_ms":1000,"end_ms":2500})");
  // Blank text and absent text both give no chunk, whereas a time that is negative or fractional
  // costs only the time: the next two texts are kept at 0.
  event(lecture, R"({"t":"transcript","text":"   ","timestamp_ms":1100})");
  event(lecture, R"({"t":"transcript","timestamp_ms":1200})");
  event(lecture, R"({"t":"transcript","text":"negative time","timestamp_ms":-5})");
  event(lecture, R"({"t":"transcript","text":"fractional time","timestamp_ms":1.5})");
  // The event's kind is matched with its case, so "Transcript" is passed over. The marker after it
  // gives no chunk either.
  event(lecture, R"({"t":"Transcript","text":"wrong kind","timestamp_ms":7})");
  event(lecture, R"({"t":"marker","marker":"Exam","note":"chapter 3","timestamp_ms":3000})");
  event(lecture,
        R"({"t":"slide_annotation","annotation_id":"h","kind":"highlight","document_id":"doc_0",
                     "slide_page":1,"timestamp_ms":4000,"geometry":{"content":"entropy"}})");
  event(lecture, R"({"t":"slide_annotation","annotation_id":"n","kind":"text","document_id":"doc_0",
                     "slide_page":3,"timestamp_ms":5000,"geometry":{"content":"  ask about this  "}})");
  // A drawing adds nothing even though its geometry carries content; of the kinds used here, only
  // "highlight" and "text" become chunks.
  event(lecture, R"({"t":"slide_annotation","annotation_id":"g","kind":"drawing",
                     "geometry":{"content":"scribble"}})");
  // Created, updated, then deleted: the update in between must not bring the annotation back, so
  // "x" leaves no chunk.
  event(lecture, R"({"t":"slide_annotation","annotation_id":"x","kind":"highlight",
                     "geometry":{"content":"gone"}})");
  event(
      lecture,
      R"({"t":"slide_annotation_update","annotation_id":"x","geometry":{"content":"still gone"}})");
  event(lecture, R"({"t":"slide_annotation_delete","annotation_id":"x"})");
  event(
      lecture,
      R"({"t":"slide_annotation","annotation_id":"e","kind":"highlight","geometry":{"content":" "}})");
  // The update names only the id and the new content. The chunk expected for "h" therefore has the
  // new text with the document, page 1 and time 4000 of the event that created it, and keeps its
  // place before "n".
  event(
      lecture,
      R"({"t":"slide_annotation_update","annotation_id":"h","geometry":{"content":"maximum entropy"}})");
  // Made after Physics but walked before it, as courses go in name order. It has an event log with
  // nothing to index, so it shows up in the manifest and the progress but not among the chunks.
  const fs::path intro = session("Algebra");
  const std::string s2 = intro.filename();

  auto result = walk();
  ASSERT_TRUE(result.has_value()) << result.error();

  // Within a session the order is transcripts, then annotations, then slide pages. Texts are
  // trimmed at both ends, and end_ms does not reach the chunk.
  const std::vector<Chunk> expected = {
      {Transcript, "Physics", s1, "", 0, 1000, "maximum entropy"},
      {Transcript, "Physics", s1, "", 0, 0, "negative time"},
      {Transcript, "Physics", s1, "", 0, 0, "fractional time"},
      {Highlight, "Physics", s1, "doc_0", 1, 4000, "maximum entropy"},
      {Note, "Physics", s1, "doc_0", 3, 5000, "ask about this"},
      {Slide, "Physics", s1, "doc_0", 1, 0, "Entropy rises"},
      {Slide, "Physics", s1, "doc_0", 3, 0, "Second law"},
  };
  EXPECT_EQ(sink_.chunks, expected) << "Algebra comes first and has nothing";

  EXPECT_EQ(result->transcript_chunks, 3u);
  EXPECT_EQ(result->annotation_chunks, 2u);
  EXPECT_EQ(result->slide_chunks, 2u);
  // An entry holds the course, the log's time, a time for each document's slide text, and the
  // chunk count: 3 transcripts + 2 annotations + 2 slides = 7 for Physics.
  const std::map<std::string, SessionEntry> sessions = {
      {s2, {"Algebra", mtime(intro / "events.jsonl"), {}, 0}},
      {s1,
       {"Physics",
        mtime(lecture / "events.jsonl"),
        {{"doc_0", mtime(lecture / "deck 0.pdf.text.json")}},
        7}},
  };
  EXPECT_EQ(result->sessions, sessions);

  // The total is known from the first report on; each later report carries the name of the session
  // just finished and the number done so far.
  const std::vector<BuildProgress> progress = {{0, "starting", 2}, {1, s2, 2}, {2, s1, 2}};
  EXPECT_EQ(progress_, progress);
  EXPECT_EQ(progress_payload(progress_[1]).dump(),
            R"({"done":1,"label":")" + s2 + R"(","total":2})");
}

// The index's own folder lies in the library root but is not counted as a course, so the total
// stays 0.
TEST_F(LibraryWalk, EmptyLibraryOnlyStarts) {
  fs::create_directories(root() / ".index" / "kestrow");
  auto result = walk();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(sink_.chunks.empty());
  EXPECT_TRUE(result->sessions.empty());
  EXPECT_EQ(progress_, (std::vector<BuildProgress>{{0, "starting", 0}}));
}

TEST_F(LibraryWalk, BrokenOrMissingFilesAddNothingButTimesAreRecorded) {
  // session.json broken: its events still count.
  const fs::path broken_meta = session("C", {{{"never read"}}});
  // Without a readable record the walk knows of no documents, so the slide text lying in the
  // folder is neither read nor timed.
  write_file(broken_meta / "session.json", "{ broken");
  event(broken_meta, R"({"t":"transcript","text":"still indexed","timestamp_ms":10})");

  // A slide-text file that is not JSON is timed but adds nothing; a page without "index" is 0.
  const fs::path slides = session("C", {{{"one"}}, {{"two"}}});
  write_file(slides / "deck 0.pdf.text.json", "not json");
  // A missing index and an index of -1 both become page 0, and the page whose text is a number is
  // dropped: three pages, two chunks.
  write_file(
      slides / "deck 1.pdf.text.json",
      R"({"pages":[{"text":" no index "},{"index":-1,"text":"negative"},{"index":2,"text":7}]})");

  // An event log whose only line is not UTF-8: no chunks, its time still recorded.
  const fs::path latin1 = session("C");
  write_file(latin1 / "events.jsonl", "{\"t\":\"transcript\",\"text\":\"caf\xE9\"}\n");

  // Nothing outside the session folder is read because of its content, and links are not followed.
  const fs::path escape = session("C", {{{"inside"}}});
  write_file(root() / "C" / "outside.pdf.text.json", R"({"pages":[{"index":1,"text":"SECRET"}]})");
  auto meta = nlohmann::json::parse(marrowby_lib::testing::read_file(escape / "session.json"));
  // Two ways out of the folder, a name with ".." and a link, both leading to the same well-formed
  // slide text. Were either followed, "SECRET" would appear among the chunks or the document among
  // the recorded times.
  meta["documents"][0]["pdf_filename"] = "../outside.pdf";
  meta["documents"].push_back({{"id", "doc_9"}, {"pdf_filename", "linked.pdf"}});
  write_file(escape / "session.json", meta.dump(2));
  fs::create_symlink(root() / "C" / "outside.pdf.text.json", escape / "linked.pdf.text.json");
  // The real log has to go first, since a link cannot be created over an existing file.
  fs::remove(escape / "events.jsonl");
  write_file(root() / "C" / "foreign.jsonl", R"({"t":"transcript","text":"SECRET"})");
  fs::create_symlink(root() / "C" / "foreign.jsonl", escape / "events.jsonl");

  auto result = walk();
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::vector<Chunk> expected = {
      {Transcript, "C", broken_meta.filename(), "", 0, 10, "still indexed"},
      {Slide, "C", slides.filename(), "doc_1", 0, 0, "no index"},
      {Slide, "C", slides.filename(), "doc_1", 0, 0, "negative"},
  };
  EXPECT_EQ(sink_.chunks, expected);

  const auto& s = result->sessions;
  EXPECT_TRUE(s.at(broken_meta.filename()).docs_mtime.empty());
  EXPECT_EQ(s.at(slides.filename()).docs_mtime,
            (std::map<std::string, int64_t>{{"doc_0", mtime(slides / "deck 0.pdf.text.json")},
                                            {"doc_1", mtime(slides / "deck 1.pdf.text.json")}}));
  EXPECT_EQ(s.at(latin1.filename()).events_mtime, mtime(latin1 / "events.jsonl"));
  EXPECT_EQ(s.at(latin1.filename()).chunk_count, 0u);
  EXPECT_EQ(s.at(escape.filename()).events_mtime, std::nullopt) << "a linked log is not there";
  EXPECT_TRUE(s.at(escape.filename()).docs_mtime.empty());
}

// A line of a log cut inside a character (as a crash while appending leaves it) hides only
// itself, and a byte-order mark before the first line hides nothing; a folder whose record is a
// FIFO or a link is no session, as the window's listing has it, and adds nothing.
TEST_F(LibraryWalk, OneBadLineHidesOnlyItselfAndARecordThatIsNoFileMakesNoSession) {
  const fs::path cut = session("C");
  // The second line ends in the first byte of a two-byte character, with its JSON left open. The
  // annotation on the last line names no document or page, which gives an empty document id and
  // page 0.
  write_file(cut / "events.jsonl",
             "\xEF\xBB\xBF{\"t\":\"transcript\",\"text\":\"first\",\"timestamp_ms\":1}\n"
             "{\"t\":\"transcript\",\"text\":\"cut \xCE\n"
             "{\"t\":\"transcript\",\"text\":\"after the cut\",\"timestamp_ms\":3}\n"
             "{\"t\":\"slide_annotation\",\"annotation_id\":\"a\",\"kind\":\"text\","
             "\"geometry\":{\"content\":\"noted later\"},\"timestamp_ms\":4}\n");
  const fs::path fifo = session("C");
  event(fifo, R"({"t":"transcript","text":"behind a fifo","timestamp_ms":1})");
  fs::remove(fifo / "session.json");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
  // walk that opened the record that way would hang.
  ASSERT_EQ(::mkfifo((fifo / "session.json").c_str(), 0600), 0);
  const fs::path linked = session("C");
  event(linked, R"({"t":"transcript","text":"behind a link","timestamp_ms":1})");
  fs::rename(linked / "session.json", root() / "C" / "record.json");
  fs::create_symlink(root() / "C" / "record.json", linked / "session.json");
  // The contrast to the two folders above: a record that is absent altogether does not stop the
  // folder from being a session, and its events are indexed.
  const fs::path missing = session("C");
  event(missing, R"({"t":"transcript","text":"no record at all","timestamp_ms":1})");
  fs::remove(missing / "session.json");

  auto result = walk();
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::vector<Chunk> expected = {
      {Transcript, "C", cut.filename(), "", 0, 1, "first"},
      {Transcript, "C", cut.filename(), "", 0, 3, "after the cut"},
      {Note, "C", cut.filename(), "", 0, 4, "noted later"},
      {Transcript, "C", missing.filename(), "", 0, 1, "no record at all"},
  };
  EXPECT_EQ(sink_.chunks, expected);
  EXPECT_EQ(result->sessions.count(fifo.filename()), 0u);
  EXPECT_EQ(result->sessions.count(linked.filename()), 0u);
  EXPECT_EQ(result->sessions.at(cut.filename()).chunk_count, 3u);
  // All four folders count towards the total, while the manifest gets entries for `cut` and
  // `missing` but none for the FIFO or the linked record.
  EXPECT_EQ(result->total, 4u);
  EXPECT_EQ(progress_.back().done, 4u) << "every folder is walked, sessions or not";
}

// The manifest is keyed by session folder name alone, so the second "week-1" replaces the first.
// Algebra is walked first, which leaves Physics in the entry, yet both sessions' chunks reach the
// sink and sessions_done is 2.
TEST_F(LibraryWalk, SameSessionNameInTwoCoursesIndexesBothKeepsTheLaterEntry) {
  for (const char* course : {"Physics", "Algebra"}) {
    const fs::path folder = root() / course / "week-1";
    fs::create_directories(folder);
    event(folder,
          (std::string(R"({"t":"transcript","timestamp_ms":1,"text":")") + course + "\"}").c_str());
  }
  auto result = walk();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(sink_.chunks.size(), 2u);
  EXPECT_EQ(sink_.chunks[0].course, "Algebra");
  EXPECT_EQ(sink_.chunks[1].course, "Physics");
  ASSERT_EQ(result->sessions.size(), 1u);
  EXPECT_EQ(result->sessions.at("week-1").course, "Physics");
  EXPECT_EQ(result->sessions_done, 2u);
}

TEST_F(LibraryWalk, AnAddingErrorEndsTheWalk) {
  const fs::path a = session("A");
  event(a, R"({"t":"transcript","text":"one","timestamp_ms":1})");
  event(a, R"({"t":"transcript","text":"two","timestamp_ms":2})");
  session("B");
  // The sink returns the error before keeping the chunk, so only "one" is stored. Session A never
  // finishes and B is never begun, which is why "starting" remains the only report.
  sink_.on_add = [](const Chunk& c) -> kestrow::Result<void> {
    if (c.text == "two") return std::unexpected(kestrow::KestrowError::invalid_argument("full"));
    return {};
  };
  auto result = walk();
  EXPECT_EQ(result.error(), "An invalid argument was passed: 'full'");
  EXPECT_EQ(sink_.chunks.size(), 1u);
  EXPECT_EQ(progress_, (std::vector<BuildProgress>{{0, "starting", 2}}));
}

TEST_F(LibraryWalk, ACourseListingThatFailsMidwayEndsTheWalk) {
  const fs::path a = session("A");
  event(a, R"({"t":"transcript","text":"first","timestamp_ms":1})");
  session("B");
  // While A is being indexed, B's folder turns into a file.
  sink_.on_add = [this](const Chunk&) -> kestrow::Result<void> {
    // This runs inside the walk, as A's only chunk is handed over. A still finishes and is
    // reported; opening B then fails with ENOTDIR, and that ends the walk with an error instead of
    // passing the course over.
    fs::remove_all(root() / "B");
    write_file(root() / "B", "no longer a folder");
    return {};
  };
  auto result = walk();
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[1].label, a.filename());
}

}  // namespace
}  // namespace marrowby_lib::index
