#include "kestrow/indexing/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kestrow/indexing/postings/per_field_postings_writer.h"

namespace kestrow::indexing::postings {

using formats::postings::InvertedIndexSerializer;

namespace {

uint32_t read_u32_be(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

uint64_t read_head(std::span<const uint8_t> term) {
  uint64_t head = 0;
  const size_t n = std::min<size_t>(term.size(), 8);
  for (size_t i = 0; i < n; ++i) head |= uint64_t{term[i]} << (56 - 8 * i);
  return head;
}

// Most comparisons of the sort are decided by the field, the path and the first eight bytes of
// the dictionary part read as one big-endian number, without reaching the term's bytes.
bool term_less(const TermEntry& a, const TermEntry& b) {
  const uint64_t fa = uint64_t{a.field.field_id()} << 32 | a.ordered_path_id;
  const uint64_t fb = uint64_t{b.field.field_id()} << 32 | b.ordered_path_id;
  if (fa != fb) return fa < fb;
  if (a.head != b.head) return a.head < b.head;
  // Equal heads: both terms hold the same first min(8, length) bytes.
  const std::span<const uint8_t> x = a.term;
  const std::span<const uint8_t> y = b.term;
  const size_t common = std::min(x.size(), y.size());
  if (common > 8) {
    if (const int c = std::memcmp(x.data() + 8, y.data() + 8, common - 8); c != 0) return c < 0;
  }
  return x.size() < y.size();
}

// Every key of the map and the address of its value, copied out one after the other as
// [address, u32][length, u16][bytes], so that the map's table may go before the terms are written.
std::vector<uint8_t> copy_keys(const IndexingContext& ctx) {
  static_assert(kestrow_stacker::MAX_KEY_LEN <= UINT16_MAX);
  size_t total = 0;
  ctx.visit_term_map([&](const auto& map) {
    map.for_each(
        [&](std::span<const uint8_t> key, kestrow_stacker::Addr) { total += 6 + key.size(); });
  });
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  ctx.visit_term_map([&](const auto& map) {
    map.for_each([&](std::span<const uint8_t> key, kestrow_stacker::Addr addr) {
      const auto len = static_cast<uint16_t>(key.size());
      std::memcpy(p, &addr.value, 4);
      std::memcpy(p + 4, &len, 2);
      std::memcpy(p + 6, key.data(), key.size());
      p += 6 + key.size();
    });
  });
  return out;
}

// The terms of copy_keys' bytes with their field, ordered path id and dictionary bytes (which
// stay in `keys`), sorted by them.
std::vector<TermEntry> sorted_term_entries(std::span<const uint8_t> keys, size_t num_terms,
                                           const documents::schema::Schema& schema,
                                           const std::vector<uint32_t>& ordered_path_ids) {
  std::vector<TermEntry> entries;
  entries.reserve(num_terms);
  // The field of the previous key and whether it is a JSON field: keys of a field mostly come in
  // runs of the table, so the schema is asked once per run.
  std::optional<uint32_t> last_field;
  bool last_is_json = false;
  for (size_t at = 0; at < keys.size();) {
    kestrow_stacker::Addr addr;
    uint16_t len;
    std::memcpy(&addr.value, keys.data() + at, 4);
    std::memcpy(&len, keys.data() + at + 4, 2);
    const std::span<const uint8_t> key = keys.subspan(at + 6, len);
    at += 6 + size_t{len};
    KESTROW_ASSERT(key.size() >= documents::schema::TERM_METADATA_LENGTH,
                   "term key shorter than its header");
    const uint32_t field_id = read_u32_be(key);
    if (last_field != field_id) {
      last_field = field_id;
      last_is_json =
          schema.get_field_entry(documents::schema::Field(field_id)).field_type().tag() ==
          documents::schema::FieldType::Tag::JsonObject;
    }
    const documents::schema::Field field(field_id);
    TermEntry entry{.field = field, .ordered_path_id = 0, .term = {}, .value_addr = addr};
    if (last_is_json) {
      const auto rest = key.subspan(documents::schema::TERM_METADATA_LENGTH);
      KESTROW_ASSERT(rest.size() >= 4, "JSON term key without its path id");
      entry.ordered_path_id = ordered_path_ids[read_u32_be(rest)];
      entry.term = rest.subspan(4);
    } else {
      entry.term = key.subspan(documents::schema::TERM_METADATA_LENGTH);
    }
    entry.head = read_head(entry.term);
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), term_less);
  return entries;
}

}  // namespace

Result<void> serialize_postings(IndexingContext ctx, const documents::schema::Schema& schema,
                                const PerFieldPostingsWriter& per_field_postings_writers,
                                const formats::fieldnorm::FieldNormReaders& fieldnorm_readers,
                                const indexer::DocIdMapping* mapping,
                                InvertedIndexSerializer& serializer) {
  const std::vector<uint32_t> ordered_path_ids =
      ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  const std::vector<std::string> ordered_paths = ctx.path_to_unordered_id.ordered_paths();
  // The terms are read from their copies from here on, their recorders from the map's arena.
  const size_t num_terms = ctx.num_terms();
  const std::vector<uint8_t> keys = copy_keys(ctx);
  ctx.release_term_table();
  const std::vector<TermEntry> entries =
      sorted_term_entries(keys, num_terms, schema, ordered_path_ids);

  for (size_t start = 0; start < entries.size();) {
    const documents::schema::Field field = entries[start].field;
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

}  // namespace kestrow::indexing::postings
