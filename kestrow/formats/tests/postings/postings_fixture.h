// Test fixture of the postings tests: writes one field's terms through the real serializer into a
// RamDirectory and opens them again with the real readers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/formats/postings/block_segment_postings.h"
#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/formats/termdict/term_dictionary.h"

namespace kestrow::formats::postings::testing {

using Bytes = std::vector<uint8_t>;
using documents::schema::IndexRecordOption;

struct Doc {
  uint32_t doc = 0;
  uint32_t tf = 1;
  std::vector<uint32_t> positions;  // absolute, increasing; empty for fields without positions
};

struct TermSpec {
  std::string key;
  std::vector<Doc> docs;
  bool write_freqs = true;
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Options of an indexed text field recording `option`.
inline documents::schema::TextOptions indexed_text(IndexRecordOption option,
                                                   bool fieldnorms = true) {
  documents::schema::TextOptions options;
  options.indexing = documents::schema::TextFieldIndexing{"default", fieldnorms, option};
  return options;
}

// One text field "body" (field 0) recording `option`, with field norms.
inline documents::schema::Schema text_schema(IndexRecordOption option) {
  documents::schema::SchemaBuilder builder;
  builder.add_text_field("body", indexed_text(option));
  return std::move(builder).build();
}

// The position deltas of one document: the first position, then the differences.
inline std::vector<uint32_t> deltas_of(const std::vector<uint32_t>& positions) {
  std::vector<uint32_t> out;
  uint32_t previous = 0;
  for (uint32_t p : positions) {
    out.push_back(p - previous);
    previous = p;
  }
  return out;
}

struct FieldSections {
  kestrow_common::FileSlice terms;
  kestrow_common::FileSlice postings;
  kestrow_common::FileSlice positions;
};

// Writes the terms (given in key order) as field 0 and returns its three sections.
inline FieldSections write_field(const documents::schema::Schema& schema,
                                 const std::vector<TermSpec>& terms, uint64_t total_num_tokens,
                                 std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  files::directory::RamDirectory dir;
  auto serializer = InvertedIndexSerializer::open(schema, dir, "s.term", "s.idx", "s.pos");
  EXPECT_TRUE(serializer.has_value());
  auto field =
      serializer->new_field(documents::schema::Field(0), total_num_tokens, fieldnorm_reader);
  EXPECT_TRUE(field.has_value());
  for (const TermSpec& term : terms) {
    const Bytes key = bytes_of(term.key);
    EXPECT_TRUE(field->new_term(key, static_cast<uint32_t>(term.docs.size()), term.write_freqs));
    for (const Doc& d : term.docs) field->write_doc(d.doc, d.tf, deltas_of(d.positions));
    EXPECT_TRUE(field->close_term());
  }
  EXPECT_TRUE(std::move(*field).close());
  EXPECT_TRUE(std::move(*serializer).close());
  auto section = [&](const char* path) {
    auto file = files::directory::CompositeFile::open(*dir.open_read(path));
    EXPECT_TRUE(file.has_value());
    auto s = file->open_read(0);
    EXPECT_TRUE(s.has_value());
    return *s;
  };
  return {section("s.term"), section("s.idx"), section("s.pos")};
}

// The reader side of one written field, as the segment reader opens it.
struct FieldReader {
  termdict::TermDictionary dictionary;
  uint64_t total_num_tokens = 0;
  kestrow_common::FileSlice postings_body;
  kestrow_common::FileSlice positions;
  IndexRecordOption option;

  static FieldReader open(const FieldSections& sections, IndexRecordOption option) {
    auto dictionary = termdict::TermDictionary::open(sections.terms);
    EXPECT_TRUE(dictionary.has_value()) << dictionary.error().to_string();
    auto [head, body] = sections.postings.split(8);
    uint64_t tokens = 0;
    std::memcpy(&tokens, head.read_bytes()->data(), 8);
    return FieldReader{std::move(*dictionary), tokens, body, sections.positions, option};
  }

  TermInfo term_info(std::string_view key) const {
    auto info = dictionary.term_info(bytes_of(key));
    EXPECT_TRUE(info.has_value() && info->has_value()) << key;
    return **info;
  }
  // The bytes of a term's postings.
  Bytes postings_bytes(std::string_view key) const {
    const TermInfo info = term_info(key);
    return postings_body.slice(info.postings_range.start, info.postings_range.end)
        .read_bytes()
        ->to_vector();
  }
  Bytes positions_bytes(std::string_view key) const {
    const TermInfo info = term_info(key);
    return positions.slice(info.positions_range.start, info.positions_range.end)
        .read_bytes()
        ->to_vector();
  }
  BlockSegmentPostings block_postings(std::string_view key, IndexRecordOption requested) const {
    const TermInfo info = term_info(key);
    auto block = BlockSegmentPostings::open(
        info.doc_freq, postings_body.slice(info.postings_range.start, info.postings_range.end),
        option, requested);
    EXPECT_TRUE(block.has_value()) << block.error().to_string();
    return std::move(*block);
  }
  // The term's position reader when `effective` reads positions, else nothing.
  std::optional<positions::PositionReader> position_reader(std::string_view key,
                                                           IndexRecordOption effective) const {
    if (effective != IndexRecordOption::WithFreqsAndPositions) return std::nullopt;
    const TermInfo info = term_info(key);
    auto reader = positions::PositionReader::open(
        *positions.slice(info.positions_range.start, info.positions_range.end).read_bytes());
    EXPECT_TRUE(reader.has_value());
    if (!reader) return std::nullopt;
    return std::move(*reader);
  }
  SegmentPostings postings(std::string_view key, IndexRecordOption requested) const {
    const IndexRecordOption effective = std::min(requested, option);
    return SegmentPostings(block_postings(key, effective), position_reader(key, effective));
  }
  // The term's postings opened in `cursor`'s own buffers, as a scorer opens them in place.
  void reopen(std::string_view key, IndexRecordOption requested, SegmentPostings& cursor) const {
    const IndexRecordOption effective = std::min(requested, option);
    const TermInfo info = term_info(key);
    auto opened = cursor.block_cursor().reopen(
        info.doc_freq, postings_body.slice(info.postings_range.start, info.postings_range.end),
        option, effective);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    cursor.restart(position_reader(key, effective));
  }
};

}  // namespace kestrow::formats::postings::testing
