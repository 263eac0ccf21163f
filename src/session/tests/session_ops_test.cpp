/*
 * Runs the session operations against real files in a temporary library and checks both the reply
 * and what is left on disk. They share an AppState: creating or opening a session selects it,
 * add_documents and current_session work on that selection, and deleting the selected session
 * clears it. The folders decide a session's course and id, while session.json supplies the rest.
 * The later tests put links, FIFOs and running work in the way, where a refusal must leave the
 * files as they were.
 */
#include "session/session_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "documents/conversion.h"
#include "documents/tests/test_deck.h"
#include "slide_text/slide_text.h"
#include "slide_text/tests/test_pdf.h"
#include "testing/fixtures.h"

namespace marrowby_lib::session {
namespace {

namespace fs = std::filesystem;
using documents::Document;
using documents::DocumentKind;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::ScopedTimeZone;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;
using state::AppState;

// 2025-03-03 09:05:07 in Paris.
const auto kNow = std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(8) +
                  std::chrono::minutes(5) + std::chrono::seconds(7);

// Gives each test its own home folder, time zone, state and input folder, so no library or
// selection carries over. With the clock fixed at kNow, a created session has a predictable id,
// and two creations in one course get the same one.
class SessionOps : public ::testing::Test {
 protected:
  SessionOps() { state_.clock = std::make_shared<marrowby_lib::common::FixedClock>(kNow); }
  // The folder need not exist yet: tests rely on it being absent until something is put into it.
  fs::path root() const { return home_.library_root(); }
  // A session record on disk, as another run of the program would have left it.
  fs::path put_session(const std::string& course, const std::string& id,
                       const std::string& created_at, const std::string& extra_json = "") {
    const fs::path folder = root() / course / id;
    // extra_json is pasted in before the closing brace, so it must begin with a comma. Nothing is
    // escaped, so ids and courses must not hold quotes or backslashes. Without a uuid in
    // extra_json the record has no identifier, which some tests depend on.
    write_file(folder / "session.json", "{\"session_id\":\"" + id + "\",\"course\":\"" + course +
                                            "\",\"date\":\"2025-03-03\",\"created_at\":\"" +
                                            created_at + "\",\"audio_file\":\"audio.wav\"" +
                                            extra_json + "}");
    return folder;
  }
  // Nonzero values, so that a later audio_state_zero() proves the operation under test did the
  // reset.
  void dirty_audio_state() { state_.audio->set_last_take({5, 48000, 2}); }
  bool audio_state_zero() const { return state_.audio->last_take() == state::LastTake{}; }

  // Declared before state_, so the temporary home is in place before the state is built and
  // outlasts it on destruction.
  TempHome home_;
  // Session ids and written timestamps use local time, so the expected texts in these tests hold
  // only in this zone.
  ScopedTimeZone tz_{"Europe/Paris"};
  AppState state_;
  // Source documents lie apart from the library, so a file found in a session folder was put there
  // by the operation.
  TempDir inputs_;
};

TEST_F(SessionOps, CreateWithPdfDeckMissingAndUnsupportedFiles) {
  ASSERT_TRUE(documents::libreoffice_available()) << "scripts/install-deps installs LibreOffice";
  const fs::path pdf = inputs_.path() / "Week 1.pdf";
  // The middle page is blank on purpose, for the page numbering check on the sidecar below.
  write_file(pdf, marrowby_lib::slide_text::testing::make_pdf({{"Limits"}, {}, {"Continuity"}}));
  const fs::path deck = inputs_.path() / "deck.odp";
  write_file(deck, marrowby_lib::documents::testing::make_odp({"Hello Deck One", "Second Slide"}));
  const fs::path notes = inputs_.path() / "notes.txt";
  write_file(notes, "plain notes");
  // This path is never written, so the third input does not exist.
  const std::string missing = (inputs_.path() / "gone.pdf").string();
  dirty_audio_state();

  // The course loses its surrounding blanks, and the name its bell character, blanks and newline.
  // The four inputs take four routes: a PDF, a deck to convert, a missing file and an unsupported
  // type. The last two must not make the creation fail.
  auto meta = create_session(state_, "  Physics  ",
                             {pdf.string(), deck.string(), missing, notes.string()}, "\a Week 3\n");
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // kNow is 08:05:07Z, which is 09:05:07 in Paris, hence 090507.
  const fs::path folder = root() / "Physics" / "Physics_2025-03-03_090507";
  EXPECT_EQ(meta->session_id, "Physics_2025-03-03_090507");
  EXPECT_EQ(meta->course, "Physics");
  EXPECT_EQ(meta->date, "2025-03-03");
  EXPECT_EQ(meta->created_at, marrowby_lib::common::Instant(kNow));
  EXPECT_EQ(meta->audio_file, "audio.wav");
  EXPECT_TRUE(std::regex_match(
      meta->uuid,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(meta->name, "Week 3");

  // Ids follow the order of the inputs and failed ones use up a number too. The missing file keeps
  // its whole path as title and file name; the converted deck keeps its .odp name next to the name
  // of its PDF.
  const std::vector<Document> expected = {
      {"doc_0", "Week 1", "Week 1.pdf", "Week 1.pdf", DocumentKind::Pdf, true, std::nullopt},
      {"doc_1", "deck", "deck.odp", "deck.pdf", DocumentKind::Odp, true, std::nullopt},
      {"doc_2", missing, missing, "", DocumentKind::Unknown, false, "file not found: " + missing},
      {"doc_3", "notes", "notes.txt", "", DocumentKind::Unknown, false, "unsupported file type"},
  };
  EXPECT_EQ(meta->documents, expected);

  auto week = slide_text::read_sidecar(folder / "Week 1.pdf");
  ASSERT_TRUE(week.has_value());
  // Pages count from one. The blank page 2 is left out, but the page after it keeps its number 3.
  EXPECT_EQ(week->pages, (std::vector<slide_text::PageText>{{1, "Limits"}, {3, "Continuity"}}));
  auto slides = slide_text::read_sidecar(folder / "deck.pdf");
  ASSERT_TRUE(slides.has_value()) << "the converted deck has its slide text";
  // The sidecar carries the id of its entry in the record, so the two have to agree.
  EXPECT_EQ(slides->doc_id, "doc_1");
  ASSERT_EQ(slides->pages.size(), 2u);
  EXPECT_EQ(slides->pages[0].text, "Hello Deck One");
  EXPECT_EQ(slides->pages[1].index, 2u);
  // An unsupported file is still copied into the session, only not viewable.
  EXPECT_EQ(read_file(folder / "notes.txt"), "plain notes");

  // The reply is the stored record, byte for byte, so a caller need not read the file again.
  EXPECT_EQ(read_file(folder / "session.json"), to_pretty_bytes(*meta));
  EXPECT_TRUE(
      read_file(folder / "session.json").find("\"created_at\": \"2025-03-03T09:05:07+01:00\"") !=
      std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(folder / "events.jsonl"));
  // The event log exists from the start, with nothing in it.
  EXPECT_EQ(fs::file_size(folder / "events.jsonl"), 0u);
  EXPECT_EQ(state_.session->active(), folder);
  EXPECT_EQ(current_session(state_), folder.string());
  EXPECT_TRUE(audio_state_zero());
}

TEST_F(SessionOps, CreateTwiceInOneSecondRefusesTheSecondAndKeepsTheFirst) {
  auto first = create_session(state_, "Physics", {}, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path folder = root() / "Physics" / first->session_id;
  // Content added after the creation, so that a second creation which truncated the log would be
  // noticed.
  write_file(folder / "events.jsonl", "{\"t\":\"marker\"}\n");
  const std::string record = read_file(folder / "session.json");

  // A second state with the same clock derives the same session id, so both calls compete for one
  // folder.
  AppState other;
  other.clock = state_.clock;
  auto second = create_session(other, "Physics", {}, "other");
  ASSERT_FALSE(second.has_value());
  // The text of EEXIST, which is 17 on Linux.
  EXPECT_EQ(second.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(folder / "session.json"), record);
  EXPECT_EQ(read_file(folder / "events.jsonl"), "{\"t\":\"marker\"}\n");
  // A refused creation must not select the folder it collided with.
  EXPECT_EQ(other.session->active(), std::nullopt);
}

TEST_F(SessionOps, CreateRefusalsAndNames) {
  auto bad = create_session(state_, "x/../y", {}, std::nullopt);
  EXPECT_EQ(bad.error(), "course contains invalid character '/'");
  EXPECT_FALSE(fs::exists(root())) << "validation touches nothing";

  // The id adds an underscore, a ten-character date, another underscore and six digits to the
  // course: 111 + 18 = 129, one over the limit.
  const std::string long_course(111, 'c');
  auto too_long = create_session(state_, long_course, {}, std::nullopt);
  EXPECT_EQ(too_long.error(), "session_id is too long (>128 chars)");
  // This refusal comes after the course folder was made, unlike the one for an invalid character,
  // so an empty course stays behind and is listed.
  EXPECT_TRUE(fs::is_empty(root() / long_course));
  EXPECT_EQ(list_courses().value(), std::vector<std::string>{long_course});
  EXPECT_EQ(state_.session->active(), std::nullopt);

  // A name of blanks only is accepted and stored as empty, not refused.
  auto blank = create_session(state_, "Art", {}, std::string(" \t \t"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->name, "");
}

TEST_F(SessionOps, ListCoursesKeepsRealFoldersInByteOrder) {
  // The library root does not exist yet, which counts as no courses and not as an error.
  EXPECT_EQ(list_courses().value(), std::vector<std::string>{});
  // Byte order puts capitals before small letters, so "Zoology" comes ahead of "art". The name
  // with a leading dot must not be listed.
  for (const char* name : {"b", "A", "Zoology", "art", ".index"})
    fs::create_directories(root() / name);
  write_file(root() / "c", "file");
  write_file(root() / ".config.json", "{}");
  // The link leads to a real course, so listing it would show the same sessions under two names.
  fs::create_directory_symlink(root() / "b", root() / "Link");
  EXPECT_EQ(list_courses().value(), (std::vector<std::string>{"A", "Zoology", "art", "b"}));
}

TEST_F(SessionOps, ListSessionsNewestFirstSkippingWhatCannotBeRead) {
  // A course without a folder lists as empty; only an invalid name is an error.
  EXPECT_EQ(list_sessions("Physics").value(), std::vector<SessionMeta>{});
  put_session("Physics", "old", "2025-03-03T09:00:00+01:00");
  put_session("Physics", "new", "2025-03-03T09:30:00+05:00");  // 04:30Z: the oldest instant
  put_session("Physics", "mid", "2025-03-03T08:10:00Z");
  // Three kinds of entry to pass over: a record that does not parse, a folder without a record,
  // and a plain file.
  write_file(root() / "Physics" / "broken" / "session.json", "{ not json");
  fs::create_directories(root() / "Physics" / "empty");
  write_file(root() / "Physics" / "stray.txt", "x");
  auto listed = list_sessions(" Physics ");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& m : *listed) ids.push_back(m.session_id);
  // As instants these are 08:10Z, 08:00Z and 04:30Z. Sorting by the written text would put "new"
  // first with its 09:30, so the order shows that offsets are taken into account.
  EXPECT_EQ(ids, (std::vector<std::string>{"mid", "old", "new"}));

  // A record that is not a regular file is skipped (and named in the log); the rest still list.
  TempDir outside;
  // A valid record, so following the link to it would add a fourth row.
  write_file(outside.path() / "elsewhere.json",
             read_file(root() / "Physics" / "old" / "session.json"));
  fs::create_directories(root() / "Physics" / "dir-record" / "session.json");
  fs::create_directories(root() / "Physics" / "fifo-record");
  // A plain open for reading waits for a writer, and none comes, so a listing that opened this
  // FIFO would hang the test.
  ASSERT_EQ(::mkfifo((root() / "Physics" / "fifo-record" / "session.json").c_str(), 0600), 0);
  fs::create_directories(root() / "Physics" / "link-record");
  fs::create_symlink(outside.path() / "elsewhere.json",
                     root() / "Physics" / "link-record" / "session.json");
  listed = list_sessions("Physics");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ids.clear();
  for (const auto& m : *listed) ids.push_back(m.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"mid", "old", "new"}));
  // The course name is checked before the disk is consulted, so this is an error although no such
  // folder exists.
  EXPECT_EQ(list_sessions("..x").error(), "course cannot start with '.'");
}

// What some editors write: a record that begins with a UTF-8 byte-order mark reads as the same
// record, for the listing, for opening and for adding documents.
TEST_F(SessionOps, ARecordBeginningWithAByteOrderMarkIsRead) {
  const fs::path folder = put_session("Physics", "marked", "2025-03-03T09:00:00+01:00");
  // The old content is read in full before the file is written again, so the mark ends up in front
  // of an otherwise unchanged record.
  write_file(folder / "session.json", "\xEF\xBB\xBF" + read_file(folder / "session.json"));
  auto listed = list_sessions("Physics");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().session_id, "marked");
  auto opened = open_session(state_, "Physics", "marked");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->course, "Physics");
  // Adding no documents still reads the record and writes it back, which is enough to test this
  // path.
  auto added = add_documents(state_, {});
  ASSERT_TRUE(added.has_value()) << added.error();
}

TEST_F(SessionOps, ListSessionsEqualInstantsKeepListingOrder) {
  for (const char* id : {"s1", "s2", "s3", "s4"})
    put_session("Bio", id, "2025-03-03T09:00:00+01:00");
  put_session("Bio", "s5", "2025-03-03T08:00:00Z");  // the same instant, written at offset zero
  // The order of a directory iteration is unspecified, so the expectation is taken from the disk.
  // It holds because nothing changes the folder between the two walks, and it needs a sort that
  // leaves equal instants in place.
  std::vector<std::string> listing_order;
  for (const auto& e : fs::directory_iterator(root() / "Bio"))
    listing_order.push_back(e.path().filename());
  std::vector<std::string> ids;
  auto listed = list_sessions("Bio");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (const auto& m : *listed) ids.push_back(m.session_id);
  EXPECT_EQ(ids, listing_order);
}

TEST_F(SessionOps, OpenGivesAMissingIdentifierOnceAndMakesTheSessionActive) {
  // This record has no uuid, so opening has to make one and write it back.
  const fs::path folder = put_session("Physics", "s1", "2025-03-03T09:05:07+01:00", ",\"extra\":1");
  dirty_audio_state();
  auto opened = open_session(state_, "Physics", "s1");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(opened->uuid.size(), 36u);
  EXPECT_EQ(read_session_meta(read_file(folder / "session.json")).value().uuid, opened->uuid);
  EXPECT_EQ(state_.session->active(), folder);
  EXPECT_TRUE(audio_state_zero());
  auto again = open_session(state_, "Physics", "s1");
  // The second opening finds the identifier in the file and must keep it, or the session would
  // change identity at each opening.
  EXPECT_EQ(again.value().uuid, opened->uuid);
}

TEST_F(SessionOps, OpenFailures) {
  const fs::path missing = root() / "Physics" / "nope";
  EXPECT_EQ(open_session(state_, "Physics", "nope").error(),
            "session not found: " + missing.string());
  EXPECT_EQ(open_session(state_, "x/../y", "s").error(), "course contains invalid character '/'");
  EXPECT_EQ(open_session(state_, "..y", "s").error(), "course cannot start with '.'");
  // Well-formed JSON that lacks required fields, so the failure comes from the record's content
  // and not from the parser.
  write_file(root() / "Physics" / "bad" / "session.json", R"({"session_id":"bad"})");
  auto bad = open_session(state_, "Physics", "bad");
  ASSERT_FALSE(bad.has_value());
  // The message goes on with a position, so only its beginning is compared.
  EXPECT_TRUE(bad.error().starts_with("missing field `course`")) << bad.error();
  // None of the failed openings above may leave a selection behind.
  EXPECT_EQ(state_.session->active(), std::nullopt);
}

// A course folder renamed in the file manager (and a session folder renamed with it): the record
// still names the old folders, the folders hold.
TEST_F(SessionOps, ACourseAndASessionAreTheirFoldersWhateverTheRecordSays) {
  // The path returned here is out of date after the renames; it is kept to build the message
  // expected for the old names.
  const fs::path old_folder = put_session("Algebra", "Algebra_2025-03-03_090507",
                                          "2025-03-03T09:05:07+01:00", R"(,"uuid":"u1")");
  put_session("Algebra", "Algebra_2025-03-04_090507", "2025-03-04T09:05:07+01:00",
              R"(,"uuid":"u2")");
  // Renaming the course moves both sessions; the next rename touches only one, so the other shows
  // a renamed course with an unchanged session folder.
  fs::rename(root() / "Algebra", root() / "Linear algebra");
  const fs::path folder = root() / "Linear algebra" / "Week 1";
  fs::rename(root() / "Linear algebra" / "Algebra_2025-03-03_090507", folder);
  const std::string record = read_file(folder / "session.json");

  auto listed = list_sessions("Linear algebra");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The session of 4 March is newer, so it comes first.
  EXPECT_EQ((*listed)[0].course, "Linear algebra");
  EXPECT_EQ((*listed)[0].session_id, "Algebra_2025-03-04_090507");
  EXPECT_EQ((*listed)[1].course, "Linear algebra");
  EXPECT_EQ((*listed)[1].session_id, "Week 1");
  EXPECT_EQ((*listed)[1].uuid, "u1");
  EXPECT_EQ(list_sessions("Algebra").value(), std::vector<SessionMeta>{});

  // Opened, given documents and deleted by the names it was listed with.
  const SessionMeta& row = (*listed)[1];
  auto opened = open_session(state_, row.course, row.session_id);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Listing and opening must describe the session alike. The record already has the uuid "u1", so
  // opening has no identifier to add.
  EXPECT_EQ(*opened, row);
  EXPECT_EQ(state_.session->active(), folder);
  EXPECT_EQ(read_file(folder / "session.json"), record);
  auto added = add_documents(state_, {});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->course, "Linear algebra");
  EXPECT_EQ(added->session_id, "Week 1");
  // Opening wrote nothing; adding documents wrote the record again with what it said itself.
  const SessionMeta on_disk = read_session_meta(read_file(folder / "session.json")).value();
  EXPECT_EQ(on_disk.course, "Algebra");
  EXPECT_EQ(on_disk.session_id, "Algebra_2025-03-03_090507");
  EXPECT_EQ(open_session(state_, "Algebra", "Algebra_2025-03-03_090507").error(),
            "session not found: " + old_folder.string());

  ASSERT_TRUE(delete_session(state_, row.course, row.session_id).has_value());
  EXPECT_FALSE(fs::exists(folder));
  // The other session of the renamed course is untouched.
  EXPECT_EQ(list_sessions("Linear algebra").value().size(), 1u);
}

// A record without an identifier gets one when opened from a renamed course: the file keeps its
// own course, the reply names the folder.
TEST_F(SessionOps, AnIdentifierGivenInARenamedCourseKeepsTheRecordsCourse) {
  // No uuid here, so opening must rewrite the file, which is when the folder's name could slip
  // into the record.
  put_session("Algebra", "s1", "2025-03-03T09:05:07+01:00");
  fs::rename(root() / "Algebra", root() / "Maths");
  auto opened = open_session(state_, "Maths", "s1");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->course, "Maths");
  const SessionMeta on_disk =
      read_session_meta(read_file(root() / "Maths" / "s1" / "session.json")).value();
  EXPECT_EQ(on_disk.course, "Algebra");
  EXPECT_EQ(on_disk.uuid, opened->uuid);
}

TEST_F(SessionOps, AddDocumentsNumbersOnFromTheRecord) {
  EXPECT_EQ(add_documents(state_, {}).error(), "no active session");
  // Two numbered documents and an unknown key: the first tests where numbering goes on, the second
  // whether a rewrite drops what the record type does not hold.
  const std::string two_docs =
      R"(,"documents":[{"id":"doc_0","title":"a","original_filename":"a.txt","pdf_filename":"","kind":"unknown","viewable":false},)"
      R"({"id":"doc_1","title":"b","original_filename":"b.txt","pdf_filename":"","kind":"unknown","viewable":false}],"uuid":"u","extra":true)";
  const fs::path folder = put_session("Physics", "s1", "2025-03-03T09:05:07+01:00", two_docs);
  // Selects the folder directly, so the record is still as written above when add_documents first
  // reads it.
  state_.session->set_active(folder);

  auto same = add_documents(state_, {});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->documents.size(), 2u);
  // Even with nothing to add the record is written again, in the pretty form and without the
  // unknown key.
  EXPECT_EQ(read_file(folder / "session.json"), to_pretty_bytes(*same));
  EXPECT_EQ(read_file(folder / "session.json").find("extra"), std::string::npos);

  write_file(inputs_.path() / "c.pdf", marrowby_lib::slide_text::testing::make_pdf({{"C"}}));
  // With doc_0 and doc_1 taken, these become doc_2 and doc_3. The missing file gets an entry with
  // an error and does not stop the one before it from being added.
  auto added = add_documents(state_, {(inputs_.path() / "c.pdf").string(), "/no/such/file.pptx"});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->documents.size(), 4u);
  EXPECT_EQ(added->documents[0].id, "doc_0");
  EXPECT_EQ(added->documents[2].id, "doc_2");
  EXPECT_EQ(added->documents[2].pdf_filename, "c.pdf");
  EXPECT_EQ(added->documents[3].id, "doc_3");
  EXPECT_EQ(added->documents[3].error, "file not found: /no/such/file.pptx");
  EXPECT_EQ(read_session_meta(read_file(folder / "session.json")).value(), *added);
  // The sidecar must carry the continued number, not one counted afresh for this call.
  EXPECT_EQ(slide_text::read_sidecar(folder / "c.pdf")->doc_id, "doc_2");
}

TEST_F(SessionOps, DeleteRemovesTheSessionAndClearsTheSelection) {
  auto made = create_session(state_, "Physics", {}, std::nullopt);
  ASSERT_TRUE(made.has_value());
  const fs::path folder = root() / "Physics" / made->session_id;
  const fs::path other = put_session("Physics", "keep", "2025-03-03T09:00:00+01:00");
  ASSERT_TRUE(delete_session(state_, "Physics", made->session_id).has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(other / "session.json"));
  EXPECT_TRUE(fs::is_directory(root() / "Physics")) << "the course stays";
  // The selection pointed at the deleted folder, so it has to go as well, or later calls would
  // work on a path that no longer exists.
  EXPECT_EQ(state_.session->active(), std::nullopt);
  EXPECT_EQ(current_session(state_), std::nullopt);

  // Deleting another session leaves the selection alone.
  state_.session->set_active(other);
  put_session("Physics", "gone", "2025-03-03T09:00:00+01:00");
  ASSERT_TRUE(delete_session(state_, "Physics", "gone").has_value());
  EXPECT_EQ(state_.session->active(), other);

  // Deleting twice is reported as an error, not taken as already done.
  EXPECT_EQ(delete_session(state_, "Physics", "gone").error(),
            "session not found: " + (root() / "Physics" / "gone").string());
  EXPECT_EQ(delete_session(state_, "x/../y", "s").error(), "course contains invalid character '/'");
}

TEST_F(SessionOps, DeleteNeverRemovesTheRootACourseOrAnythingOutside) {
  const fs::path keep = put_session("Physics", "keep", "2025-03-03T09:00:00+01:00");
  TempDir outside;
  write_file(outside.path() / "precious.txt", "data");
  // These links sit where a session would, but lead to the root, a course, a folder outside and
  // another session. Removing what they resolve to would destroy far more than one session.
  fs::create_directory_symlink(root(), root() / "Physics" / "to-root");
  fs::create_directory_symlink(root() / "Physics", root() / "Physics" / "to-course");
  fs::create_directory_symlink(outside.path(), root() / "Physics" / "to-outside");
  fs::create_directory_symlink(keep, root() / "Physics" / "to-session");
  fs::create_directory_symlink(outside.path(), root() / "Elsewhere");  // a course that is a link
  // Gives the path Elsewhere/s a real folder to resolve to, so the refusal cannot come from the
  // folder being absent.
  fs::create_directories(outside.path() / "s");

  // The first four resolve to something that is not a session inside a course of this library. The
  // last resolves to a real session, so the location alone does not rule it out and it is refused
  // for being a link.
  struct Case {
    std::string course, id, message;
  } cases[] = {
      {"Physics", "to-root", "session path is outside Marrowby root"},
      {"Physics", "to-course", "session path is outside Marrowby root"},
      {"Physics", "to-outside", "session path is outside Marrowby root"},
      {"Elsewhere", "s", "session path is outside Marrowby root"},
      {"Physics", "to-session",
       "session folder is a link, not removed: " + (root() / "Physics" / "to-session").string()},
  };
  for (const auto& c : cases) {
    auto r = delete_session(state_, c.course, c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "data");
  EXPECT_TRUE(fs::exists(outside.path() / "s"));
  EXPECT_TRUE(fs::exists(keep / "session.json"));
  // A refusal leaves the link itself in place too.
  EXPECT_TRUE(fs::is_symlink(root() / "Physics" / "to-root"));
}

// What a session folder holds that is not the session's own goes with it as it stands: a link is
// removed as a link (the file, folder or other session it points at stays), a FIFO unopened.
TEST_F(SessionOps, DeleteRemovesLinksAndFifosInsideWithoutFollowingThem) {
  const fs::path keep = put_session("Physics", "keep", "2025-03-03T09:00:00+01:00");
  const fs::path gone = put_session("Physics", "gone", "2025-03-03T09:00:00+01:00");
  TempDir outside;
  write_file(outside.path() / "precious.txt", "data");
  // Links and FIFOs are placed both at the top and in subfolders, because the rule has to hold at
  // each depth of the removal.
  fs::create_directories(gone / "notes" / "deeper");
  write_file(gone / "notes" / "deeper" / "n.txt", "n");
  fs::create_symlink(outside.path() / "precious.txt", gone / "to-file");
  fs::create_directory_symlink(outside.path(), gone / "notes" / "to-outside");
  fs::create_directory_symlink(keep, gone / "notes" / "deeper" / "to-session");
  fs::create_directory_symlink(root(), gone / "to-root");
  // Its target does not exist, so a check that follows links would see nothing here and could
  // leave the entry behind.
  fs::create_symlink(outside.path() / "nothing", gone / "dangling");
  ASSERT_EQ(::mkfifo((gone / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((gone / "notes" / "pipe").c_str(), 0600), 0);

  ASSERT_TRUE(delete_session(state_, "Physics", "gone").has_value());
  // symlink_status looks at the entry itself, so a leftover link would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "data");
  EXPECT_TRUE(fs::exists(keep / "session.json"));
  EXPECT_TRUE(fs::is_directory(root() / "Physics"));
  // Removing the dangling link must not have created its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside.path() / "nothing")));
}

// The folder a take records into, an import writes, a transcription job reads and appends to, or
// document work writes into stays until they end, whichever session is active and however the
// folder was named when they began; work that may write into any session (the library root) holds
// every one.
TEST_F(SessionOps, DeleteRefusesTheSessionOfARunningTakeImportOrTranscription) {
  using state::Activity;
  const fs::path busy = put_session("Physics", "busy", "2025-03-03T09:00:00+01:00");
  write_file(busy / "audio.wav", "RIFF");
  // The dot makes this a different path text for the same folder, so comparing the strings would
  // miss that the session is in use.
  const fs::path spelled = root() / "Physics" / "." / "busy";
  // No such folder is made in this test: a lease can be taken on a path that does not exist.
  const fs::path elsewhere = root() / "Physics" / "elsewhere";
  struct Case {
    const char* name;
    Activity activity;
    std::vector<fs::path> folders;  // one lease each
    std::string_view message;
  };
  // The import holds two folders, and the one that matters comes second, so each lease has to be
  // checked. The slide text case holds the library root, which covers the sessions beneath it.
  const std::vector<Case> cases = {
      {"take", Activity::take, {busy}, kDeleteWhileRecordingMessage},
      {"take, named another way", Activity::take, {spelled}, kDeleteWhileRecordingMessage},
      {"import", Activity::import, {root() / "Other" / "s", spelled}, kDeleteWhileImportingMessage},
      {"transcription", Activity::transcription, {busy}, kDeleteWhileTranscribingMessage},
      {"transcription, named another way",
       Activity::transcription,
       {spelled},
       kDeleteWhileTranscribingMessage},
      {"documents", Activity::documents, {spelled}, kDeleteWhileAddingDocumentsMessage},
      {"slide text of any session",
       Activity::slide_text,
       {root()},
       kDeleteWhileWritingSlideTextMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leases end with this vector at the close of each round, so the next case starts with
    // nothing held.
    std::vector<state::SessionActivities::Lease> leases;
    for (const auto& f : c.folders) {
      leases.push_back(state_.activities->begin(c.activity, f));
      // begin may refuse, and a refused lease would hold nothing, so the deletion below would then
      // test the wrong thing.
      ASSERT_TRUE(leases.back()) << leases.back().refusal();
    }
    auto r = delete_session(state_, "Physics", "busy");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    // The refusal must come before anything is removed from the folder.
    EXPECT_EQ(read_file(busy / "audio.wav"), "RIFF");
  }
  // Work in another session does not hold this one.
  for (const Activity a : {Activity::take, Activity::import, Activity::transcription,
                           Activity::documents, Activity::slide_text}) {
    SCOPED_TRACE(state::activity_name(a));
    const auto lease = state_.activities->begin(a, elsewhere);
    ASSERT_TRUE(lease);
    // Made anew in each round, because the deletion that follows removes it.
    const fs::path other = put_session("Physics", "other", "2025-03-03T09:00:00+01:00");
    ASSERT_TRUE(delete_session(state_, "Physics", "other").has_value());
    EXPECT_FALSE(fs::exists(other));
  }
  // And once the work has ended, the session goes.
  ASSERT_TRUE(delete_session(state_, "Physics", "busy").has_value());
  EXPECT_FALSE(fs::exists(busy));
}

// Course and session folders that are links, planted by anyone with access to the files, count as
// absent: no operation reads through them or writes into what they point to.
TEST_F(SessionOps, LinkedCourseAndSessionFoldersCountAsAbsent) {
  TempDir outside;
  const fs::path real = put_session("Physics", "real", "2025-03-03T09:00:00+01:00");
  // The outside holds a readable session under the same names, so a followed link would work.
  write_file(outside.path() / "s" / "session.json", read_file(real / "session.json"));
  write_file(outside.path() / "session.json", read_file(real / "session.json"));
  fs::create_directory_symlink(outside.path(), root() / "Linked");            // a course
  fs::create_directory_symlink(outside.path(), root() / "Physics" / "mine");  // a session
  write_file(inputs_.path() / "notes.pdf",
             marrowby_lib::slide_text::testing::make_pdf({{"Notes"}}));
  const std::string notes = (inputs_.path() / "notes.pdf").string();
  // Taken after the outside folder is complete; comparing with it later shows that nothing was
  // added, changed or removed there.
  const auto before = marrowby_lib::testing::snapshot(outside.path());

  EXPECT_EQ(list_sessions("Linked").value(), std::vector<SessionMeta>{});
  // Only "real" is listed: the linked folder "mine" also leads to a readable record but is left
  // out.
  ASSERT_EQ(list_sessions("Physics").value().size(), 1u);
  EXPECT_EQ(open_session(state_, "Linked", "s").error(),
            "session not found: " + (root() / "Linked" / "s").string());
  EXPECT_EQ(open_session(state_, "Physics", "mine").error(),
            "session not found: " + (root() / "Physics" / "mine").string());
  EXPECT_EQ(state_.session->active(), std::nullopt);

  // Creation does not report the linked course as absent but names the link, since it would
  // otherwise have to write through it.
  auto created = create_session(state_, "Linked", {notes}, std::nullopt);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), (root() / "Linked").string() + ": symbolic link not followed");

  // A session that became a link after it was opened: adding documents or exporting through it
  // is refused.
  for (const fs::path& active : {root() / "Physics" / "mine", root() / "Linked" / "s"}) {
    // Selected directly because open_session refuses both paths.
    state_.session->set_active(active);
    auto added = add_documents(state_, {notes});
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().ends_with(": symbolic link not followed")) << added.error();
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);

  // A document name already taken by a planted link is not written through it.
  fs::create_symlink(outside.path() / "session.json", real / "notes.pdf");
  state_.session->set_active(real);
  auto added = add_documents(state_, {notes});
  ASSERT_TRUE(added.has_value()) << added.error();
  // The taken name is passed over for a numbered one, and the document is still added.
  EXPECT_EQ(added->documents.back().original_filename, "notes (1).pdf");
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);
}

TEST_F(SessionOps, ALinkedSessionRecordIsNotReadOrReplaced) {
  TempDir outside;
  const fs::path real = put_session("Physics", "real", "2025-03-03T09:00:00+01:00");
  // Here the session folder is real and only its record becomes a link, so checking the folders
  // alone would not catch it.
  fs::rename(real / "session.json", outside.path() / "session.json");
  fs::create_symlink(outside.path() / "session.json", real / "session.json");
  const auto before = marrowby_lib::testing::snapshot(outside.path());

  EXPECT_EQ(open_session(state_, "Physics", "real").error(), "session not found: " + real.string());
  state_.session->set_active(real);
  // Opening reports the session as not found, while adding documents to the selected one names the
  // linked record.
  EXPECT_EQ(add_documents(state_, {}).error(),
            (real / "session.json").string() + ": symbolic link not followed");
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), before);
}

TEST_F(SessionOps, CurrentSessionIsEmptyAtFirst) {
  // Nothing has been created or opened in this state, so the reply is nullopt and not an empty
  // path.
  EXPECT_EQ(current_session(state_), std::nullopt);
}

}  // namespace
}  // namespace marrowby_lib::session
