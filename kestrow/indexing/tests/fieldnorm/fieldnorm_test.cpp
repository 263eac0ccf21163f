// Field norms (the length table, recording, padding, the ".fieldnorm" file and its readers) and
// alive bitsets.
#include <gtest/gtest.h>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/formats/fastfield/alive_bitset.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"

namespace kestrow::indexing::fieldnorm {
using formats::fieldnorm::fieldnorm_id_to_length;
using formats::fieldnorm::FIELDNORM_LENGTHS;
using formats::fieldnorm::FieldNormReader;
using formats::fieldnorm::FieldNormReaders;
using formats::fieldnorm::length_to_fieldnorm_id;
namespace {

// Pins how a field length shrinks to a one-byte id and back, then follows those ids through a
// writer, a RAM directory and the readers. The round trip records each field in rising document
// order, pads to the document count, serializes, then opens the file and looks fields up. A lookup
// has two layers: the outer one carries failure, the inner one is empty for a field without norms,
// so tests unwrap it twice. The alive bitset tests at the end stand apart and share no state with
// the rest.
TEST(FieldNormTable, TellingRows) {
  const std::pair<uint8_t, uint32_t> rows[] = {
      {0, 0},       {39, 39},        {40, 40},          {41, 42},          {47, 54},
      {48, 56},     {55, 84},        {56, 88},          {64, 152},         {100, 3096},
      {128, 32792}, {200, 16777240}, {254, 1879048216}, {255, 2013265944},
  };
  for (const auto& [id, length] : rows) EXPECT_EQ(fieldnorm_id_to_length(id), length) << int{id};
  // Strict growth is what makes the table reversible: if two neighbouring ids had the same length,
  // looking that length up could return only one of them.
  for (size_t id = 1; id < 256; ++id) EXPECT_LT(FIELDNORM_LENGTHS[id - 1], FIELDNORM_LENGTHS[id]);
}

TEST(FieldNormTable, LengthsMapToTheLargestIdNotAbove) {
  // Lengths that fall between two entries round down: no id stands for 41, so it shares id 40 with
  // length 40, and 3095 stays at 99 because id 100 starts at 3096. Past the last entry,
  // 2013265944, the result stays at 255.
  const std::pair<uint32_t, uint8_t> cases[] = {
      {0, 0},
      {39, 39},
      {40, 40},
      {41, 40},
      {42, 41},
      {43, 41},
      {3095, 99},
      {3096, 100},
      {2013265943, 254},
      {2013265944, 255},
      {3000000000u, 255},
      {UINT32_MAX, 255},
  };
  for (const auto& [length, id] : cases) EXPECT_EQ(length_to_fieldnorm_id(length), id) << length;
  // Checks both edges of each step. For id 48 the length 56 gives 48 back, while 55 drops to 47,
  // whose length is 54. Id 0 skips the second check because it has no lower neighbour and its
  // length of zero cannot be lowered.
  for (size_t id = 0; id < 256; ++id) {
    EXPECT_EQ(length_to_fieldnorm_id(FIELDNORM_LENGTHS[id]), id);
    if (id > 0) {
      EXPECT_EQ(length_to_fieldnorm_id(FIELDNORM_LENGTHS[id] - 1), id - 1);
    }
  }
}

// With `indexed` false the indexing options stay unset, so `fieldnorms` then has no effect.
documents::schema::TextOptions text_options(bool indexed, bool fieldnorms) {
  documents::schema::TextOptions options;
  if (indexed)
    options.indexing = documents::schema::TextFieldIndexing{
        "default", fieldnorms, documents::schema::IndexRecordOption::Basic};
  return options;
}

// Field numbers follow the order of the add calls, and the tests address fields by these numbers,
// so moving or inserting an entry changes what Field(0), Field(3) and Field(7) refer to.
documents::schema::Schema mixed_schema() {
  documents::schema::SchemaBuilder b;
  b.add_text_field("title", text_options(true, true));      // 0
  b.add_text_field("stored", text_options(false, false));   // 1
  b.add_text_field("no_norms", text_options(true, false));  // 2
  b.add_field(documents::schema::FieldEntry(
      "page", documents::schema::FieldType::u64(
                  documents::schema::NumericOptions{.indexed = true, .fieldnorms = true})));  // 3
  b.add_field(documents::schema::FieldEntry(
      "raw", documents::schema::FieldType::bytes(
                 documents::schema::BytesOptions{.indexed = false, .fieldnorms = true})));      // 4
  b.add_field(documents::schema::FieldEntry("tags", documents::schema::FieldType::facet({})));  // 5
  documents::schema::JsonObjectOptions json;
  json.indexing = documents::schema::TextFieldIndexing{};
  b.add_field(documents::schema::FieldEntry("attrs",
                                            documents::schema::FieldType::json_object(json)));  // 6
  b.add_field(documents::schema::FieldEntry(
      "ip", documents::schema::FieldType::ip_addr(
                documents::schema::IpAddrOptions{.indexed = true, .fieldnorms = true})));  // 7
  return std::move(b).build();
}

// A field needs both properties to qualify. "raw" asks for norms without being indexed and
// "no_norms" is indexed without asking for them, so both drop out, as do the stored, facet and
// JSON fields.
TEST(FieldNormsWriter, FieldsThatRecordNorms) {
  EXPECT_EQ(
      FieldNormsWriter::fields_with_fieldnorm(mixed_schema()),
      (std::vector<documents::schema::Field>{
          documents::schema::Field(0), documents::schema::Field(3), documents::schema::Field(7)}));
}

TEST(FieldNormsWriter, RecordPadAndRoundTrip) {
  const auto schema = mixed_schema();
  auto writer = FieldNormsWriter::for_schema(schema);
  // `record` takes the plain length and keeps only its id, so 41 is stored as 40 and the three
  // billion below as 255.
  writer.record(0, documents::schema::Field(0), 41);
  writer.record(5, documents::schema::Field(0), 3'000'000'000u);  // docs 1..4 get 0
  writer.record(1, documents::schema::Field(3), 2);
  writer.record(0, documents::schema::Field(1), 7);   // no norms: ignored
  writer.record(0, documents::schema::Field(99), 7);  // beyond the schema: ignored
  // Read before padding, so the bytes end at the last recorded document: six of them for documents
  // 0 to 5.
  const auto title_bytes = *writer.get_field(documents::schema::Field(0));
  EXPECT_EQ(std::vector<uint8_t>(title_bytes.begin(), title_bytes.end()),
            (std::vector<uint8_t>{40, 0, 0, 0, 0, 255}));
  EXPECT_FALSE(writer.get_field(documents::schema::Field(1)).has_value());
  // A document gets one norm per field. Document 5 already has its byte in field 0, so a second
  // call is an assertion failure, and the byte read back further down is still 255.
  try {
    writer.record(5, documents::schema::Field(0), 1);
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "Cannot register a given fieldnorm twice");
  }
  // Has to come after the last `record` and before `serialize`, since the title field still holds
  // only six bytes here.
  writer.pad_to_max_doc(8);  // the last documents lack the field

  files::directory::RamDirectory dir;
  // The null mapping keeps the documents in the order they were recorded.
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer(*dir.open_write("s.fieldnorm")), nullptr));
  auto readers = FieldNormReaders::open(*dir.open_read("s.fieldnorm"));
  ASSERT_TRUE(readers.has_value());
  auto title = readers->get_field(documents::schema::Field(0));
  ASSERT_TRUE(title.has_value() && title->has_value());
  EXPECT_EQ((*title)->num_docs(), 8u);
  const uint8_t expected[] = {40, 0, 0, 0, 0, 255, 0, 0};
  for (uint32_t doc = 0; doc < 8; ++doc) EXPECT_EQ((*title)->fieldnorm_id(doc), expected[doc]);
  // The exact length is gone after the round trip: 41 was recorded, and its id 40 decodes to 40.
  EXPECT_EQ((*title)->fieldnorm(0), 40u);
  EXPECT_EQ((*title)->fieldnorm_id(1000), 0);  // past the section: never read
  EXPECT_EQ((**readers->get_field(documents::schema::Field(3))).fieldnorm_id(1), 2);
  // Nothing was ever recorded for field 7, yet padding gives it a norm for all eight documents.
  EXPECT_EQ(readers->get_field(documents::schema::Field(7))->value().num_docs(), 8u);
  EXPECT_FALSE(readers->get_field(documents::schema::Field(1))->has_value());
}

TEST(FieldNormsWriter, MappingReordersDocuments) {
  documents::schema::SchemaBuilder b;
  b.add_text_field("t", text_options(true, true));
  const auto schema = std::move(b).build();
  auto writer = FieldNormsWriter::for_schema(schema);
  // Records lengths 1, 2 and 3. Ids equal lengths at this small size, so the checks below can
  // compare ids with them directly.
  for (uint32_t doc = 0; doc < 3; ++doc) writer.record(doc, documents::schema::Field(0), doc + 1);
  // Position is the new id and value is the old one: new document 0 takes old document 2 with
  // length 3, new 1 takes old 0 with length 1, and new 2 takes old 1 with length 2.
  const auto mapping = indexer::DocIdMapping::from_new_id_to_old_id({2, 0, 1});
  files::directory::RamDirectory dir;
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer(*dir.open_write("f")), &mapping));
  // The readers object is a temporary that ends with this statement, so the field reader must stay
  // usable without it.
  auto field = FieldNormReaders::open(*dir.open_read("f"))->get_field(documents::schema::Field(0));
  ASSERT_TRUE(field.has_value() && field->has_value());
  const FieldNormReader& reader = **field;
  EXPECT_EQ(reader.fieldnorm_id(0), 3u);
  EXPECT_EQ(reader.fieldnorm_id(1), 1u);
  EXPECT_EQ(reader.fieldnorm_id(2), 2u);

  // A mapping of no documents writes an empty section.
  const auto empty = indexer::DocIdMapping::from_new_id_to_old_id({});
  // The mapping, not the number of recorded documents, decides how much is written: three norms
  // are held, none come out.
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer(*dir.open_write("g")), &empty));
  EXPECT_EQ((*FieldNormReaders::open(*dir.open_read("g"))->get_field(documents::schema::Field(0)))
                ->num_docs(),
            0u);
}

TEST(FieldNormReader, ConstantForm) {
  // Takes a document count and an id, with no file behind it, and answers the same id for the
  // documents asked about. Id 1 decodes to length 1.
  const auto reader = FieldNormReader::constant(10, 1);
  EXPECT_EQ(reader.num_docs(), 10u);
  EXPECT_EQ(reader.fieldnorm_id(3), 1);
  EXPECT_EQ(reader.fieldnorm(3), 1u);
}

TEST(FieldNormReaders, DamagedFileIsAnIoError) {
  // Three bytes are no valid file, and `open` reports that through its returned error instead of
  // throwing.
  auto readers = FieldNormReaders::open(kestrow_common::FileSlice::from_vector({1, 2, 3}));
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().kind(), KestrowError::Kind::IoError);
}

// Left keeps documents 40 to 99 and right keeps 0 to 69, so the overlap is 40 to 69, which is 30
// documents.
TEST(AliveBitSet, CountsAndIntersection) {
  std::vector<uint32_t> deleted_left, deleted_right;
  for (uint32_t d = 0; d < 40; ++d) deleted_left.push_back(d);     // 60 alive
  for (uint32_t d = 70; d < 100; ++d) deleted_right.push_back(d);  // 70 alive
  const auto left = formats::fastfield::AliveBitSet::for_test_from_deleted_docs(deleted_left, 100);
  const auto right =
      formats::fastfield::AliveBitSet::for_test_from_deleted_docs(deleted_right, 100);
  EXPECT_EQ(left.num_alive_docs(), 60u);
  EXPECT_EQ(right.num_alive_docs(), 70u);
  const auto both = formats::fastfield::intersect_alive_bitsets(left, right);
  EXPECT_EQ(both.num_alive_docs(), 30u);
  std::vector<uint32_t> alive;
  for (auto it = both.begin(); it != both.end(); ++it) alive.push_back(*it);
  ASSERT_EQ(alive.size(), 30u);
  EXPECT_EQ(alive.front(), 40u);
  EXPECT_EQ(alive.back(), 69u);
  // Document 39 is deleted on the left only; a deletion on either side is enough.
  EXPECT_TRUE(both.is_deleted(39));
  EXPECT_FALSE(both.is_alive(100));  // beyond the set

  // Both sets must cover the same number of documents. Here 100 meets 64, which is an assertion
  // failure even though the second set has no deletions.
  const auto other = formats::fastfield::AliveBitSet::for_test_from_deleted_docs({}, 64);
  EXPECT_THROW((void)formats::fastfield::intersect_alive_bitsets(left, other), AssertionFailure);
}

// The form is a four-byte little-endian max value followed by eight-byte words. 0x0A is binary
// 1010, which sets bits 1 and 3.
TEST(AliveBitSet, FileFormAndDamagedFiles) {
  // max value 10, one word with docs 1 and 3 alive.
  std::vector<uint8_t> bytes = {10, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0};
  auto set =
      formats::fastfield::AliveBitSet::try_open(kestrow_common::OwnedBytes::from_vector(bytes));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->num_alive_docs(), 2u);
  EXPECT_TRUE(set->is_alive(3));
  EXPECT_FALSE(set->is_alive(2));
  // Lengths 0 and 3 end inside the max value, 5 and 11 inside the word. The byte with the set bits
  // survives in the last two, so the missing tail alone must cause the error.
  for (size_t len : {0, 3, 5, 11}) {
    auto cut = formats::fastfield::AliveBitSet::try_open(
        kestrow_common::OwnedBytes::from_vector({bytes.begin(), bytes.begin() + len}));
    ASSERT_FALSE(cut.has_value()) << len;
    EXPECT_EQ(cut.error().kind, kestrow_common::IoErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace kestrow::indexing::fieldnorm
