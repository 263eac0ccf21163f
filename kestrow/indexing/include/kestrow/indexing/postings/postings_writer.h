// PostingsWriter: records the tokens of one field of a segment under construction into the
// segment's term map, and writes the field's postings when the segment is finalized.
//
// SpecializedPostingsWriter<Recorder> is the writer of one recorder kind; serialize_postings
// writes the postings of every field of a segment, terms sorted by field, JSON path and bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/indexing/indexer/doc_id_mapping.h"
#include "kestrow/indexing/postings/indexing_context.h"
#include "kestrow/indexing/postings/recorder.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::postings {

using formats::postings::FieldSerializer;
using formats::postings::InvertedIndexSerializer;

// Tokens longer than this many bytes are dropped (with a warning).
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// Per text value run or JSON path: tokens indexed and the position after the last one.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// One term of the term map as serialize_postings hands it to a field's writer.
struct TermEntry {
  documents::schema::Field field;
  uint32_t ordered_path_id = 0;
  // The dictionary part of the key: the value bytes, or for JSON fields the leaf's type code and
  // value (the path is added back from ordered_path_id).
  std::span<const uint8_t> term;
  kestrow_stacker::Addr value_addr;
  // The first eight bytes of `term` as a big-endian number (zeros after a shorter term): what the
  // sort of a segment's terms compares first.
  uint64_t head = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of the term held in the term buffer for doc at position.
  virtual void subscribe(uint32_t doc, uint32_t position, const documents::schema::Term& term,
                         IndexingContext& ctx) = 0;
  // Writes the field's terms (sorted, one field) through the field serializer.
  virtual kestrow_common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                                   std::span<const std::string> ordered_paths,
                                                   const indexer::DocIdMapping* mapping,
                                                   const IndexingContext& ctx,
                                                   FieldSerializer& serializer) const = 0;
  // Tokenizes into postings: each token's text is appended to the term buffer after the bytes it
  // held at entry; positions continue from the indexing position, which ends one past the run.
  virtual void index_text(uint32_t doc, documents::tokenizer::TokenStream& stream,
                          documents::schema::Term& term_buffer, IndexingContext& ctx,
                          IndexingPosition& indexing_position) = 0;
  // Number of subscribe calls: the field's token count.
  virtual uint64_t total_num_tokens() const = 0;
};

namespace detail {

inline constexpr const char* kPostingsWriterTarget = "kestrow::postings::postings_writer";

// Subscribes the batch's tokens in their order. The term map's slots and values are scattered
// over megabytes, so each token would wait for memory twice; asking for the slot of a token some
// tokens ahead, and for the value of a nearer one (its slot has arrived by then), lets those
// waits overlap. The hints never change what is stored.
template <typename Writer, typename Map>
void subscribe_batch(Writer& writer, uint32_t doc, Map& map, TokenBatch& batch,
                     kestrow_stacker::MemoryArena& lists) {
  const size_t n = batch.tokens.size();
  constexpr size_t kBucketAhead = 8;
  constexpr size_t kEntryAhead = 4;
  for (TokenBatch::Pending& t : batch.tokens) t.hash = kestrow_stacker::murmurhash2(batch.key(t));
  for (size_t i = 0; i < std::min(n, kBucketAhead); ++i) map.prefetch_bucket(batch.tokens[i].hash);
  for (size_t i = 0; i < n; ++i) {
    if (i + kBucketAhead < n) map.prefetch_bucket(batch.tokens[i + kBucketAhead].hash);
    if (i + kEntryAhead < n) map.prefetch_entry(batch.tokens[i + kEntryAhead].hash);
    const TokenBatch::Pending& t = batch.tokens[i];
    writer.subscribe_hashed(doc, t.position, batch.key(t), t.hash, map, lists);
  }
}

// The one tokenize-and-subscribe loop of every writer kind, over its concrete subscribe. The
// stream hands its tokens over a run at a time (TokenStream::next_run), each key already the term
// buffer's bytes at entry (field header, and for JSON the path id and type code) followed by the
// token's text.
template <typename Writer>
void index_text_into(Writer& writer, uint32_t doc, documents::tokenizer::TokenStream& stream,
                     documents::schema::Term& term_buffer, IndexingContext& ctx,
                     IndexingPosition& indexing_position) {
  const uint32_t end_at_entry = indexing_position.end_position;
  uint32_t end_position = end_at_entry;
  uint32_t num_tokens = 0;
  TokenBatch& batch = ctx.token_batch;
  batch.run.reset(term_buffer.serialized_term());
  while (stream.next_run(batch.run)) {
    batch.tokens.clear();
    for (uint32_t i = 0; i < batch.run.size(); ++i) {
      const documents::tokenizer::TokenRun::Entry& token = batch.run[i];
      if (token.text_len > MAX_TOKEN_LEN) {
        KESTROW_LOG_WARN(kPostingsWriterTarget,
                         "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for "
                         "MAX_TOKEN_LEN in the documentation for more information.",
                         token.text_len, MAX_TOKEN_LEN);
        continue;
      }
      const uint32_t position = end_at_entry + static_cast<uint32_t>(token.position);
      end_position =
          std::max(end_position, position + static_cast<uint32_t>(token.position_length));
      const size_t key_len =
          std::min(batch.run.prefix_len() + token.text_len, kestrow_stacker::MAX_KEY_LEN);
      batch.tokens.push_back({i, static_cast<uint32_t>(key_len), position, 0});
      ++num_tokens;
    }
    ctx.visit_term_map([&](auto& map) { subscribe_batch(writer, doc, map, batch, ctx.arena); });
    batch.run.clear();
  }
  indexing_position.end_position = end_position + 1;
  indexing_position.num_tokens += num_tokens;
}

// Writes one term whose recorder (of this kind) is at addr.
template <typename Recorder>
kestrow_common::IoResult<void> serialize_term(std::span<const uint8_t> term,
                                              kestrow_stacker::Addr addr,
                                              const IndexingContext& ctx,
                                              const indexer::DocIdMapping* mapping,
                                              FieldSerializer& serializer, BufferLender& buffers) {
  const Recorder recorder = ctx.term_arena().read<Recorder>(addr);
  if (auto r = serializer.new_term(term, recorder.term_doc_freq(), Recorder::RECORDS_FREQS); !r)
    return r;
  recorder.serialize(ctx.arena, mapping, serializer, buffers);
  return serializer.close_term();
}

}  // namespace detail

template <typename Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe_one(uint32_t doc, uint32_t position, const documents::schema::Term& term,
                     IndexingContext& ctx) {
    const auto key = kestrow_stacker::SharedArenaHashMap::cut_key(term.serialized_term());
    const uint32_t hash = kestrow_stacker::murmurhash2(key);
    ctx.visit_term_map(
        [&](auto& map) { subscribe_hashed(doc, position, key, hash, map, ctx.arena); });
  }
  // Non-virtual: what index_text calls per token, with a key already cut and hashed.
  template <typename Map>
  void subscribe_hashed(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                        uint32_t hash, Map& map, kestrow_stacker::MemoryArena& arena) {
    ++total_num_tokens_;
    auto record = [&](std::optional<Recorder> existing) {
      Recorder recorder;
      if (existing) {
        recorder = *existing;
        recorder.next(doc, position, arena);
      } else {
        recorder.first(doc, position, arena);
      }
      return recorder;
    };
    map.template mutate_or_create_hashed<Recorder>(key, hash, record);
  }

  void subscribe(uint32_t doc, uint32_t position, const documents::schema::Term& term,
                 IndexingContext& ctx) override {
    subscribe_one(doc, position, term, ctx);
  }
  kestrow_common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                           std::span<const std::string>,
                                           const indexer::DocIdMapping* mapping,
                                           const IndexingContext& ctx,
                                           FieldSerializer& serializer) const override {
    BufferLender buffers;
    for (const TermEntry& entry : terms) {
      if (auto r = detail::serialize_term<Recorder>(entry.term, entry.value_addr, ctx, mapping,
                                                    serializer, buffers);
          !r)
        return r;
    }
    return {};
  }
  void index_text(uint32_t doc, documents::tokenizer::TokenStream& stream,
                  documents::schema::Term& term_buffer, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    detail::index_text_into(*this, doc, stream, term_buffer, ctx, indexing_position);
  }
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  uint64_t total_num_tokens_ = 0;
};

class PerFieldPostingsWriter;

// Writes the postings, positions and term dictionaries of every field that has terms, in field
// order; consumes the context. Field-norm errors are returned as they are, write failures as
// IoError.
Result<void> serialize_postings(IndexingContext ctx, const documents::schema::Schema& schema,
                                const PerFieldPostingsWriter& per_field_postings_writers,
                                const formats::fieldnorm::FieldNormReaders& fieldnorm_readers,
                                const indexer::DocIdMapping* mapping,
                                InvertedIndexSerializer& serializer);

}  // namespace kestrow::indexing::postings
