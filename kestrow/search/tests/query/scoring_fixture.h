// Test indexes for the scoring tests: one text per document, indexed the same way in three fields
// that differ in what their postings record, written as real segments (several per index, with
// deletes), and the searcher over them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrow/documents/schema/term.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "support/segment_fixture.h"

namespace kestrow::search::query::testing {

struct ScoringFields {
  documents::schema::Schema schema;
  documents::schema::Field body;  // frequencies, positions and field norms
  documents::schema::Field tag;   // frequencies, no field norms
  documents::schema::Field flag;  // doc ids only, field norms
  documents::schema::Field note;  // stored, not indexed
};

inline ScoringFields scoring_fields() {
  documents::schema::SchemaBuilder builder;
  auto indexed = [](documents::schema::IndexRecordOption record, bool fieldnorms) {
    documents::schema::TextOptions options;
    options.indexing = documents::schema::TextFieldIndexing{"default", fieldnorms, record};
    return options;
  };
  const auto body = builder.add_text_field(
      "body", indexed(documents::schema::IndexRecordOption::WithFreqsAndPositions, true));
  const auto tag = builder.add_text_field(
      "tag", indexed(documents::schema::IndexRecordOption::WithFreqs, false));
  const auto flag =
      builder.add_text_field("flag", indexed(documents::schema::IndexRecordOption::Basic, true));
  const auto note =
      builder.add_text_field("note", documents::schema::TextOptions{} | documents::schema::STORED);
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
      documents::schema::KestrowDocument doc;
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

  documents::schema::Term term(documents::schema::Field field, std::string_view text) const {
    return documents::schema::Term::from_field_text(field, text);
  }
  const ScoringFields& fields() const { return fields_; }
  const handle::index::Index& index() const { return *index_; }

 private:
  files::directory::RamDirectory dir_;
  ScoringFields fields_;
  std::optional<handle::index::Index> index_;
  std::vector<segment::index::SegmentMeta> metas_;
};

}  // namespace kestrow::search::query::testing
