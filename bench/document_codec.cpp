// Stored-document codec: serializing and reading back documents shaped like the lecture index's
// (a few texts, numbers, a date and a small JSON object). Reports documents and bytes per second.
#include "kestrow/documents/schema/document_codec.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace kestrow::documents::schema;
using namespace kestrow::documents::schema::document;

// The documents hold Field handles handed out by the builder of this very schema, so the two are
// built and passed around together.
struct Fixture {
  Schema schema;
  std::vector<KestrowDocument> docs;
};

// Builds n documents that depend only on their index, so both benchmarks below work on the same
// data in each run. Each field is marked stored, and each document fills all six of them.
Fixture make_fixture(size_t n) {
  SchemaBuilder b;
  NumericOptions stored_num;
  stored_num.stored = true;
  DateOptions stored_date;
  stored_date.stored = true;
  JsonObjectOptions stored_json;
  stored_json.stored = true;
  Field text = b.add_text_field("text", TextOptions{} | STORED);
  Field course = b.add_text_field("course", TextOptions{} | STORED);
  Field ts = b.add_field(FieldEntry::new_u64("timestamp_ms", stored_num));
  Field page = b.add_field(FieldEntry("page", FieldType::i64(stored_num)));
  Field when = b.add_field(FieldEntry("created", FieldType::date(stored_date)));
  Field meta = b.add_field(FieldEntry("meta", FieldType::json_object(stored_json)));
  // build() consumes the builder, so every field has to be added above this line. The Field
  // handles are kept as locals because the loop below still needs them.
  Fixture f{std::move(b).build(), {}};
  const std::string sentence =
      "the lecturer walks through the derivation of the wave equation and its boundary conditions ";
  for (size_t i = 0; i < n; ++i) {
    KestrowDocument d;
    // The index sits between two copies of the sentence, so no two documents have the same text.
    d.add_text(text, sentence + std::to_string(i) + " " + sentence);
    d.add_text(course, "Physics 101");
    d.add_u64(ts, 1000 * i);
    d.add_i64(page, static_cast<int64_t>(i % 40));
    d.add_date(when, kestrow_common::DateTime::from_timestamp_secs(1'700'000'000 +
                                                                   static_cast<int64_t>(i)));
    Object o;
    o.emplace("source", OwnedValue("transcript"));
    // Cycles through eight multiples of a quarter, 0 to 1.75, all exact in binary: document 10
    // gets 0.25 * 2 = 0.5.
    o.emplace("score", OwnedValue(0.25 * static_cast<double>(i % 8)));
    o.emplace("tags", OwnedValue(Array{OwnedValue("exam"), OwnedValue("waves")}));
    d.add_object(meta, std::move(o));
    f.docs.push_back(std::move(d));
  }
  return f;
}

void BM_SerializeDocuments(benchmark::State& state) {
  Fixture f = make_fixture(1024);
  std::vector<uint8_t> out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first pass the buffer seldom has to grow and the
    // timing is mostly serialization.
    out.clear();
    for (const KestrowDocument& d : f.docs) {
      if (!BinaryDocumentSerializer::serialize_doc(f.schema, d, out))
        state.SkipWithError("serialize failed");
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.docs.size()));
  // The byte count was summed in every pass and already covers all iterations;
  // BM_DeserializeDocuments measures a single pass and has to multiply.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeDocuments);

void BM_DeserializeDocuments(benchmark::State& state) {
  Fixture f = make_fixture(1024);
  std::vector<std::vector<uint8_t>> stored;
  size_t total = 0;
  // Serializing happens ahead of the timed loop. Each document gets its own buffer, because
  // deserialize_document is handed the bytes of one document at a time.
  for (const KestrowDocument& d : f.docs) {
    std::vector<uint8_t> out;
    (void)BinaryDocumentSerializer::serialize_doc(f.schema, d, out);
    total += out.size();
    stored.push_back(std::move(out));
  }
  for (auto _ : state) {
    for (const auto& bytes : stored) {
      auto doc = deserialize_document(bytes);
      if (!doc) state.SkipWithError("deserialize failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stored.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_DeserializeDocuments);

}  // namespace
