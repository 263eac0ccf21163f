// SegmentWriter: one segment under construction in memory. Each added document goes, in this
// order, to the fast-field writers, the inverted index (terms with postings and positions), the
// field norms and the document store; `finalize` writes every component file of the segment
// (sorted by the index's sort field when it has one) and gives the document opstamps in final
// document-id order.
//
// Belongs to one indexing thread. A document that fails (a value of the wrong kind) leaves the
// writer with part of it recorded: the caller abandons the segment.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrow/documents/schema/json_path_writer.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/error.h"
#include "kestrow/indexing/core/json_utils.h"
#include "kestrow/indexing/fastfield/fast_fields_writer.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow/indexing/indexer/operation.h"
#include "kestrow/indexing/indexer/segment_serializer.h"
#include "kestrow/indexing/postings/indexing_context.h"
#include "kestrow/indexing/postings/per_field_postings_writer.h"
#include "kestrow/segment/index/segment.h"

namespace kestrow::indexing::indexer {

// The smallest per-thread memory budget a segment writer accepts.
inline constexpr size_t kMinSegmentWriterBudget = 24579;

// The bucket count of the term table for a budget: the largest 2^k, k from 10 to 19, with
// 8 * 2^k below a third of the budget (1,024 at the least).
size_t compute_initial_table_size(size_t per_thread_memory_budget);

class SegmentWriter {
 public:
  // InvalidArgument for a budget below kMinSegmentWriterBudget; SchemaError "Error getting
  // tokenizer for field: <name>" for an analyzer the index does not have; the errors of opening
  // the segment's files and of the fast-field writers. The term map is the inline-key map unless
  // `term_map` asks for the arena map it replaced (which writes the same files).
  static Result<SegmentWriter> for_segment(
      size_t memory_budget_in_bytes, segment::index::Segment segment,
      postings::TermMapKind term_map = postings::TermMapKind::InlineKeys);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // Adds the document under id max_doc(). SchemaError "Expected a U64 for field \"page\"" (and
  // the like) for a value of the wrong kind, IoError when the store cannot be written.
  // The operation is only read: its document is freed where the caller chooses.
  Result<void> add_document(const AddOperation& operation);

  // Bytes held: whole arena pages, the term table, norm buffers, columnar writer and store block.
  size_t mem_usage() const;
  // Documents added so far.
  uint32_t max_doc() const { return max_doc_; }

  // Writes the segment's files and closes them; the opstamps of the documents in final id order.
  Result<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(uint32_t table_size, postings::TermMapKind term_map, SegmentSerializer serializer,
                postings::PerFieldPostingsWriter postings_writers,
                fastfield::FastFieldsWriter fast_field_writers,
                fieldnorm::FieldNormsWriter fieldnorms_writer,
                std::vector<documents::tokenizer::TextAnalyzer> analyzers,
                documents::schema::Schema schema);

  // Indexes one field's run of values (all of one field, in document order).
  Result<void> index_field_values(uint32_t doc, documents::schema::Field field,
                                  std::span<const documents::schema::OwnedValue* const> values);

  uint32_t max_doc_ = 0;
  postings::IndexingContext ctx_;
  postings::PerFieldPostingsWriter per_field_postings_writers_;
  SegmentSerializer segment_serializer_;
  fastfield::FastFieldsWriter fast_field_writers_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  documents::schema::JsonPathWriter json_path_writer_;
  core::json_utils::IndexingPositionsPerPath json_positions_per_path_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<documents::tokenizer::TextAnalyzer> per_field_text_analyzers_;
  documents::schema::Term term_buffer_;
  documents::schema::Schema schema_;
  // Reused per document: the values sorted by field.
  std::vector<std::pair<documents::schema::Field, const documents::schema::OwnedValue*>>
      sorted_values_;
  std::vector<const documents::schema::OwnedValue*> run_;
};

}  // namespace kestrow::indexing::indexer
