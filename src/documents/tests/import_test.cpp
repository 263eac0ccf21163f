/*
 * These tests run import_paths on real files in temporary folders, then check both the Document
 * records it returns and what is left in the session folder. The converter and the flattener are
 * shell scripts that copy a ready-made PDF, so child processes, naming and slide text are
 * exercised without the real programs. A script is found through PATH or a FlattenerSetup, so it
 * has to be in place before the import call. The last test goes further: it saves the imported
 * records as session.json and lets the slide-text backfill read them.
 */
#include "documents/import.h"

#include <gtest/gtest.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>

#include "documents/conversion.h"
#include "slide_text/backfill.h"
#include "slide_text/slide_text.h"
#include "slide_text/tests/test_pdf.h"
#include "test_tools.h"
#include "testing/fixtures.h"

namespace marrowby_lib::documents {

// Readable failure output.
void PrintTo(const Document& d, std::ostream* os) {
  *os << marrowby_json::dump_compact(to_ordered_json(d));
}

namespace {

namespace fs = std::filesystem;
using marrowby_lib::documents::testing::kNotFound;
using marrowby_lib::documents::testing::ScopedEnv;
using marrowby_lib::documents::testing::write_script;
using marrowby_lib::slide_text::testing::make_pdf;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// Counts direct children only, but includes hidden ones, so a leftover temporary copy would show
// up in the tests that expect 0 or 1.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A session folder, a folder of inputs, and a search path holding only our fake soffice (when
// installed).
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(session_);
    fs::create_directories(bin_);
    write_file(template_pdf_, make_pdf({{"Converted slide"}}));
  }
  // Returns the source path to hand to import_paths. The name may carry a subfolder, as in
  // "other/lecture.pdf".
  fs::path input(const std::string& name, const std::string& bytes) {
    write_file(inputs_ / name, bytes);
    return inputs_ / name;
  }
  // A converter that writes a real PDF named after the input's stem into --outdir.
  void install_converter() {
    // The script relies on the order of the converter's arguments: the eighth is the output folder
    // and the ninth the input file. ${base%.*} drops only the last extension, so "lecture
    // (1).pptx" becomes "lecture (1).pdf", and the double quotes keep the space in that name
    // intact.
    write_script(bin_ / "soffice", "base=$(basename \"$9\"); cp '" + template_pdf_.string() +
                                       "' \"$8/${base%.*}.pdf\"\n");
  }

  // Has to stay the first member: the paths below are initialized from it in declaration order.
  // Destruction runs the other way, so path_ goes before the folder does.
  TempDir dir_;
  fs::path session_ = dir_.path() / "session";
  fs::path inputs_ = dir_.path() / "in";
  fs::path bin_ = dir_.path() / "bin";
  fs::path template_pdf_ = dir_.path() / "template.pdf";
  // bin_ comes first so that the fake soffice wins. The system folders are still needed because
  // the scripts call basename and cp.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
};

// Letter case is ignored and only the last extension counts, so "deck.pdf.bak" is judged by "bak".
// In ".pptx" the leading dot starts the name rather than an extension, and the 0xFF byte checks a
// name that is not valid UTF-8.
TEST(ImportKinds, FromTheLastExtension) {
  struct Case {
    std::string name;
    DocumentKind kind;
  } cases[] = {
      {"Slides.PPTX", DocumentKind::Pptx},     {"deck.Key", DocumentKind::Key},
      {"a.b.odp", DocumentKind::Odp},          {"old.PpT", DocumentKind::Ppt},
      {"Lecture 3.PDF", DocumentKind::Pdf},    {".pptx", DocumentKind::Unknown},
      {"notes.txt", DocumentKind::Unknown},    {"report.docx", DocumentKind::Unknown},
      {"noext", DocumentKind::Unknown},        {"x.pd\xFF", DocumentKind::Unknown},
      {"deck.pdf.bak", DocumentKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_from_file_name(c.name), c.kind) << c.name;
}

TEST_F(Import, EmptyInputWritesNothing) {
  EXPECT_TRUE(import_paths(session_, {}, 0).empty());
  EXPECT_EQ(entries(session_), 0u);
}

TEST_F(Import, MissingFileTakesItsNumberAndDeckWithoutConverterStaysACopy) {
  // Narrows the fixture's PATH to the empty bin_, so that an office suite installed in the system
  // folders cannot be found and the not-found message is certain.
  ScopedEnv no_converter("PATH", bin_.string());
  const std::string missing = (inputs_ / "Week 1.pdf").string();
  const auto key = input("deck.Key", "keynote bytes");
  auto docs = import_paths(session_, {missing, key.string()}, 3);
  ASSERT_EQ(docs.size(), 2u);
  // For a missing file the full path serves as title and file name, and the kind is Unknown in
  // spite of ".pdf". It still uses up doc_3, which is why the deck after it is doc_4.
  EXPECT_EQ(docs[0], (Document{"doc_3", missing, missing, "", DocumentKind::Unknown, false,
                               "file not found: " + missing}));
  EXPECT_EQ(docs[1],
            (Document{"doc_4", "deck", "deck.Key", "", DocumentKind::Key, false, kNotFound}));
  EXPECT_EQ(read_file(session_ / "deck.Key"), "keynote bytes");
  // The single entry is the deck's copy: the missing file and the failed conversion leave nothing
  // behind.
  EXPECT_EQ(entries(session_), 1u);
}

TEST_F(Import, PdfIsShownAsItIsWithItsSlideText) {
  // The second page has no text. The sidecar leaves it out but keeps the real page numbers,
  // counted from 1, so the expected pages are 1 and 3.
  const auto pdf = input("Lecture 3.PDF", make_pdf({{"Limits"}, {}, {"Series"}}));
  auto docs = import_paths(session_, {pdf.string()}, 0);
  ASSERT_EQ(docs.size(), 1u);
  // A PDF is its own viewable file, so the original and the PDF name are the same, with the
  // extension's capitals kept.
  EXPECT_EQ(docs[0], (Document{"doc_0", "Lecture 3", "Lecture 3.PDF", "Lecture 3.PDF",
                               DocumentKind::Pdf, true, std::nullopt}));
  auto text = slide_text::read_sidecar(session_ / "Lecture 3.PDF");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->doc_id, "doc_0");
  EXPECT_EQ(text->pages, (std::vector<slide_text::PageText>{{1, "Limits"}, {3, "Series"}}));
}

TEST_F(Import, UnsupportedFilesAreCopiedButNotShown) {
  auto docs = import_paths(session_,
                           {input("notes.txt", "n").string(), input("report.docx", "r").string(),
                            input(".pptx", "p").string()},
                           0);
  for (const auto& d : docs) {
    EXPECT_EQ(d.kind, DocumentKind::Unknown) << d.original_filename;
    EXPECT_FALSE(d.viewable);
    EXPECT_EQ(d.error, "unsupported file type");
    EXPECT_TRUE(fs::exists(session_ / d.original_filename));
  }
  // With no extension to strip, the title is the whole name.
  EXPECT_EQ(docs[2].title, ".pptx");
}

TEST_F(Import, InputsThatAreNotRegularFilesFailTheCopyWithoutBlocking) {
  fs::create_directories(inputs_ / "slides.pdf");
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here. An
  // import that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo((inputs_ / "pipe.pptx").c_str(), 0666), 0);
  auto docs = import_paths(
      session_, {(inputs_ / "slides.pdf").string(), (inputs_ / "pipe.pptx").string()}, 0);
  // Unlike a missing file, an input that exists but cannot be copied keeps its short name and the
  // kind taken from its extension.
  EXPECT_EQ(docs[0], (Document{"doc_0", "slides", "slides.pdf", "", DocumentKind::Pdf, false,
                               "could not copy file into session: Is a directory (os error 21)"}));
  EXPECT_EQ(docs[1].kind, DocumentKind::Pptx);
  EXPECT_FALSE(docs[1].viewable);
  EXPECT_TRUE(docs[1].error->starts_with("could not copy file into session: ")) << *docs[1].error;
  EXPECT_EQ(entries(session_), 0u) << "no partial copies";
}

// A NUL cuts a path short for the system: "notes.txt\0.pdf" would open notes.txt while the record
// said PDF. Such a path names no file.
TEST_F(Import, PathsHoldingANulNameNoFile) {
  // The file that the shortened path would reach has to exist; otherwise "file not found" would be
  // reported even if the path were cut at the NUL.
  input("notes.txt", "plain notes");
  // The NUL is added as a one-character string because a literal such as "\0.pdf" would end at its
  // first character when converted.
  const std::string cut = (inputs_ / "notes.txt").string() + std::string(1, '\0') + ".pdf";
  auto docs = import_paths(session_, {cut}, 0);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], (Document{"doc_0", cut, cut, "", DocumentKind::Unknown, false,
                               "file not found: " + cut}));
  EXPECT_EQ(entries(session_), 0u);
}

// A path ending in "/" or "/." is named by its last component, not by the document id; only a path
// without one (the root, "." alone, a path ending in "..") takes the id.
TEST_F(Import, TrailingSlashesAndDotsKeepTheFoldersOwnName) {
  // The subfolder "x" makes the "/./x/.." case resolve to a real folder, so that it fails in the
  // same way as the others and differs only in its name.
  fs::create_directories(inputs_ / "inputs" / "x");
  struct Case {
    std::string path;
    std::string name;
  };
  const std::string folder = (inputs_ / "inputs").string();
  const std::vector<Case> cases = {
      {folder + "/", "inputs"},
      {folder + "///", "inputs"},
      {folder + "/.", "inputs"},
      {folder + "/./", "inputs"},
      {folder + "/./.", "inputs"},
      {folder + "/./x/..", "doc_0"},
      {"/", "doc_0"},  // the root has no name of its own
      {"/.", "doc_0"},
  };
  // Each path is a folder, so each copy fails with the same error and only the chosen name varies.
  // The numbering restarts at 0 in each round, hence "doc_0" for the nameless ones.
  for (const auto& c : cases) {
    auto docs = import_paths(session_, {c.path}, 0);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].title, c.name) << c.path;
    EXPECT_EQ(docs[0].original_filename, c.name) << c.path;
    EXPECT_EQ(docs[0].error, "could not copy file into session: Is a directory (os error 21)");
  }
  EXPECT_EQ(entries(session_), 0u);
}

TEST_F(Import, NeverReplacesTheSessionsOwnFiles) {
  const std::vector<std::string> own = {"session.json", "events.jsonl",
                                        "audio.wav",    "export.md",
                                        "export.json",  "audio_20250303_090507.wav"};
  std::vector<std::string> paths;
  for (const auto& name : own) {
    // The two contents differ, so the checks below can tell a kept session file from one that was
    // overwritten.
    write_file(session_ / name, "original " + name);
    paths.push_back(input(name, "imported").string());
  }
  // No such file exists in the session, so the " (1)" expected for it cannot come from a
  // collision: the name's pattern alone is enough to keep it from being used.
  paths.push_back(
      input("audio_20990101_000000.wav", "imported").string());  // a future archive name
  auto docs = import_paths(session_, paths, 0);
  for (const auto& name : own) EXPECT_EQ(read_file(session_ / name), "original " + name);
  // The number goes before the extension, so the file type survives the renaming.
  EXPECT_EQ(docs[0].original_filename, "session (1).json");
  EXPECT_EQ(docs[2].original_filename, "audio (1).wav");
  EXPECT_EQ(docs[6].original_filename, "audio_20990101_000000 (1).wav");
  for (const auto& d : docs) EXPECT_EQ(read_file(session_ / d.original_filename), "imported");
}

TEST_F(Import, SameNamesAndDerivedNamesGetFreeNames) {
  install_converter();
  fs::create_directories(inputs_ / "other");
  const auto pdf = input("lecture.pdf", make_pdf({{"From the PDF"}}));
  const auto deck = input("lecture.pptx", "deck");
  const auto pdf2 = input("other/lecture.pdf", make_pdf({{"Second PDF"}}));
  // The names are settled in input order. The first PDF takes "lecture.pdf". The deck could keep
  // "lecture.pptx", but its PDF would then clash, so both of its files move to "lecture (1)". The
  // last PDF finds the plain name and "(1)" taken and gets "(2)".
  auto docs = import_paths(session_, {pdf.string(), deck.string(), pdf2.string()}, 0);
  EXPECT_EQ(docs[0].pdf_filename, "lecture.pdf");
  EXPECT_EQ(docs[1], (Document{"doc_1", "lecture", "lecture (1).pptx", "lecture (1).pdf",
                               DocumentKind::Pptx, true, std::nullopt}));
  EXPECT_EQ(docs[2].original_filename, "lecture (2).pdf");
  EXPECT_EQ(docs[2].pdf_filename, "lecture (2).pdf");
  // The slide text proves which content sits behind each name, which the names alone would not
  // show if one PDF had overwritten another.
  EXPECT_EQ(slide_text::read_sidecar(session_ / "lecture.pdf")->pages[0].text, "From the PDF");
  EXPECT_EQ(slide_text::read_sidecar(session_ / "lecture (1).pdf")->pages[0].text,
            "Converted slide");
  EXPECT_EQ(slide_text::read_sidecar(session_ / "lecture (2).pdf")->pages[0].text, "Second PDF");
  EXPECT_EQ(read_file(session_ / "lecture (1).pptx"), "deck");
}

TEST_F(Import, DeckFirstThenPdfKeepsBoth) {
  install_converter();
  auto docs = import_paths(session_,
                           {input("lecture.pptx", "deck").string(),
                            input("lecture.pdf", make_pdf({{"Own PDF"}})).string()},
                           5);
  // Here the deck's converted PDF claims "lecture.pdf" first, so the PDF that was really imported
  // under that name has to give way.
  EXPECT_EQ(docs[0].pdf_filename, "lecture.pdf");
  EXPECT_EQ(docs[1].original_filename, "lecture (1).pdf");
  // The sidecar of a converted PDF carries the deck's id; numbering starts at 5 in this call.
  EXPECT_EQ(slide_text::read_sidecar(session_ / "lecture.pdf")->doc_id, "doc_5");
  EXPECT_EQ(slide_text::read_sidecar(session_ / "lecture (1).pdf")->pages[0].text, "Own PDF");
}

TEST_F(Import, FailedConversionKeepsTheCopyAndTheMessage) {
  write_script(bin_ / "soffice", "printf 'boom' >&2; exit 1\n");
  auto docs = import_paths(session_, {input("Slides.PPTX", "d").string()}, 0);
  // The error joins the exit status and what the script wrote to stderr. The empty PDF name and
  // the false flag mark a deck that is stored but cannot be shown.
  EXPECT_EQ(docs[0], (Document{"doc_0", "Slides", "Slides.PPTX", "", DocumentKind::Pptx, false,
                               "soffice exited exit status: 1: boom"}));
  EXPECT_TRUE(fs::exists(session_ / "Slides.PPTX"));
}

TEST_F(Import, XfaFormsFlattenedOrShownUnflattened) {
  // An XFA entry with an empty array is enough to count as an XFA form.
  const std::string form = make_pdf({{"Form page"}}, "/AcroForm << /Fields [] /XFA [ ] >>");
  // No flattener: the unflattened copy is shown.
  const FlattenerSetup absent{dir_.path() / "absent", std::chrono::seconds(30)};
  auto plain = import_paths(session_, {input("form.pdf", form).string()}, 0, absent);
  EXPECT_EQ(plain[0].pdf_filename, "form.pdf");
  // An error text does not mean that nothing can be shown: this record is viewable and carries a
  // message as well.
  EXPECT_TRUE(plain[0].viewable);
  EXPECT_TRUE(plain[0].error->starts_with(
      "XFA detected; could not flatten (full Adobe Acrobat not installed"))
      << *plain[0].error;
  EXPECT_TRUE(fs::exists(session_ / "form.pdf.text.json"));

  // A flattener that writes a real PDF: that one is shown and gives the slide text.
  write_file(dir_.path() / "flat-template.pdf", make_pdf({{"Flattened page"}}));
  // The script writes to its sixth argument, so it depends on the order in which the flattener is
  // given its arguments.
  const FlattenerSetup copying{
      write_script(dir_.path() / "AdobeAcrobat",
                   "cp '" + (dir_.path() / "flat-template.pdf").string() + "' \"$6\"\n"),
      std::chrono::seconds(30), std::chrono::milliseconds(20)};
  // The same input goes into the same session again, so the copy becomes "form (1).pdf" and the
  // flattened file takes its name from that copy.
  auto flat = import_paths(session_, {input("form.pdf", form).string()}, 1, copying);
  EXPECT_EQ(flat[0], (Document{"doc_1", "form", "form (1).pdf", "form (1).flat.pdf",
                               DocumentKind::Pdf, true, "XFA flattened via AdobeAcrobat"}));
  EXPECT_EQ(slide_text::read_sidecar(session_ / "form (1).flat.pdf")->pages[0].text,
            "Flattened page");
  // Slide text is stored only beside the PDF that is shown, not beside the unflattened copy.
  EXPECT_FALSE(fs::exists(session_ / "form (1).pdf.text.json"));
}

TEST_F(Import, FailedSlideTextExtractionOnlyLogs) {
  // Must exist before the import, or the warning would be missed.
  kestrow_common::logging::LogCapture log;
  auto docs = import_paths(session_, {input("broken.pdf", "%PDF-1.4 nothing else").string()}, 0);
  // The file has a PDF header and no usable body. The copy is still offered for viewing and the
  // record has no error; the failure appears only in the log.
  EXPECT_EQ(docs[0], (Document{"doc_0", "broken", "broken.pdf", "broken.pdf", DocumentKind::Pdf,
                               true, std::nullopt}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "documents");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_TRUE(lines[0].text.starts_with("sidecar extraction failed: poppler failed for " +
                                        (session_ / "broken.pdf").string() + ": "))
      << lines[0].text;
  EXPECT_FALSE(fs::exists(session_ / "broken.pdf.text.json"));
}

// A PDF whose text cannot be read within the limits (here the text limit, shrunk) keeps that in
// its record, as does a converted deck's PDF; the slide-text backfill then reads neither again,
// though under the product's limits both would read.
TEST(ImportPastTheLimits, TheRecordSaysSoAndTheBackfillDoesNotReadItAgain) {
  // backfill_slide_text takes no path, so the session has to lie in the library of this temporary
  // home to be found.
  marrowby_lib::testing::TempHome home;
  TempDir tools;
  // Twelve lines of 30 characters make 360 a page, so the three pages hold 1080 characters, just
  // over the 1000-byte limit set below.
  const std::vector<std::string> page(12, std::string(30, 'x'));
  const fs::path wordy = tools.path() / "wordy.pdf";
  write_file(wordy, make_pdf({page, page, page}));
  const fs::path deck = tools.path() / "deck.pptx";
  write_file(deck, "a deck");
  write_script(tools.path() / "soffice",
               "base=$(basename \"$9\"); cp '" + wordy.string() + "' \"$8/${base%.*}.pdf\"\n");
  const ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  const fs::path session = home.library_root() / "Physics" / "s1";
  fs::create_directories(session);

  ImportSetup small;
  small.reading.max_text_bytes = 1000;
  const auto docs = import_paths(session, {wordy.string(), deck.string()}, 0, small);
  // The message gives the limit in whole MiB, so 1000 bytes appear as 0.
  const std::string words = "the document could not be read: its text is larger than 0 MiB";
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0],
            (Document{"doc_0", "wordy", "wordy.pdf", "wordy.pdf", DocumentKind::Pdf, true, words}));
  EXPECT_EQ(docs[1],
            (Document{"doc_1", "deck", "deck.pptx", "deck.pdf", DocumentKind::Pptx, true, words}));

  // Only the documents list is written, which is enough for the backfill to pick up the errors
  // recorded at import.
  nlohmann::ordered_json record;
  record["documents"] = nlohmann::ordered_json::array();
  for (const auto& d : docs) record["documents"].push_back(to_ordered_json(d));
  write_file(session / "session.json", record.dump());
  const auto report = slide_text::backfill_slide_text();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->sidecars_created, 0u);
  // The messages still speak of the 0 MiB limit although the backfill was given no such limit, so
  // they come from the records and not from a new reading.
  EXPECT_EQ(report->failures,
            (std::vector<std::string>{(session / "wordy.pdf").string() + ": " + words,
                                      (session / "deck.pdf").string() + ": " + words}));
  EXPECT_FALSE(fs::exists(session / "wordy.pdf.text.json"));
  EXPECT_FALSE(fs::exists(session / "deck.pdf.text.json"));
}

}  // namespace
}  // namespace marrowby_lib::documents
