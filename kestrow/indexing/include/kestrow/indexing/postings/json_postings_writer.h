// JsonPostingsWriter: the postings writer of a JSON field. Text at a path goes through a writer of
// the field's recorder kind; numbers, booleans and dates record document ids only. In memory a
// JSON term carries its path id; the path string takes its place when the postings are written:
// dictionary key = path (0x00 bytes inside it written as "0"), 0x00, type code, value.
#pragma once

#include "kestrow/indexing/postings/postings_writer.h"

namespace kestrow::indexing::postings {

using formats::postings::FieldSerializer;

template <typename Recorder>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const documents::schema::Term& term,
                 IndexingContext& ctx) override {
    non_text_writer_.subscribe_one(doc, position, term, ctx);
  }

  kestrow_common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                           std::span<const std::string> ordered_paths,
                                           const indexer::DocIdMapping* mapping,
                                           const IndexingContext& ctx,
                                           FieldSerializer& serializer) const override {
    BufferLender buffers;
    std::vector<uint8_t> key;
    key.reserve(48);
    size_t path_len = 0;
    std::optional<uint32_t> previous_path;
    for (const TermEntry& entry : terms) {
      if (previous_path != entry.ordered_path_id) {
        key.clear();
        for (char c : ordered_paths[entry.ordered_path_id]) {
          key.push_back(c == '\0' ? static_cast<uint8_t>('0') : static_cast<uint8_t>(c));
        }
        key.push_back(0);
        path_len = key.size();
        previous_path = entry.ordered_path_id;
      }
      key.resize(path_len);
      key.insert(key.end(), entry.term.begin(), entry.term.end());
      KESTROW_ASSERT(
          !entry.term.empty() && documents::schema::type_from_code(entry.term[0]).has_value(),
          "The term has an invalid type code");
      kestrow_common::IoResult<void> r;
      if (entry.term[0] == documents::schema::type_code(documents::schema::Type::Str)) {
        r = detail::serialize_term<Recorder>(key, entry.value_addr, ctx, mapping, serializer,
                                             buffers);
      } else {
        r = detail::serialize_term<DocIdRecorder>(key, entry.value_addr, ctx, mapping, serializer,
                                                  buffers);
      }
      if (!r) return r;
    }
    return {};
  }

  void index_text(uint32_t doc, documents::tokenizer::TokenStream& stream,
                  documents::schema::Term& term_buffer, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    text_writer_.index_text(doc, stream, term_buffer, ctx, indexing_position);
  }
  uint64_t total_num_tokens() const override {
    return text_writer_.total_num_tokens() + non_text_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<Recorder> text_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_text_writer_;
};

}  // namespace kestrow::indexing::postings
