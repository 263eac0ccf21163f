/*
 * Runs the library-wide backfill of slide text on throwaway libraries and checks both the report
 * it returns and the files it leaves on disk. The backfill takes no path, so a TempHome must be
 * alive and the library laid out under its library_root() before the call. Apart from the
 * empty-home case, the tests plant courses, sessions and PDFs, run the walk, then compare counts,
 * messages and slide-text files. Where a planted entry could block the walk, it runs in a child
 * process, so a hang becomes a failed assertion.
 */
#include "slide_text/backfill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "marrowby_json/json.h"
#include "slide_text/slide_text.h"
#include "test_pdf.h"
#include "testing/fixtures.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::slide_text::testing::make_pdf;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

std::string compact(const BackfillReport& r) {
  return marrowby_json::dump_compact(to_ordered_json(r));
}

TEST(Backfill, NoLibraryYetReportsZeros) {
  TempHome home;
  auto r = backfill_slide_text();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      compact(*r),
      R"({"sessions_scanned":0,"docs_scanned":0,"sidecars_created":0,"sidecars_existing":0,"failures":[]})");
}

// A library with one real course, Physics, among entries the walk must pass over. gtest builds a
// new fixture for each test, so a test may change it freely.
class BackfillLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.library_root();
    s1_ = root_ / "Physics" / "Physics_2025-03-03_090507";
    write_file(root_ / ".config.json", "{}");
    write_file(root_ / "notes.txt", "x");
    // Dot-folders and links at the top level are not courses.
    write_session(root_ / ".index" / "s" / "session.json", "deck.pdf");
    write_file(root_ / ".index" / "s" / "deck.pdf", make_pdf({{"hidden"}}));
    write_session(root_ / ".Dot" / "s" / "session.json", "deck.pdf");
    write_file(root_ / ".Dot" / "s" / "deck.pdf", make_pdf({{"hidden"}}));

    write_file(s1_ / "session.json", R"({"documents":[
      {"id":"doc_0","pdf_filename":"fresh.pdf"},
      {"id":"doc_1","pdf_filename":"has.pdf"},
      {"id":"doc_2","pdf_filename":""},
      {"id":"doc_3","pdf_filename":"gone.pdf"},
      {"id":"doc_4","pdf_filename":"damaged.pdf"},
      {"id":"doc_5","pdf_filename":"../../escape.pdf"},
      {"id":7,"pdf_filename":"noid.pdf"},
      {"id":"doc_8"}]})");
    write_file(s1_ / "fresh.pdf", make_pdf({{"Fresh"}, {}, {"Page 3"}}));
    write_file(s1_ / "has.pdf", make_pdf({{"Has"}}));
    // These bytes are not valid JSON, yet the file counts as existing, because only its presence
    // matters to the walk.
    write_file(s1_ / "has.pdf.text.json", "damaged but present");
    write_file(s1_ / "damaged.pdf", "%PDF-1.4 garbage");
    // This is where ../../escape.pdf leads from the session folder. The PDF exists and is
    // readable, so the failure expected for doc_5 comes from the name check and not from a missing
    // file.
    write_file(root_ / "escape.pdf", make_pdf({{"outside"}}));
    write_file(s1_ / "noid.pdf", make_pdf({{"No id"}}));
    // A folder without session.json and a dot-folder with a broken one both count as sessions, yet
    // add no documents and no failures; dot-names are skipped only at the top level.
    fs::create_directories(root_ / "Physics" / "no_record");
    write_file(root_ / "Physics" / ".hidden" / "session.json", "not json");
    write_file(root_ / "Physics" / "stray.pdf", "x");
    // Following either link would reach the same session again and raise sessions_scanned above 3.
    fs::create_symlink(root_ / "Physics", root_ / "LinkedCourse");
    fs::create_directory_symlink(s1_, root_ / "Physics" / "linked_session");
  }
  static void write_session(const fs::path& p, const std::string& pdf) {
    // The name is spliced into the JSON without escaping, so it must hold no quotes or
    // backslashes.
    write_file(p, R"({"documents":[{"id":"doc_0","pdf_filename":")" + pdf + R"("}]})");
  }

  TempHome home_;
  fs::path root_, s1_;
};

TEST_F(BackfillLibrary, WalksCoursesAndCountsEveryOutcome) {
  auto r = backfill_slide_text();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->sessions_scanned, 3u) << "the session, the one without a record and .hidden";
  // Two created, one existing and two failed account for five of these six. gone.pdf, listed in
  // the record but absent on disk, leaves neither a failure nor a slide-text file.
  EXPECT_EQ(r->docs_scanned, 6u);
  EXPECT_EQ(r->sidecars_created, 2u);
  EXPECT_EQ(r->sidecars_existing, 1u);
  ASSERT_EQ(r->failures.size(), 2u);
  const std::string damaged = (s1_ / "damaged.pdf").string();
  // The path appears twice because the backfill puts it before the extraction's own message, which
  // names the file too. Only the start is compared, as the cause after it is not fixed here.
  EXPECT_TRUE(r->failures[0].starts_with(damaged + ": poppler failed for " + damaged + ": "))
      << r->failures[0];
  EXPECT_EQ(r->failures[1],
            (s1_ / "../../escape.pdf").string() + ": pdf_filename is not a plain file name");

  // The blank second page is left out but still counted, so the third page keeps index 3.
  EXPECT_EQ(read_sidecar(s1_ / "fresh.pdf"),
            (DocumentText{"doc_0", "fresh.pdf", {{1, "Fresh"}, {3, "Page 3"}}}));
  EXPECT_EQ(read_sidecar(s1_ / "noid.pdf")->doc_id, "");
  EXPECT_EQ(read_file(s1_ / "has.pdf.text.json"), "damaged but present")
      << "existing files are not read";
  EXPECT_FALSE(fs::exists(root_ / "escape.pdf.text.json"));
  EXPECT_FALSE(fs::exists(root_ / ".index" / "s" / "deck.pdf.text.json"));
  EXPECT_FALSE(fs::exists(root_ / ".Dot" / "s" / "deck.pdf.text.json"));
  EXPECT_FALSE(fs::exists(s1_ / "gone.pdf.text.json"));
}

// Existing files go from one to three as the first run's two join the one for has.pdf. The two
// failures left no slide-text file, so they come up again.
TEST_F(BackfillLibrary, SecondRunFindsWhatTheFirstWroteAndRetriesFailures) {
  ASSERT_TRUE(backfill_slide_text().has_value());
  const std::string fresh = read_file(s1_ / "fresh.pdf.text.json");
  auto r = backfill_slide_text();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sidecars_created, 0u);
  EXPECT_EQ(r->sidecars_existing, 3u);
  EXPECT_EQ(r->failures.size(), 2u);
  EXPECT_EQ(read_file(s1_ / "fresh.pdf.text.json"), fresh);
}

// A PDF outside the library behind a link in a session, or a FIFO or device in a PDF's place, is
// never read, so its text never reaches the library; a link or special file in the place of a
// slide-text file is not replaced. Each is named in the report, and the walk never waits.
TEST(Backfill, LinksAndSpecialFilesAreNamedNeverRead) {
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    TempHome home;
    marrowby_lib::testing::TempDir outside;
    const fs::path outside_pdf = outside.path() / "outside.pdf";
    write_file(outside_pdf, make_pdf({{"OUTSIDE text"}}));
    write_file(outside.path() / "outside.pdf.text.json", "{}");
    const fs::path s = home.library_root() / "Physics" / "s1";
    write_file(s / "session.json", R"({"documents":[
      {"id":"doc_0","pdf_filename":"linked.pdf"},
      {"id":"doc_1","pdf_filename":"real.pdf"}]})");
    write_file(s / "real.pdf", make_pdf({{"Inside"}}));
    // A false result means this kind of entry could not be planted, so it is skipped. Once the
    // first succeeds, the second has to as well.
    if (!entry.plant(s / "linked.pdf", outside_pdf)) continue;
    ASSERT_TRUE(entry.plant(s / "real.pdf.text.json", outside.path() / "outside.pdf.text.json"));
    // A session whose record is a link to one outside is not walked into.
    const fs::path s2 = home.library_root() / "Physics" / "s2";
    fs::create_directories(s2);
    write_file(outside.path() / "session.json",
               R"({"documents":[{"id":"doc_0","pdf_filename":"x.pdf"}]})");
    fs::create_symlink(outside.path() / "session.json", s2 / "session.json");
    write_file(s2 / "x.pdf", make_pdf({{"x"}}));
    const auto outside_before = marrowby_lib::testing::snapshot(outside.path());

    // Opening a FIFO can block for ever, so the walk runs in a child that hands back its report as
    // text; no answer means it did not finish.
    auto answer = marrowby_lib::testing::run_in_child([] {
      auto r = backfill_slide_text();
      return r ? compact(*r) : r.error();
    });
    ASSERT_TRUE(answer) << "the backfill waited on a planted entry";
    const std::string why = entry.is_link ? "symbolic link not followed" : "not a regular file";
    // Both sessions count, but s2 adds no document because its record is a link. The first failure
    // names the PDF, the second the slide-text path, since real.pdf itself is fine and only its
    // output place is taken.
    EXPECT_EQ(*answer, marrowby_json::dump_compact(nlohmann::ordered_json{
                           {"sessions_scanned", 2},
                           {"docs_scanned", 2},
                           {"sidecars_created", 0},
                           {"sidecars_existing", 0},
                           {"failures",
                            {(s / "linked.pdf").string() + ": " + why,
                             (s / "real.pdf.text.json").string() + ": " + why}}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s / "linked.pdf.text.json")));
    EXPECT_FALSE(fs::exists(s2 / "x.pdf.text.json"));
    EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), outside_before);
  }
}

// A PDF that could not be read within the limits is not read again: not when its record says so
// (the import wrote it: here on a PDF that would read, to show it is not read), and not when this
// program found it so before and the file is unchanged. A file written anew is read again.
TEST(Backfill, APdfPastTheReadingLimitsIsNeverReadAgain) {
  TempHome home;
  const fs::path s = home.library_root() / "Physics" / "s1";
  const std::string recorded =
      "the document could not be read: reading it took longer than 60 seconds";
  write_file(s / "session.json", R"({"documents":[
      {"id":"doc_0","pdf_filename":"recorded.pdf","error":")" +
                                     recorded + R"("},
      {"id":"doc_1","pdf_filename":"flat.pdf","error":"XFA flattened via AdobeAcrobat; )" +
                                     recorded + R"("},
      {"id":"doc_2","pdf_filename":"wordy.pdf","error":null},
      {"id":"doc_3","pdf_filename":"other.pdf","error":"XFA flattened via AdobeAcrobat"}]})");
  // Twelve lines of 30 letters make 360 a page, so three pages hold 1080, just past the 1000-byte
  // limit of the first run.
  const std::vector<std::string> page(12, std::string(30, 'x'));
  for (const char* name : {"recorded.pdf", "flat.pdf", "wordy.pdf", "other.pdf"})
    write_file(s / name, make_pdf({page, page, page}));
  const auto failure = [&](const char* pdf, const std::string& why) {
    return (s / pdf).string() + ": " + why;
  };
  const std::string wordy_past =
      failure("wordy.pdf", "poppler failed for " + (s / "wordy.pdf").string() +
                               ": the document could not be read: its text is larger than 0 MiB");

  // The text limit stops the reading of the PDF whose record says nothing.
  auto first = backfill_slide_text(ReadLimits{.max_text_bytes = 1000});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->sidecars_created, 0u) << "other.pdf is past the small limit too";
  // The first two messages repeat the record's error text as it stands; the last two come from
  // reading. The notice recorded for other.pdf says nothing of limits, so that PDF is tried.
  EXPECT_EQ(first->failures,
            (std::vector<std::string>{
                failure("recorded.pdf", recorded),
                failure("flat.pdf", "XFA flattened via AdobeAcrobat; " + recorded), wordy_past,
                failure("other.pdf", "poppler failed for " + (s / "other.pdf").string() +
                                         ": the document could not be "
                                         "read: its text is larger than 0 "
                                         "MiB")}));

  // Under the product's limits each of them would read; only other.pdf's file is new to it...
  write_file(s / "other.pdf", make_pdf({{"Other, written again"}}));
  auto second = backfill_slide_text();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->sidecars_created, 1u);
  // wordy.pdf still fails with the first run's 0 MiB message although the default limits would let
  // it through, so the earlier finding is reused while the file is unchanged.
  EXPECT_EQ(second->failures,
            (std::vector<std::string>{
                failure("recorded.pdf", recorded),
                failure("flat.pdf", "XFA flattened via AdobeAcrobat; " + recorded), wordy_past}));
  EXPECT_EQ(read_sidecar(s / "other.pdf")->pages[0].text, "Other, written again");
  for (const char* name : {"recorded.pdf", "flat.pdf", "wordy.pdf"})
    EXPECT_FALSE(fs::exists(sidecar_path(s / name))) << name;

  // ... and so is wordy.pdf's once it is written again.
  write_file(s / "wordy.pdf", make_pdf({page}));
  auto third = backfill_slide_text();
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->sidecars_created, 1u);
  EXPECT_TRUE(fs::exists(sidecar_path(s / "wordy.pdf")));
}

TEST_F(BackfillLibrary, UnreadableCourseFolderFailsTheWalk) {
  if (::getuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::permissions(root_ / "Physics", fs::perms::none);
  auto r = backfill_slide_text();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave a
  // folder that the cleanup could not empty.
  fs::permissions(root_ / "Physics", fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace marrowby_lib::slide_text
