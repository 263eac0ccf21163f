#include "kestrow/postings/postings_writer.h"

#include <algorithm>

#include "kestrow/postings/per_field_postings_writer.h"

namespace kestrow::postings {

namespace {

uint32_t read_u32_be(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

// Every term of the map with its field, ordered path id and dictionary bytes, sorted by them.
std::vector<TermEntry> sorted_term_entries(const IndexingContext& ctx, const schema::Schema& schema,
                                           const std::vector<uint32_t>& ordered_path_ids) {
  std::vector<TermEntry> entries;
  entries.reserve(ctx.term_index.len());
  ctx.term_index.for_each([&](std::span<const uint8_t> key, kestrow_stacker::Addr addr) {
    KESTROW_ASSERT(key.size() >= schema::TERM_METADATA_LENGTH, "term key shorter than its header");
    const schema::Field field(read_u32_be(key));
    const bool is_json =
        schema.get_field_entry(field).field_type().tag() == schema::FieldType::Tag::JsonObject;
    if (is_json) {
      const auto rest = key.subspan(schema::TERM_METADATA_LENGTH);
      KESTROW_ASSERT(rest.size() >= 4, "JSON term key without its path id");
      entries.push_back({field, ordered_path_ids[read_u32_be(rest)], rest.subspan(4), addr});
    } else {
      entries.push_back({field, 0, key.subspan(schema::TERM_METADATA_LENGTH), addr});
    }
  });
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  return entries;
}

}  // namespace

Result<void> serialize_postings(IndexingContext ctx, const schema::Schema& schema,
                                const PerFieldPostingsWriter& per_field_postings_writers,
                                const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                const indexer::DocIdMapping* mapping,
                                InvertedIndexSerializer& serializer) {
  const std::vector<uint32_t> ordered_path_ids =
      ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  const std::vector<std::string> ordered_paths = ctx.path_to_unordered_id.ordered_paths();
  const std::vector<TermEntry> entries = sorted_term_entries(ctx, schema, ordered_path_ids);

  for (size_t start = 0; start < entries.size();) {
    const schema::Field field = entries[start].field;
    size_t end = start;
    while (end < entries.size() && entries[end].field == field) ++end;

    const PostingsWriter& writer = per_field_postings_writers.get_for_field(field);
    auto fieldnorm_reader = fieldnorm_readers.get_field(field);
    if (!fieldnorm_reader) return std::unexpected(std::move(fieldnorm_reader.error()));
    auto field_serializer =
        serializer.new_field(field, writer.total_num_tokens(), std::move(*fieldnorm_reader));
    if (!field_serializer)
      return std::unexpected(KestrowError(std::move(field_serializer.error())));
    const std::span<const TermEntry> run(entries.data() + start, end - start);
    if (auto r = writer.serialize(run, ordered_paths, mapping, ctx, *field_serializer); !r)
      return std::unexpected(KestrowError(std::move(r.error())));
    if (auto r = std::move(*field_serializer).close(); !r)
      return std::unexpected(KestrowError(std::move(r.error())));
    start = end;
  }
  return {};
}

}  // namespace kestrow::postings
