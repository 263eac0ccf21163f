// Test indexes for the scoring tests: one text per document, indexed the same way in three fields
// that differ in what their postings record, written as real segments (several per index, with
// deletes), and the searcher over them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrow/directory/ram_directory.h"
#include "kestrow/index/index.h"
#include "kestrow/reader/index_reader.h"
#include "kestrow/schema/term.h"
#include "support/segment_fixture.h"

namespace kestrow::query::testing {

struct ScoringFields {
  schema::Schema schema;
  schema::Field body;  // frequencies, positions and field norms
  schema::Field tag;   // frequencies, no field norms
  schema::Field flag;  // doc ids only, field norms
  schema::Field note;  // stored, not indexed
};

inline ScoringFields scoring_fields() {
  schema::SchemaBuilder builder;
  auto indexed = [](schema::IndexRecordOption record, bool fieldnorms) {
    schema::TextOptions options;
    options.indexing = schema::TextFieldIndexing{"default", fieldnorms, record};
    return options;
  };
  const auto body = builder.add_text_field(
      "body", indexed(schema::IndexRecordOption::WithFreqsAndPositions, true));
  const auto tag =
      builder.add_text_field("tag", indexed(schema::IndexRecordOption::WithFreqs, false));
  const auto flag = builder.add_text_field("flag", indexed(schema::IndexRecordOption::Basic, true));
  const auto note = builder.add_text_field("note", schema::TextOptions{} | schema::STORED);
  return ScoringFields{std::move(builder).build(), body, tag, flag, note};
}

class ScoringIndex {
 public:
  ScoringIndex() : fields_(scoring_fields()) {
    auto index = kestrow::testing::create_index(dir_, fields_.schema);
    EXPECT_TRUE(index) << index.error().to_string();
    index_.emplace(std::move(*index));
  }

  // A segment of these texts (each in body, tag and flag), the listed docs deleted.
  void add_segment(const std::vector<std::string>& texts, std::vector<uint32_t> deleted = {}) {
    kestrow::testing::SegmentContent content;
    for (const std::string& text : texts) {
      schema::KestrowDocument doc;
      doc.add_text(fields_.body, text);
      doc.add_text(fields_.tag, text);
      doc.add_text(fields_.flag, text);
      content.docs.push_back(std::move(doc));
    }
    content.deleted = std::move(deleted);
    auto meta = kestrow::testing::write_segment(*index_, content);
    ASSERT_TRUE(meta) << meta.error().to_string();
    metas_.push_back(std::move(*meta));
  }

  // A searcher over the segments added so far, in the order they were added.
  Searcher searcher() {
    EXPECT_TRUE(kestrow::testing::commit(*index_, metas_, metas_.size() + 1));
    auto reader = index_->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader->searcher();
  }

  schema::Term term(schema::Field field, std::string_view text) const {
    return schema::Term::from_field_text(field, text);
  }
  const ScoringFields& fields() const { return fields_; }
  const index::Index& index() const { return *index_; }

 private:
  directory::RamDirectory dir_;
  ScoringFields fields_;
  std::optional<index::Index> index_;
  std::vector<index::SegmentMeta> metas_;
};

}  // namespace kestrow::query::testing
