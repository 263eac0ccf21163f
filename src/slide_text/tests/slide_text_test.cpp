/*
 * Checks slide text from the bottom up: splitting a PDF's text into pages, the JSON form of the
 * record, extraction from real PDFs, and merging one page's text into a stored record. The record
 * lives beside the PDF under its full name plus .text.json, and read_sidecar and sidecar_path both
 * take the PDF's path, not the record's. Merging finds the document through session.json before it
 * touches that file. Where a planted link, FIFO or device might block a call, it runs in a child
 * process so that waiting shows up as a failure.
 */
#include "slide_text/slide_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_pdf.h"
#include "testing/fixtures.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::slide_text::testing::make_pdf;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// Pages are numbered from 1 by form feeds before blank ones are dropped: "A\f\fB" gives pages 1
// and 3, and a leading feed makes X page 2. A trailing feed adds no page. Trimming works on both
// ends of a page, Unicode spaces included, and leaves inner line breaks and indents alone.
TEST(TextLayerPages, SplitAtFormFeedsNumberedAndTrimmed) {
  struct Case {
    std::string text;
    std::vector<PageText> pages;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"Only", {{1, "Only"}}},
      {"A\f\fB", {{1, "A"}, {3, "B"}}},
      {"A\fB\f", {{1, "A"}, {2, "B"}}},
      {"\fX", {{2, "X"}}},
      {" \t first\n second \n", {{1, "first\n second"}}},
      {"\xC2\xA0\xE3\x80\x80wide\xE2\x80\x83", {{1, "wide"}}},  // no-break, ideographic, em space
  };
  for (const auto& c : cases) EXPECT_EQ(pages_from_text_layer(c.text), c.pages) << c.text;
}

// The exact bytes are fixed: key order, two-space indent, an empty list kept as [] and no newline
// at the end. The parser still accepts white space after the closing brace.
TEST(SlideTextFile, PrettyFormAndStrictReadRoundTrip) {
  DocumentText doc{"doc_0", "deck.pdf", {{1, "A \"q\"\n\\"}, {3, "B"}}};
  const std::string expected =
      "{\n  \"doc_id\": \"doc_0\",\n  \"source_filename\": \"deck.pdf\",\n  \"pages\": [\n    {\n"
      "      \"index\": 1,\n      \"text\": \"A \\\"q\\\"\\n\\\\\"\n    },\n    {\n      "
      "\"index\": 3,\n"
      "      \"text\": \"B\"\n    }\n  ]\n}";
  EXPECT_EQ(to_pretty_bytes(doc), expected);
  EXPECT_EQ(to_pretty_bytes(DocumentText{"d", "s", {}}),
            "{\n  \"doc_id\": \"d\",\n  \"source_filename\": \"s\",\n  \"pages\": []\n}");
  auto back = parse_document_text(expected + " \n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);
}

TEST(SlideTextFile, ReadSidecarRefusesWhatIsNotTheRecord) {
  TempDir dir;
  const fs::path pdf = dir.path() / "x.pdf";
  EXPECT_EQ(read_sidecar(pdf), std::nullopt) << "no file";
  // Unknown keys are ignored at both levels, but a missing or repeated field, trailing text or a
  // top-level array makes the whole record unreadable. An index must be a whole number that fits
  // 32 unsigned bits: 4294967296 is 2^32, one past the largest. A refusal gives the same nullopt
  // as an absent file.
  struct Case {
    std::string bytes;
    bool readable;
  } cases[] = {
      {R"({"doc_id":"a","source_filename":"b","pages":[{"index":2,"text":"t","extra":1}],"x":0})",
       true},
      {R"({"doc_id":"a","source_filename":"b"})", false},
      {R"({"doc_id":"a","doc_id":"a","source_filename":"b","pages":[]})", false},
      {R"({"doc_id":"a","source_filename":"b","pages":[{"index":-1,"text":"t"}]})", false},
      {R"({"doc_id":"a","source_filename":"b","pages":[{"index":4294967296,"text":"t"}]})", false},
      {R"({"doc_id":"a","source_filename":"b","pages":[{"index":1.5,"text":"t"}]})", false},
      {R"({"doc_id":"a","source_filename":"b","pages":[{"index":1,"text":null}]})", false},
      {R"({"doc_id":"a","source_filename":"b","pages":[]} x)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    write_file(sidecar_path(pdf), c.bytes);
    EXPECT_EQ(read_sidecar(pdf).has_value(), c.readable) << c.bytes;
  }
  // The suffix goes after the whole name, so x.pdfx looks for x.pdfx.text.json and does not find
  // the file the loop left for x.pdf.
  EXPECT_EQ(read_sidecar(pdf.string() + "x"), std::nullopt);
  EXPECT_EQ(sidecar_path("/a/b/lecture.pdf"), fs::path("/a/b/lecture.pdf.text.json"));
}

// The record carries the file name without its folder. Page 2 is blank, so it is missing from the
// list while the next page keeps index 3, and the returned value matches the bytes on disk.
TEST(ExtractAndWrite, RealPdfPagesWithBlankPageCounted) {
  TempDir dir;
  const fs::path pdf = dir.path() / "Week 1.pdf";
  write_file(pdf, make_pdf({{"Intro to Limits", "second line"}, {}, {"Third (page)"}}));
  auto doc = extract_and_write(pdf, "doc_7");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->doc_id, "doc_7");
  EXPECT_EQ(doc->source_filename, "Week 1.pdf");
  ASSERT_EQ(doc->pages.size(), 2u);
  EXPECT_EQ(doc->pages[0].index, 1u);
  EXPECT_EQ(doc->pages[0].text, "Intro to Limits\nsecond line");
  EXPECT_EQ(doc->pages[1].index, 3u);
  EXPECT_EQ(doc->pages[1].text, "Third (page)");
  EXPECT_EQ(read_file(dir.path() / "Week 1.pdf.text.json"), to_pretty_bytes(*doc));
}

TEST(ExtractAndWrite, FormFeedInsideAPageDoesNotShiftLaterPages) {
  TempDir dir;
  const fs::path pdf = dir.path() / "ff.pdf";
  write_file(pdf, make_pdf({{"one\ftwo"}, {"next"}}));
  auto layer = pdf_text_layer(pdf);
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  // Two pages need one separator. Had the feed inside the first page survived, the layer would
  // hold two and "next" would be numbered 3, tying its text to the wrong slide.
  EXPECT_EQ(std::count(layer->begin(), layer->end(), '\f'), 1) << "only the page break";
  auto doc = extract_and_write(pdf, "doc_0");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->pages.size(), 2u);
  EXPECT_EQ(doc->pages[1].index, 2u);
  EXPECT_EQ(doc->pages[1].text, "next");
}

TEST(ExtractAndWrite, FailuresNameTheFileAndWriteNothing) {
  TempDir dir;
  const fs::path damaged = dir.path() / "damaged.pdf";
  write_file(damaged, "%PDF-1.4\nthis is not a PDF at all");
  auto r = extract_and_write(damaged, "doc_0");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("poppler failed for " + damaged.string() + ": "))
      << r.error().message;
  EXPECT_EQ(r.error().past_limits, "") << "a damaged file may be read again";
  EXPECT_FALSE(fs::exists(sidecar_path(damaged)));

  auto missing = extract_and_write(dir.path() / "missing.pdf", "doc_0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "poppler failed for " + (dir.path() / "missing.pdf").string() +
                                 ": No such file or directory (os error 2)");
}

// The PDF is read only as a regular file of its folder: a link (to a PDF outside, or to the zero
// device), a FIFO or a device in its place is named, never read or waited on.
TEST(ExtractAndWrite, APdfBehindALinkOrASpecialFileIsNotRead) {
  TempDir dir;
  TempDir outside;
  write_file(outside.path() / "outside.pdf", make_pdf({{"OUTSIDE"}}));
  const fs::path pdf = dir.path() / "deck.pdf";
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Clears the entry of the previous round; for a link this removes the link and leaves its
    // target.
    fs::remove(pdf);
    if (!entry.plant(pdf, outside.path() / "outside.pdf")) continue;
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto r = extract_and_write(pdf, "doc_0");
      return r ? std::string("extracted") : r.error().message;
    });
    ASSERT_TRUE(answer) << "the extraction waited on the planted entry";
    EXPECT_EQ(*answer, "poppler failed for " + pdf.string() + ": " +
                           (entry.is_link ? "symbolic link not followed" : "not a regular file"));
    EXPECT_FALSE(fs::exists(sidecar_path(pdf)));
  }
  EXPECT_FALSE(fs::exists(outside.path() / "outside.pdf.text.json"));
}

// A PDF without text still gets its file, with an empty list, so a later backfill, which goes by
// the file's presence, counts it as existing.
TEST(ExtractAndWrite, WhiteSpaceOnlyPdfGetsEmptyPages) {
  TempDir dir;
  const fs::path pdf = dir.path() / "blank.pdf";
  write_file(pdf, make_pdf({{}, {"   "}}));
  auto doc = extract_and_write(pdf, "doc_1");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_TRUE(doc->pages.empty());
  EXPECT_TRUE(read_file(sidecar_path(pdf)).ends_with("\"pages\": []\n}"));
}

// A session folder with a session.json listing documents.
class PersistSlideOcr : public ::testing::Test {
 protected:
  // Only session.json is written; the folder holds no PDF, and merging does not need one. The
  // entries after the first have names that are empty, absent, of the wrong type or lead out of
  // the folder, and the last repeats doc_0 to show which one wins.
  void SetUp() override {
    folder_ = dir_.path() / "Physics" / "Physics_2025-03-03_090507";
    fs::create_directories(folder_);
    write_session(R"({"session_id":"s","documents":[
      {"id":"doc_0","pdf_filename":"deck.pdf"},
      {"id":"doc_1","pdf_filename":""},
      {"id":"doc_2"},
      {"id":"doc_3","pdf_filename":7},
      {"id":"doc_4","pdf_filename":"../outside.pdf"},
      {"id":"doc_5","pdf_filename":"/tmp/abs.pdf"},
      {"id":"doc_6","pdf_filename":".."},
      {"id":"doc_0","pdf_filename":"second.pdf"}]})");
  }
  void write_session(const std::string& bytes) {
    session_bytes_ = bytes;
    write_file(folder_ / "session.json", bytes);
  }
  std::optional<DocumentText> sidecar() { return read_sidecar(folder_ / "deck.pdf"); }

  TempDir dir_;
  fs::path folder_;
  std::string session_bytes_;
};

TEST_F(PersistSlideOcr, CreatesTheFileForADocumentWithoutOneEvenWithoutThePdf) {
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 4, "  slide four \n").has_value());
  EXPECT_EQ(sidecar(), (DocumentText{"doc_0", "deck.pdf", {{4, "slide four"}}}));
  EXPECT_FALSE(fs::exists(folder_ / "second.pdf.text.json")) << "only the first entry counts";
  EXPECT_EQ(read_file(folder_ / "session.json"), session_bytes_) << "session.json is never written";
}

// The stored record is out of order and has its own id and file name, which both survive the
// merge. Replacing page 1 leaves the order 3, 1, 5, while adding page 4 sorts the list to 1, 3, 4,
// 5.
TEST_F(PersistSlideOcr, MergesIntoExistingPages) {
  write_file(folder_ / "deck.pdf.text.json",
             to_pretty_bytes(DocumentText{"orig", "deck-src.pdf", {{3, "c"}, {1, "a"}, {5, "e"}}}));
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 1, "A!").has_value());
  EXPECT_EQ(sidecar(), (DocumentText{"orig", "deck-src.pdf", {{3, "c"}, {1, "A!"}, {5, "e"}}}))
      << "replacing keeps the stored order";
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 4, "d").has_value());
  EXPECT_EQ(sidecar(),
            (DocumentText{"orig", "deck-src.pdf", {{1, "A!"}, {3, "c"}, {4, "d"}, {5, "e"}}}));
  // White space alone does not delete the page: page 3, second after the sort, stays with empty
  // text. Page 0 is accepted too and goes to the front.
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 3, " \t\n").has_value());
  EXPECT_EQ(sidecar()->pages[1], (PageText{3, ""}));
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 0, "zero").has_value());
  EXPECT_EQ(sidecar()->pages[0], (PageText{0, "zero"}));
}

TEST_F(PersistSlideOcr, UnparseableFileIsReplacedButUnreadableOneIsKept) {
  write_file(folder_ / "deck.pdf.text.json", "{ not json");
  ASSERT_TRUE(merge_page_text(folder_, "doc_0", 2, "b").has_value());
  EXPECT_EQ(sidecar(), (DocumentText{"doc_0", "deck.pdf", {{2, "b"}}}));

  // Something that exists but cannot be read must not be overwritten by a one-page record.
  fs::remove(folder_ / "deck.pdf.text.json");
  // A directory under the record's name gives a read error that holds for the superuser too,
  // unlike the permission case below.
  fs::create_directories(folder_ / "deck.pdf.text.json");
  auto r = merge_page_text(folder_, "doc_0", 2, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  if (::getuid() != 0) {
    fs::remove(folder_ / "deck.pdf.text.json");
    // With two pages stored, treating the denied read as an absent file would leave only page 3.
    const std::string kept =
        to_pretty_bytes(DocumentText{"doc_0", "deck.pdf", {{1, "a"}, {2, "b"}}});
    write_file(folder_ / "deck.pdf.text.json", kept);
    fs::permissions(folder_ / "deck.pdf.text.json", fs::perms::none);
    auto denied = merge_page_text(folder_, "doc_0", 3, "c");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    fs::permissions(folder_ / "deck.pdf.text.json", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(folder_ / "deck.pdf.text.json"), kept);
  }
}

// A slide-text file that is a link or a special file is neither read nor replaced: the message
// names it and what it is, and nothing blocks.
TEST_F(PersistSlideOcr, ALinkOrSpecialSlideTextFileIsNamedAndKept) {
  TempDir outside;
  const fs::path outside_text = outside.path() / "deck.pdf.text.json";
  write_file(outside_text, to_pretty_bytes(DocumentText{"x", "x.pdf", {{1, "OUTSIDE"}}}));
  const auto outside_before = marrowby_lib::testing::snapshot(outside.path());
  const fs::path sidecar = folder_ / "deck.pdf.text.json";
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    fs::remove(sidecar);
    if (!entry.plant(sidecar, outside_text)) continue;
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto r = merge_page_text(folder_, "doc_0", 2, "b");
      return r ? std::string("written") : r.error();
    });
    ASSERT_TRUE(answer) << "the merge waited on the planted entry";
    EXPECT_EQ(*answer, sidecar.string() + ": " +
                           (entry.is_link ? "symbolic link not followed" : "not a regular file"));
    // symlink_status does not follow the entry, so this tells a link still in place from a regular
    // file written over it.
    EXPECT_EQ(fs::symlink_status(sidecar).type() == fs::file_type::symlink, entry.is_link)
        << "the entry is kept";
  }
  EXPECT_EQ(marrowby_lib::testing::snapshot(outside.path()), outside_before);
}

// An empty pdf_filename means there is no rendered PDF, while one that is absent or not a string
// makes the entry count as not found. Ids are compared with case, and a name with a folder part or
// just .. is invalid.
TEST_F(PersistSlideOcr, FailuresInOrderAndNothingWritten) {
  struct Case {
    std::string doc_id;
    std::string message;
  } cases[] = {
      {"doc_1", "document has no rendered PDF"},
      {"doc_2", "document doc_2 not found in session"},
      {"doc_3", "document doc_3 not found in session"},
      {"doc_9", "document doc_9 not found in session"},
      {"DOC_0", "document DOC_0 not found in session"},
      {"doc_4", "document doc_4 has an invalid pdf_filename"},
      {"doc_5", "document doc_5 has an invalid pdf_filename"},
      {"doc_6", "document doc_6 has an invalid pdf_filename"},
  };
  for (const auto& c : cases) {
    auto r = merge_page_text(folder_, c.doc_id, 1, "x");
    ASSERT_FALSE(r.has_value()) << c.doc_id;
    EXPECT_EQ(r.error(), c.message);
  }
  // These are the places doc_4 and doc_5 would have led to: ../outside.pdf from the session folder
  // is Physics/outside.pdf.
  EXPECT_FALSE(fs::exists(dir_.path() / "Physics" / "outside.pdf.text.json"));
  EXPECT_FALSE(fs::exists("/tmp/abs.pdf.text.json"));
  // Only session.json is in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  // An object in place of the documents array reads as a session without the document, while
  // cut-off JSON and a missing session.json each come back as their own error.
  write_session(R"({"documents":{"id":"doc_0"}})");
  EXPECT_EQ(merge_page_text(folder_, "doc_0", 1, "x").error(),
            "document doc_0 not found in session");
  write_session("{\"documents\": [");
  auto bad = merge_page_text(folder_, "doc_0", 1, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("EOF while parsing")) << bad.error();
  fs::remove(folder_ / "session.json");
  EXPECT_EQ(merge_page_text(folder_, "doc_0", 1, "x").error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace marrowby_lib::slide_text
