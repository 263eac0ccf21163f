// The walks over a session record's documents and a slide-text file's pages, over records as an
// editor may leave them: the wrong shapes list nothing, odd entries are listed with what of them
// is usable.
#include "library_files/session_documents.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marrowby_json/json.h"

namespace marrowby_lib::library_files {
namespace {

// A text that does not parse fails the calling test without stopping it and yields a JSON null.
// The failure must be recorded here: a null record lists no documents, so a mistyped case in the
// tests that expect nothing would otherwise pass unnoticed.
nlohmann::json parsed(std::string_view text) {
  auto value = marrowby_json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : nlohmann::json();
}

// A document as the walk shows it; "-" for a member that is missing or of another type.
struct Seen {
  std::string id;
  std::string pdf_filename;
  std::string plain_pdf_filename;
  bool operator==(const Seen&) const = default;
};

// Keeps a missing member apart from an empty one: a null pointer becomes "-", while an id of ""
// stays "".
std::string shown(const std::string* s) { return s != nullptr ? *s : "-"; }

// Copies what the walk offers into plain strings, so a whole record can be compared with one
// vector equality that covers count, order and content. On the way it checks that id_or_empty()
// agrees with id, a null id giving "".
std::vector<Seen> seen(const nlohmann::json& record) {
  std::vector<Seen> out;
  for (const SessionDocument& d : session_documents(record)) {
    EXPECT_EQ(d.id_or_empty(), d.id != nullptr ? std::string_view(*d.id) : "");
    out.push_back({shown(d.id), shown(d.pdf_filename), shown(d.plain_pdf_filename())});
  }
  return out;
}

TEST(SessionDocuments, RecordsWithoutADocumentArrayListNone) {
  // Each text breaks the expected shape at one point: the root is not an object, the member is
  // absent, spelled with a capital, or not an array. The last has the right shape and simply holds
  // nothing.
  for (const char* record :
       {R"([{"id": "a", "pdf_filename": "a.pdf"}])", R"("documents")", "null", R"({})",
        R"({"documents": null})", R"({"documents": "a.pdf"})",
        R"({"documents": {"id": "a", "pdf_filename": "a.pdf"}})",
        R"({"Documents": [{"id": "a", "pdf_filename": "a.pdf"}]})", R"({"documents": []})"}) {
    const nlohmann::json value = parsed(record);
    EXPECT_TRUE(session_documents(value).empty()) << record;
    // Several of these records do contain an entry with id "a" somewhere, so a search that ignored
    // the shape would find it.
    EXPECT_FALSE(find_session_document(value, "a")) << record;
  }
}

TEST(SessionDocuments, EveryEntryIsListedInOrderWithOnlyPlainNamesOffered) {
  // The id and the file name fail independently. The entry with id 7 loses its id but keeps b.pdf,
  // and the one with "../d.pdf" keeps its raw name while no plain name is offered. A leading dot
  // or a space leaves a name plain.
  const nlohmann::json record = parsed(R"({"documents": [
    {"id": "a", "pdf_filename": "a.pdf", "title": "A"},
    {"id": 7, "pdf_filename": "b.pdf"},
    "c.pdf",
    null,
    {"id": "d", "pdf_filename": "../d.pdf"},
    {"id": "e", "pdf_filename": "sub/e.pdf"},
    {"id": "f", "pdf_filename": "/tmp/f.pdf"},
    {"id": "g", "pdf_filename": ""},
    {"id": "h", "pdf_filename": ".."},
    {"id": "i", "pdf_filename": ["i.pdf"]},
    {"id": "j"},
    {"id": "", "pdf_filename": ".hidden v2.pdf"}
  ]})");
  // One row for each entry above, by position: the string "c.pdf" and the null still take a row of
  // three dashes.
  const std::vector<Seen> expected = {
      {"a", "a.pdf", "a.pdf"},  {"-", "b.pdf", "b.pdf"}, {"-", "-", "-"},
      {"-", "-", "-"},          {"d", "../d.pdf", "-"},  {"e", "sub/e.pdf", "-"},
      {"f", "/tmp/f.pdf", "-"}, {"g", "", "-"},          {"h", "..", "-"},
      {"i", "-", "-"},          {"j", "-", "-"},         {"", ".hidden v2.pdf", ".hidden v2.pdf"},
  };
  EXPECT_EQ(seen(record), expected);

  // The entry itself is there for the members the walk does not type.
  const auto documents = session_documents(record);
  // Stops the test before the fixed indexes below could run past a shorter list.
  ASSERT_EQ(documents.size(), expected.size());
  EXPECT_EQ(documents[0].entry->at("title"), "A");
  // A null entry in the array still has an entry pointer, which leads to a JSON null and is not
  // itself null.
  EXPECT_TRUE(documents[3].entry->is_null());
}

TEST(SessionDocuments, FindTakesTheFirstEntryWithThatStringId) {
  // The number 7 comes before the string "7" and must not match it. The first "bare" has no file
  // name yet still wins over the later one that has.
  const nlohmann::json record = parsed(R"({"documents": [
    {"id": 7, "pdf_filename": "number.pdf"},
    {"id": "7", "pdf_filename": "first.pdf"},
    {"id": "7", "pdf_filename": "second.pdf"},
    {"id": "bare"},
    {"id": "bare", "pdf_filename": "later.pdf"},
    {"id": "Bare", "pdf_filename": "case.pdf"}
  ]})");
  struct Case {
    const char* id;
    const char* pdf;  // nullptr: found without a file name; "": not found
  };
  // The lookup of "" guards against matching through id_or_empty(), which is "" for the entry
  // whose id is a number. "bar" and "7 " rule out prefix matches and trimming.
  for (const Case& c : {Case{"7", "first.pdf"}, Case{"bare", nullptr}, Case{"Bare", "case.pdf"},
                        Case{"", ""}, Case{"bar", ""}, Case{"7 ", ""}}) {
    const auto found = find_session_document(record, c.id);
    if (c.pdf != nullptr && *c.pdf == '\0') {
      EXPECT_FALSE(found) << c.id;
      continue;
    }
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(*found->id, c.id);
    if (c.pdf == nullptr) {
      EXPECT_EQ(found->pdf_filename, nullptr) << c.id;
    } else {
      ASSERT_NE(found->pdf_filename, nullptr) << c.id;
      EXPECT_EQ(*found->pdf_filename, c.pdf);
    }
  }
}

TEST(SlidePages, FilesWithoutAPageArrayHaveNoneAndAnEmptyArrayHasZero) {
  // No usable page array gives an empty optional, which callers can tell from a present but empty
  // vector.
  for (const char* file : {R"([{"index": 1, "text": "a"}])", "null", R"({})", R"({"pages": null})",
                           R"({"pages": {"index": 1, "text": "a"}})", R"({"pages": "a"})"}) {
    EXPECT_FALSE(slide_pages(parsed(file))) << file;
  }
  const auto empty = slide_pages(parsed(R"({"doc_id": "a", "pages": []})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SlidePages, EveryEntryIsAPageWithItsUsableNumberAndText) {
  // A number is usable when it is written as a whole number from 0 to UINT64_MAX. 2.0 and 1e2 are
  // whole in value but parse as floating point, and 18446744073709551616 is one past the largest
  // uint64_t.
  const nlohmann::json file = parsed(R"({"pages": [
    {"index": 1, "text": "one"},
    {"index": 0, "text": ""},
    {"index": -1, "text": "negative"},
    {"index": 2.0, "text": "fraction"},
    {"index": 1e2, "text": "exponent"},
    {"index": "3", "text": "quoted"},
    {"index": 18446744073709551615, "text": "largest"},
    {"index": 18446744073709551616, "text": "too large"},
    {"index": 4, "text": 4},
    {"index": 5, "text": null},
    {"index": 6},
    "page",
    {"text": "no index", "index": true}
  ]})");
  const auto pages = slide_pages(file);
  ASSERT_TRUE(pages);
  struct Expected {
    std::optional<uint64_t> index;
    const char* text;  // nullptr: no string text
  };
  // An empty optional means no usable number, which differs from page number 0 in the second row.
  // Bad text leaves the number in place, and a bad number leaves the text.
  const std::vector<Expected> expected = {
      {1, "one"},
      {0, ""},
      {{}, "negative"},
      {{}, "fraction"},
      {{}, "exponent"},
      {{}, "quoted"},
      {UINT64_MAX, "largest"},
      {{}, "too large"},
      {4, nullptr},
      {5, nullptr},
      {6, nullptr},
      {{}, nullptr},
      {{}, "no index"},
  };
  ASSERT_EQ(pages->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const SlidePage& page = (*pages)[i];
    EXPECT_EQ(page.index, expected[i].index) << "page " << i;
    // The pointer tells absent text from empty text, whereas text_or_empty() gives "" for both.
    if (expected[i].text == nullptr) {
      EXPECT_EQ(page.text, nullptr) << "page " << i;
      EXPECT_EQ(page.text_or_empty(), "") << "page " << i;
    } else {
      ASSERT_NE(page.text, nullptr) << "page " << i;
      EXPECT_EQ(*page.text, expected[i].text);
      EXPECT_EQ(page.text_or_empty(), expected[i].text);
    }
  }
}

}  // namespace
}  // namespace marrowby_lib::library_files
