// The in-memory postings writers: what each recorder kind writes, positions across values,
// over-long tokens, document mappings, JSON fields, and serialize_postings over a whole segment.
#include "kestrow/indexing/postings/postings_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrow/documents/tokenizer/pre_tokenized.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow/indexing/postings/per_field_postings_writer.h"
#include "kestrow_common/logging.h"
#include "postings/postings_fixture.h"

namespace kestrow::indexing::postings {
namespace testing = formats::postings::testing;
using formats::postings::InvertedIndexSerializer;
using formats::postings::SegmentPostings;
namespace {

using namespace testing;
using documents::schema::Field;
using documents::schema::Term;
using documents::schema::Type;

// Field ids follow the order in which the schema adds its fields, so these values must match the
// add calls below one for one. Inserting a field in the middle shifts all later ids.
enum : uint32_t { BASIC = 0, FREQ = 1, POSITION = 2, NUMBER = 3, JSON = 4, UNUSED = 5 };

documents::schema::Schema segment_schema() {
  documents::schema::SchemaBuilder b;
  auto text = [&](const char* name, IndexRecordOption option) {
    b.add_text_field(name, indexed_text(option));
  };
  text("basic", IndexRecordOption::Basic);
  text("freq", IndexRecordOption::WithFreqs);
  text("position", IndexRecordOption::WithFreqsAndPositions);
  b.add_field(documents::schema::FieldEntry(
      "number",
      documents::schema::FieldType::u64(documents::schema::NumericOptions{.indexed = true})));
  documents::schema::JsonObjectOptions json;
  json.indexing = indexed_text(IndexRecordOption::WithFreqsAndPositions).indexing;
  b.add_field(
      documents::schema::FieldEntry("json", documents::schema::FieldType::json_object(json)));
  text("unused", IndexRecordOption::WithFreqs);
  return std::move(b).build();
}

// Tokens at the given positions (one each), as a pre-tokenized stream.
documents::tokenizer::PreTokenizedStream tokens(
    std::vector<std::pair<std::string, uint64_t>> words) {
  documents::tokenizer::PreTokenizedString s;
  for (auto& [text, position] : words) {
    documents::tokenizer::Token t;
    // Positions are taken as given and may leave holes, which a tokenizer run over plain text
    // would not easily produce. Fields of the token other than text and position keep their
    // defaults.
    t.text = text;
    t.position = position;
    s.tokens.push_back(t);
  }
  return documents::tokenizer::PreTokenizedStream(std::move(s));
}

// A segment under construction and what it writes.
struct Segment {
  // Collects postings for all fields in one shared context and writes them out once. The text,
  // number and JSON methods may be mixed freely, but write must come last because it moves the
  // context away.
  documents::schema::Schema schema = segment_schema();
  IndexingContext ctx{1024};
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  // One buffer reused by all methods. Each of them first resets it to the header of its own field
  // and type, so nothing from the previous call leaks into the next term.
  Term term = Term::with_capacity(16);
  // One more than the highest document id seen by text and number. The JSON methods do not update
  // it, so a test that adds JSON values alone has to set it before writing.
  uint32_t max_doc = 0;

  void text(uint32_t doc, uint32_t field, documents::tokenizer::TokenStream&& stream,
            IndexingPosition* position = nullptr) {
    // Without a position from the caller, counting starts afresh, as for the first value of a
    // field. Passing the same object to several calls makes them successive values of one
    // document.
    IndexingPosition local;
    term.clear_with_field_and_type(Type::Str, Field(field));
    writers.get_for_field(Field(field))
        .index_text(doc, stream, term, ctx, position ? *position : local);
    max_doc = std::max(max_doc, doc + 1);
  }
  void number(uint32_t doc, uint64_t value) {
    term.clear_with_field_and_type(Type::U64, Field(NUMBER));
    term.set_u64(value);
    writers.get_for_field(Field(NUMBER)).subscribe(doc, 0, term, ctx);
    max_doc = std::max(max_doc, doc + 1);
  }
  // A JSON text value at a path: the term carries the path id, then "s" and the token.
  void json_text(uint32_t doc, std::string_view path, documents::tokenizer::TokenStream&& stream) {
    // The same path yields the same id again. Ids reflect the order of first use and not the order
    // of paths; the path text replaces the id when the segment is written.
    const uint32_t id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path);
    term.clear_with_field_and_type(Type::Json, Field(JSON));
    // The id is laid out in exactly four bytes, highest first, followed by the type code. Id 258
    // becomes 0, 0, 1, 2 and then "s".
    const uint8_t head[] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                            's'};
    term.append_bytes(head);
    IndexingPosition position;
    writers.get_for_field(Field(JSON)).index_text(doc, stream, term, ctx, position);
  }
  void json_number(uint32_t doc, std::string_view path, uint64_t value) {
    const uint32_t id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path);
    term.clear_with_field_and_type(Type::Json, Field(JSON));
    // Four id bytes, the type code and an eight-byte value with the highest byte first. Just the
    // lowest byte is filled from the argument, so values must stay below 256.
    const uint8_t head[] = {uint8_t(id >> 24),
                            uint8_t(id >> 16),
                            uint8_t(id >> 8),
                            uint8_t(id),
                            'u',
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            uint8_t(value)};
    term.append_bytes(head);
    writers.get_for_field(Field(JSON)).subscribe(doc, 0, term, ctx);
  }

  // Writes the segment (without field norms unless given) and returns its directory.
  files::directory::RamDirectory write(const indexer::DocIdMapping* mapping = nullptr) {
    files::directory::RamDirectory dir;
    auto norms = fieldnorm::FieldNormsWriter::for_schema(schema);
    // No norms are recorded for the test documents, so padding supplies an entry for each id below
    // max_doc.
    norms.pad_to_max_doc(max_doc);
    EXPECT_TRUE(
        norms.serialize(fieldnorm::FieldNormsSerializer(*dir.open_write("s.fieldnorm")), mapping));
    // The norms must be complete before this point, because serialize_postings receives readers
    // over the file. Both steps get the same mapping and so agree on the new document ids.
    auto readers = formats::fieldnorm::FieldNormReaders::open(*dir.open_read("s.fieldnorm"));
    auto serializer = InvertedIndexSerializer::open(schema, dir, "s.term", "s.idx", "s.pos");
    // Moving the context here means a Segment can be written a single time.
    auto r = serialize_postings(std::move(ctx), schema, writers, *readers, mapping, *serializer);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // Closing consumes the serializer and has to happen before the caller opens the three files.
    EXPECT_TRUE(std::move(*serializer).close());
    return dir;
  }
};

// Returns no value for a field without terms. The other two sections are dereferenced unchecked: a
// field that has a term section is expected to have an entry in the other files too, even when it
// records no positions.
std::optional<FieldSections> sections_of(const files::directory::RamDirectory& dir,
                                         uint32_t field) {
  auto section = [&](const char* path) {
    return files::directory::CompositeFile::open(*dir.open_read(path))->open_read(field);
  };
  auto terms = section("s.term");
  if (!terms) return std::nullopt;
  return FieldSections{*terms, *section("s.idx"), *section("s.pos")};
}

struct Posting {
  uint32_t doc, tf;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};
// Prints the number of positions, not the positions themselves, so two postings that differ only
// there look alike in a failure message.
std::ostream& operator<<(std::ostream& os, const Posting& p) {
  return os << "(" << p.doc << ", " << p.tf << ", " << p.positions.size() << " positions)";
}

// Asks for frequencies and positions whatever the field recorded. Where they are missing, the
// frequency reads as 1 and the positions stay empty, so one helper serves all record options.
std::vector<Posting> read_all(const FieldReader& reader, std::string_view key) {
  SegmentPostings postings = reader.postings(key, IndexRecordOption::WithFreqsAndPositions);
  std::vector<Posting> out;
  // A fresh postings list already stands on its first document, so doc is read before the first
  // advance. TERMINATED marks the end.
  for (uint32_t d = postings.doc(); d != formats::query::TERMINATED; d = postings.advance()) {
    Posting p{d, postings.term_freq(), {}};
    postings.positions(p.positions);
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> keys_of(const FieldReader& reader) {
  std::vector<std::string> keys;
  // Keys are copied out in stream order, so comparing the result with a list checks the dictionary
  // order as well as its content.
  auto s = reader.dictionary.stream();
  while (*s.advance()) keys.emplace_back(s.key().begin(), s.key().end());
  return keys;
}

// Documents ascend within each field, but the fields are independent: document 5 is added to one
// before document 3 is added to the next.
TEST(PostingsWriter, EachRecorderKindWritesItsDocuments) {
  Segment seg;
  seg.text(0, BASIC, tokens({{"x", 0}}));
  seg.text(5, BASIC, tokens({{"x", 0}, {"x", 1}}));
  seg.text(3, FREQ, tokens({{"x", 0}, {"x", 1}}));
  seg.text(7, FREQ, tokens({{"x", 0}}));
  seg.text(2, POSITION, tokens({{"x", 0}, {"y", 2}, {"x", 4}}));
  seg.text(9, POSITION, tokens({{"z", 0}, {"x", 1}}));
  const auto dir = seg.write();

  const FieldReader basic = FieldReader::open(*sections_of(dir, BASIC), IndexRecordOption::Basic);
  EXPECT_EQ(read_all(basic, "x"), (std::vector<Posting>{{0, 1, {}}, {5, 1, {}}}));
  // Counts tokens and not postings: one from document 0 and two from document 5, although the
  // repeated "x" leaves a single posting there.
  EXPECT_EQ(basic.total_num_tokens, 3u);
  const FieldReader freq = FieldReader::open(*sections_of(dir, FREQ), IndexRecordOption::WithFreqs);
  EXPECT_EQ(read_all(freq, "x"), (std::vector<Posting>{{3, 2, {}}, {7, 1, {}}}));
  const FieldReader position =
      FieldReader::open(*sections_of(dir, POSITION), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(read_all(position, "x"), (std::vector<Posting>{{2, 2, {0, 4}}, {9, 1, {1}}}));
  EXPECT_EQ(keys_of(position), (std::vector<std::string>{"x", "y", "z"}));
  // Fields without terms get no section.
  EXPECT_FALSE(sections_of(dir, UNUSED).has_value());
}

TEST(PostingsWriter, PositionsContinueAcrossTheValuesOfAField) {
  Segment seg;
  IndexingPosition position;
  seg.text(0, POSITION, tokens({{"a", 0}, {"b", 1}, {"c", 2}}), &position);
  EXPECT_EQ(position.end_position, 4u);  // one gap after the value
  EXPECT_EQ(position.num_tokens, 3u);
  // The value starts at the stored end position, so "d" lands on 4 + 0 and "a" on 4 + 1, next to
  // the "a" at 0 from the first value.
  seg.text(0, POSITION, tokens({{"d", 0}, {"a", 1}}), &position);
  EXPECT_EQ(position.num_tokens, 5u);
  const auto dir = seg.write();
  const FieldReader reader =
      FieldReader::open(*sections_of(dir, POSITION), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(read_all(reader, "d"), (std::vector<Posting>{{0, 1, {4}}}));
  EXPECT_EQ(read_all(reader, "a"), (std::vector<Posting>{{0, 2, {0, 5}}}));
  // The term buffer holds only its header again.
  EXPECT_TRUE(seg.term.is_empty());
}

TEST(PostingsWriter, OverLongTokensAreDroppedWithAWarning) {
  // Has to exist before the tokens are indexed, or the warning would not be captured.
  kestrow_common::logging::LogCapture capture;
  Segment seg;
  // One byte over the limit and exactly at it. The first is dropped and left out of the token
  // count, while the second is kept and the tokens after it are still indexed.
  const std::string too_long(65531, 'a'), longest(65530, 'b');
  seg.text(0, BASIC, tokens({{too_long, 0}, {longest, 1}, {"c", 2}}));
  EXPECT_EQ(seg.writers.get_for_field(Field(BASIC)).total_num_tokens(), 2u);
  EXPECT_EQ(capture.count(spdlog::level::warn,
                          "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for "
                          "MAX_TOKEN_LEN in the documentation for more information."),
            1u);
  const auto dir = seg.write();
  const FieldReader reader = FieldReader::open(*sections_of(dir, BASIC), IndexRecordOption::Basic);
  EXPECT_EQ(keys_of(reader), (std::vector<std::string>{longest, "c"}));
}

TEST(PostingsWriter, DocumentMappingWritesInNewIdOrder) {
  Segment seg;
  seg.text(0, POSITION, tokens({{"x", 3}}));
  seg.text(1, POSITION, tokens({{"x", 1}, {"x", 2}}));
  seg.text(2, POSITION, tokens({{"x", 7}}));
  seg.number(0, 5);
  seg.number(1, 5);
  // The list index is the new id and the entry is the old one, so new document 0 is old document 1
  // with positions 1 and 2, and old document 0 moves to 1 with position 3. Postings must come out
  // ascending by new id.
  const auto mapping = indexer::DocIdMapping::from_new_id_to_old_id({1, 0, 2});
  const auto dir = seg.write(&mapping);
  const FieldReader reader =
      FieldReader::open(*sections_of(dir, POSITION), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(read_all(reader, "x"),
            (std::vector<Posting>{{0, 2, {1, 2}}, {1, 1, {3}}, {2, 1, {7}}}));
  const FieldReader numbers =
      FieldReader::open(*sections_of(dir, NUMBER), IndexRecordOption::Basic);
  // The length is needed because the key starts with zero bytes, at which a plain literal would
  // end.
  const std::string five("\0\0\0\0\0\0\0\5", 8);
  EXPECT_EQ(read_all(numbers, five), (std::vector<Posting>{{0, 1, {}}, {1, 1, {}}}));
}

TEST(PostingsWriter, JsonTermsCarryTheirPathAndTypeCode) {
  Segment seg;
  seg.json_text(0, std::string("a\0b", 3), tokens({{"hello", 0}, {"hello", 3}}));
  seg.json_text(1, "z", tokens({{"hi", 0}}));
  seg.json_number(1, "n", 7);
  seg.json_text(2, "n", tokens({{"text", 0}}));
  // Set by hand because the JSON methods leave it alone; documents 0 to 2 are in use.
  seg.max_doc = 3;
  const auto dir = seg.write();
  const FieldReader reader =
      FieldReader::open(*sections_of(dir, JSON), IndexRecordOption::WithFreqsAndPositions);
  // Path, zero byte and type code, then 7 as eight bytes. At path "n" the text term sorts before
  // this one since "s" is less than "u", and both precede "z" although "z" was given its id
  // earlier.
  const std::string number_key = std::string("n\0u", 3) + std::string("\0\0\0\0\0\0\0\7", 8);
  EXPECT_EQ(keys_of(reader),
            (std::vector<std::string>{std::string("a0b\0shello", 10), std::string("n\0stext", 7),
                                      number_key, std::string("z\0shi", 5)}));
  EXPECT_EQ(read_all(reader, std::string("a0b\0shello", 10)),
            (std::vector<Posting>{{0, 2, {0, 3}}}));
  // Numbers at a path record document ids only, even in a field with positions.
  SegmentPostings number = reader.postings(number_key, IndexRecordOption::WithFreqs);
  EXPECT_EQ(number.doc(), 1u);
  EXPECT_EQ(number.term_freq(), 1u);
  // A single byte, 0x80 | 1: document id 1 with the top bit marking the end of the number. A
  // recorded frequency would have needed further data.
  EXPECT_EQ(reader.postings_bytes(number_key), (Bytes{0x81}));
  // Two "hello", "hi", "text" and the number, which counts as one token.
  EXPECT_EQ(reader.total_num_tokens, 5u);
}

TEST(PostingsWriter, ManyTermsAndDocumentsThroughARealAnalyzer) {
  Segment seg;
  auto analyzer = documents::tokenizer::default_analyzer();
  std::map<std::string, std::vector<Posting>> expected;
  for (uint32_t doc = 0; doc < 400; ++doc) {
    std::string text;
    std::map<std::string, Posting> in_doc;
    for (uint32_t w = 0; w < 1 + doc % 13; ++w) {
      // Words are lower-case letters and digits separated by spaces, so the analyzer returns them
      // unchanged and the loop index is the token position. The modulus limits the vocabulary to
      // 97 words, which makes terms recur across many documents.
      const std::string word = fmt::format("w{}", (doc * 7 + w * w) % 97);
      text += word + " ";
      // Returns the existing entry when the word is already known in this document, so frequency
      // and positions accumulate in place.
      auto& p = in_doc.try_emplace(word, Posting{doc, 0, {}}).first->second;
      ++p.tf;
      p.positions.push_back(w);
    }
    auto stream = analyzer.token_stream(text);
    seg.text(doc, POSITION, std::move(stream));
    // Documents are visited in ascending order, so each expected list is already in the order
    // read_all returns.
    for (auto& [word, p] : in_doc) expected[word].push_back(p);
  }
  const auto dir = seg.write();
  const FieldReader reader =
      FieldReader::open(*sections_of(dir, POSITION), IndexRecordOption::WithFreqsAndPositions);
  // Comparing the count catches surplus terms, which the loop below would miss because it looks up
  // expected words alone.
  ASSERT_EQ(reader.dictionary.num_terms(), expected.size());
  for (const auto& [word, postings] : expected) ASSERT_EQ(read_all(reader, word), postings) << word;
}

}  // namespace
}  // namespace kestrow::indexing::postings
