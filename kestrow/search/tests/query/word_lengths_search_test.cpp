// Index then search, through the engine's segment writer and the query parser, words of every byte
// length from 1 to 45 in ASCII and in letters of two, three and four bytes, alone, at the start,
// in the middle and at the end of a value: a word is found in exactly the documents that hold it
// while it is kept (39 bytes at most), and nowhere once the remove-long rule drops it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrow/search/query/query_parser/query_parser.h"
#include "query_index_fixture.h"
#include "support/shaped_words.h"

namespace kestrow::search::query {
using formats::query::DocId;
namespace {

TEST(WordLengthsSearch, WordsAreFoundExactlyWhileKept) {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions text;
  text.indexing = documents::schema::TextFieldIndexing{
      "default", true, documents::schema::IndexRecordOption::WithFreqsAndPositions};
  const documents::schema::Field field = b.add_text_field("text", text);
  testing::QueryIndex index(std::move(b).build());

  // Lengths growing, so that the writer's token buffer grows again and again; every word in each
  // placement, one document each.
  std::vector<documents::schema::KestrowDocument> docs;
  std::map<std::string, std::vector<DocId>> holders;
  for (size_t bytes = 1; bytes <= 45; ++bytes) {
    for (const auto& script : kestrow::testing::kLetterScripts) {
      const auto word = kestrow::testing::shaped_word(script, bytes);
      for (auto placement : kestrow::testing::kPlacements) {
        holders[word.text].push_back(static_cast<DocId>(docs.size()));
        docs.push_back(kestrow::testing::text_doc(
            field, kestrow::testing::value_of(kestrow::testing::placed_parts(word, placement))));
      }
    }
  }
  const core::Searcher searcher = index.searcher_written(docs);
  const query_parser::QueryParser parser =
      query_parser::QueryParser::for_index(index.index(), {field});
  for (size_t bytes = 1; bytes <= 45; ++bytes) {
    for (const auto& script : kestrow::testing::kLetterScripts) {
      const auto word = kestrow::testing::shaped_word(script, bytes);
      for (const std::string& written : {word.text, word.lower}) {
        auto q = parser.parse_query(written);
        ASSERT_TRUE(q) << q.error().to_string();
        const std::vector<DocId> expected = bytes <= 39 ? holders[word.text] : std::vector<DocId>{};
        EXPECT_EQ(testing::docs_of(**q, searcher), expected)
            << script.name << " word of " << bytes << " bytes: " << written;
      }
    }
  }
}

}  // namespace
}  // namespace kestrow::search::query
