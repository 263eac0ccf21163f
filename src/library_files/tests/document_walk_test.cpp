// The one walk over a session's documents and their slide text, over folders as an editor or an
// accident may leave them: what each document shows, and that nothing but a plain file name, and
// nothing but a regular slide-text file, is ever read.
#include "library_files/document_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "marrowby_json/json.h"
#include "testing/fixtures.h"

namespace marrowby_lib::library_files {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::common::LibraryFileError;
using marrowby_lib::common::LibraryResult;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// What may stand at a name in the session folder.
enum class Entry { File, Link, Fifo, Folder };

struct Placed {
  std::string name;  // may hold a "/" for a file in a folder below
  Entry kind = Entry::File;
  std::string bytes;  // File: its bytes; Link: where it points
};

// One folder layout with the visits it must produce; both parameterised tests run over each of
// them.
struct Shape {
  const char* name;
  std::optional<std::string> record;  // none: no "session.json"
  std::vector<Placed> files;
  // Each visit of a walk that looks at everything: "id pdf pdf-status slide-status pages".
  std::vector<std::string> visits;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shape;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

constexpr const char* kDeck = R"({"pages":[{"index":1,"text":"Hi"},{"index":2,"text":"There"}]})";
constexpr const char* kOneDeck = R"({"documents":[{"id":"a","pdf_filename":"deck.pdf"}]})";

// Tells "not looked at" ("-") from "looked at and failed". A link is reported through the error
// kind, so it is tested before the errno and has no branch among the modes below.
std::string status_text(const std::optional<LibraryResult<struct stat>>& st) {
  if (!st) return "-";
  if (!*st) {
    if ((*st).error().kind == LibraryFileError::Kind::Link) return "link";
    return (*st).error().os_errno == ENOENT ? "missing" : "error";
  }
  if (S_ISREG((*st)->st_mode)) return "file";
  if (S_ISFIFO((*st)->st_mode)) return "fifo";
  if (S_ISDIR((*st)->st_mode)) return "folder";
  return "other";
}

// Keeps no pages ("-") apart from an empty list ("[]"). A page without a valid index shows "?", so
// {"index":-1,"text":"x"} becomes "?:x".
std::string pages_text(const std::optional<std::vector<SlidePage>>& pages) {
  if (!pages) return "-";
  std::string out = "[";
  for (const SlidePage& p : *pages) {
    // `out` starts with the bracket, so a size above 1 means a page has already been written and a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += (p.index ? std::to_string(*p.index) : "?") + ":" + std::string(p.text_or_empty());
  }
  return out + "]";
}

// Writes a visit as five parts joined by spaces. The pages come last because page text may itself
// hold spaces; the other four must not, since a test below splits the string at them.
std::string shown(const WalkedDocument& d) {
  // Checked on each visit in passing: "deck.pdf" must come with "deck.pdf.text.json", and a
  // document without a plain name with an empty string.
  EXPECT_EQ(d.slide_text_file, d.pdf != nullptr ? *d.pdf + ".text.json" : "");
  return std::string(d.document.id != nullptr ? *d.document.id : "-") + " " +
         (d.pdf != nullptr ? *d.pdf : "-") + " " + status_text(d.pdf_status) + " " +
         status_text(d.slide_text_status) + " " + pages_text(d.pages);
}

const DocumentWalkOptions kEverything{
    .every_document = true, .pdf_status = true, .slide_text_status = true, .pages = true};

// Each row gives a name, the record, the other files and the expected visits; an empty last list
// means the visitor is not called at all. Several rows place a readable target where a careless
// walk would find it: "sub/deck.pdf" and its slide text exist, so following that path would show
// up as extra words in the visit. Row names must stay distinct once their punctuation and spaces
// become underscores, as they turn into test names.
const Shape kShapes[] = {
    {"no record", std::nullopt, {{"deck.pdf.text.json", Entry::File, kDeck}}, {}},
    {"record not JSON", "{\"documents\":", {}, {}},
    {"record an array", R"([{"id":"a","pdf_filename":"deck.pdf"}])", {}, {}},
    {"record as a link",
     std::nullopt,
     {{"real.json", Entry::File, kOneDeck},
      {"session.json", Entry::Link, "real.json"},
      {"deck.pdf.text.json", Entry::File, kDeck}},
     {}},
    {"documents not an array", R"({"documents":{"id":"a","pdf_filename":"deck.pdf"}})", {}, {}},
    {"documents missing", R"({"title":"x"})", {}, {}},
    {"entries that are no objects, and one that is",
     R"({"documents":[1,"deck.pdf",null,[],{"id":"a","pdf_filename":"deck.pdf"}]})",
     {{"deck.pdf", Entry::File, "%PDF"}, {"deck.pdf.text.json", Entry::File, kDeck}},
     {"- - - - -", "- - - - -", "- - - - -", "- - - - -",
      "a deck.pdf file file [1:Hi,2:There]"}},
    {"names that are no plain file names are never looked up",
     R"({"documents":[{"id":"a","pdf_filename":"sub/deck.pdf"},
                      {"id":"b","pdf_filename":"../s1/deck.pdf"},
                      {"id":"c","pdf_filename":""},{"id":"d","pdf_filename":"."},
                      {"id":"e","pdf_filename":7},{"id":"f"}]})",
     {{"sub/deck.pdf", Entry::File, "%PDF"}, {"sub/deck.pdf.text.json", Entry::File, kDeck}},
     {"a - - - -", "b - - - -", "c - - - -", "d - - - -", "e - - - -", "f - - - -"}},
    {"a link as slide-text file is not followed",
     kOneDeck,
     {{"deck.pdf", Entry::File, "%PDF"},
      {"elsewhere.json", Entry::File, kDeck},
      {"deck.pdf.text.json", Entry::Link, "elsewhere.json"}},
     {"a deck.pdf file link -"}},
    {"a FIFO as slide-text file is not read",
     kOneDeck,
     {{"deck.pdf", Entry::File, "%PDF"}, {"deck.pdf.text.json", Entry::Fifo, ""}},
     {"a deck.pdf file fifo -"}},
    {"a folder as slide-text file, a link as PDF",
     kOneDeck,
     {{"real.pdf", Entry::File, "%PDF"},
      {"deck.pdf", Entry::Link, "real.pdf"},
      {"deck.pdf.text.json", Entry::Folder, ""}},
     {"a deck.pdf link folder -"}},
    {"a broken slide-text file",
     kOneDeck,
     {{"deck.pdf", Entry::File, "%PDF"}, {"deck.pdf.text.json", Entry::File, R"({"pages":[)"}},
     {"a deck.pdf file file -"}},
    {"pages not an array, an empty array, a slide-text file that is an array",
     R"({"documents":[{"id":"a","pdf_filename":"a.pdf"},{"id":"b","pdf_filename":"b.pdf"},
                      {"id":"c","pdf_filename":"c.pdf"}]})",
     {{"a.pdf.text.json", Entry::File, R"({"pages":{"index":1,"text":"Hi"}})"},
      {"b.pdf.text.json", Entry::File, R"({"pages":[]})"},
      {"c.pdf.text.json", Entry::File, R"([{"index":1,"text":"Hi"}])"}},
     {"a a.pdf missing file -", "b b.pdf missing file []", "c c.pdf missing file -"}},
    {"odd pages are pages, past a byte-order mark",
     kOneDeck,
     {{"deck.pdf.text.json", Entry::File,
       "\xEF\xBB\xBF" R"({"pages":[{"index":-1,"text":"x"},{"text":5},"p"]})"}},
     {"a deck.pdf missing file [?:x,?:,?:]"}},
    {"nothing beside the record",
     R"({"documents":[{"id":"a","pdf_filename":"deck.pdf"},{"id":"a","pdf_filename":"deck.pdf"}]})",
     {},
     {"a deck.pdf missing missing -", "a deck.pdf missing missing -"}},
};

// Builds the shape's folder on disk and opens it before each test; `walked` then runs the walk
// with chosen options and returns the visits as text.
class DocumentWalkTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    const Shape& shape = GetParam();
    // Left unwritten for a shape without a record, which also leaves the name free for the shape
    // that places "session.json" as a link.
    if (shape.record) write_file(dir_.path() / "session.json", *shape.record);
    for (const Placed& f : shape.files) {
      const fs::path at = dir_.path() / f.name;
      // Needed for names such as "sub/deck.pdf", whose folder does not exist yet; for a file
      // directly in the session folder it does nothing.
      fs::create_directories(at.parent_path());
      switch (f.kind) {
        case Entry::File:
          write_file(at, f.bytes);
          break;
        case Entry::Link:
          // The target comes first. It is a relative name, so "real.json" resolves beside the
          // link, inside the same temporary folder.
          fs::create_symlink(f.bytes, at);
          break;
        case Entry::Fifo:
          // Nothing ever writes to this FIFO, so a walk that opened it for an ordinary blocking
          // read would hang the test instead of failing it.
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case Entry::Folder:
          fs::create_directory(at);
          break;
      }
    }
    folder_ = marrowby_lib::common::UniqueFd(
        ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  std::vector<std::string> walked(const DocumentWalkOptions& options) {
    std::vector<std::string> out;
    // The visitor never stops the walk, so the result must be true, also for shapes whose record
    // is absent, broken or lists nothing.
    EXPECT_TRUE(walk_documents(
        SessionFiles(folder_.get()),
        [&](const WalkedDocument& d) {
          out.push_back(shown(d));
          return true;
        },
        options));
    return out;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the descriptor is closed before the
  // temporary folder object goes away. SessionFiles only borrows it.
  marrowby_lib::common::UniqueFd folder_;
};

TEST_P(DocumentWalkTest, LooksAtEverythingItIsAskedForAndReadsOnlyRegularFiles) {
  // Comparing whole vectors checks order and count too: the four entries that are no objects must
  // give four visits of their own.
  EXPECT_EQ(walked(kEverything), GetParam().visits);
}

// The same folder walked as the other readers ask: the documents without a plain name are left
// out, what is not asked for is not looked at, and the pages are the same whether or not the
// slide-text file was looked at first.
TEST_P(DocumentWalkTest, EachLookIsTakenOnlyWhenAskedFor) {
  // Each visit's words: id, pdf, pdf status, slide-text status, pages.
  const auto with = [](const std::vector<std::string>& visits, bool every, bool pdf, bool slide,
                       bool pages) {
    // Derives the expected visits from the full ones, so the table needs only one list per shape:
    // visits without a plain name are dropped unless `every` is set, and each look not asked for
    // is blanked to "-".
    std::vector<std::string> out;
    for (const std::string& v : visits) {
      std::vector<std::string> words;
      for (size_t at = 0, next; at <= v.size(); at = next + 1) {
        next = v.find(' ', at);
        if (next == std::string::npos) next = v.size();
        words.push_back(v.substr(at, next - at));
        // After four words the rest is taken whole, because page text may hold spaces. In "a
        // deck.pdf file file [1:Hi,2:There]" the fourth word ends at position 20, and everything
        // from 21 on is the pages.
        if (words.size() == 4) {
          words.push_back(v.substr(next + 1));
          break;
        }
      }
      // A "-" as second word marks a document without a plain file name.
      if (words[1] == "-" && !every) continue;
      if (!pdf) words[2] = "-";
      if (!slide) words[3] = "-";
      if (!pages) words[4] = "-";
      out.push_back(words[0] + " " + words[1] + " " + words[2] + " " + words[3] + " " + words[4]);
    }
    return out;
  };
  const std::vector<std::string>& all = GetParam().visits;
  // With default options only the pages are read: "a deck.pdf file file [1:Hi,2:There]" is
  // expected as "a deck.pdf - - [1:Hi,2:There]".
  EXPECT_EQ(walked({}), with(all, false, false, false, true));
  EXPECT_EQ(walked({.every_document = true}), with(all, true, false, false, true));
  EXPECT_EQ(walked({.slide_text_status = true}), with(all, false, false, true, true));
  // Turning the pages off must leave both statuses as they were, so only the last word changes to
  // "-".
  EXPECT_EQ(walked({.every_document = true, .pdf_status = true, .slide_text_status = true,
                    .pages = false}),
            with(all, true, true, true, false));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DocumentWalkTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "record not JSON" becomes "record_not_JSON". The cast
                           // matters because isalnum is undefined for negative char values.
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST(DocumentWalk, AVisitStopsTheWalkAndAGivenRecordIsWalkedInsteadOfTheFolders) {
  TempDir dir;
  write_file(dir.path() / "session.json", kOneDeck);
  write_file(dir.path() / "deck.pdf.text.json", kDeck);
  write_file(dir.path() / "other.pdf.text.json", R"({"pages":[{"index":3,"text":"Other"}]})");
  marrowby_lib::common::UniqueFd folder(
      ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const SessionFiles files(folder.get());
  // Names other documents than the folder's own record does, so the visits reveal which of the two
  // was walked.
  auto given = marrowby_json::parse(
      R"({"documents":[{"id":"x","pdf_filename":"other.pdf"},{"id":"y","pdf_filename":"deck.pdf"},
                       {"id":"z","pdf_filename":"deck.pdf"}]})");
  ASSERT_TRUE(given);

  std::vector<std::string> seen;
  const auto until_deck = [&](const WalkedDocument& d) {
    seen.push_back(shown(d));
    // Returning false stops the walk, here at the first "deck.pdf". The dereference relies on the
    // records in this test naming only plain files.
    return *d.pdf != "deck.pdf";
  };
  // A stopped walk returns false. The visit that stops it is still recorded, so "y" is seen while
  // "z", after it, is not.
  EXPECT_FALSE(walk_documents(files, *given, until_deck));
  EXPECT_EQ(seen, (std::vector<std::string>{"x other.pdf - - [3:Other]",
                                            "y deck.pdf - - [1:Hi,2:There]"}));

  seen.clear();
  // Without a given record the folder's "session.json" is walked, and its single document "a"
  // already stops it.
  EXPECT_FALSE(walk_documents(files, until_deck));
  EXPECT_EQ(seen, std::vector<std::string>{"a deck.pdf - - [1:Hi,2:There]"});

  // Without a folder nothing is looked at, whatever is asked.
  seen.clear();
  // This overload gets no SessionFiles, so even with kEverything the statuses and pages stay "-";
  // all three documents are visited and the result is true.
  EXPECT_TRUE(walk_documents(
      *given,
      [&](const WalkedDocument& d) {
        seen.push_back(shown(d));
        return true;
      },
      kEverything));
  EXPECT_EQ(seen, (std::vector<std::string>{"x other.pdf - - -", "y deck.pdf - - -",
                                            "z deck.pdf - - -"}));
}

}  // namespace
}  // namespace marrowby_lib::library_files
