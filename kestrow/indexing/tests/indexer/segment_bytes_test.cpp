// The bytes of a written segment, file by file, held against digests taken from an earlier build
// of the writer: work on the indexing side's speed (the term map, the recorders, the postings and
// positions writers, the store) must leave every file exactly as it was. The documents are made
// by a fixed generator to reach the paths that matter: terms with full postings blocks and skip
// entries, positions past one block, repeated terms, upper case and non-ASCII words, dropped long
// words, frequency-only and document-only fields, numbers, JSON text and values, and (in the
// sorted case) the remapping of every component. The store is written uncompressed so that the
// digests do not depend on the LZ4 library's version.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "indexer/segment_test_support.h"
#include "kestrow/segment/index/segment.h"

namespace kestrow::testing {
namespace {

using documents::schema::Field;
using documents::schema::FieldEntry;
using documents::schema::FieldType;
using documents::schema::IndexRecordOption;
using documents::schema::OwnedValue;

struct DigestFields {
  Field body, tag, kind, page, attrs;
};

documents::schema::Schema bytes_schema(DigestFields& f) {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions body;
  body.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       IndexRecordOption::WithFreqsAndPositions};
  body.stored = true;
  f.body = b.add_text_field("body", body);
  documents::schema::TextOptions tag;
  tag.indexing =
      documents::schema::TextFieldIndexing{"default", true, IndexRecordOption::WithFreqs};
  f.tag = b.add_text_field("tag", tag);
  documents::schema::TextOptions kind;
  kind.indexing = documents::schema::TextFieldIndexing{"raw", false, IndexRecordOption::Basic};
  kind.stored = true;
  f.kind = b.add_text_field("kind", kind);
  f.page = b.add_field(FieldEntry::new_u64(
      "page", documents::schema::NumericOptions{
                  .indexed = true, .fieldnorms = true, .fast = true, .stored = true}));
  documents::schema::JsonObjectOptions json;
  json.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       IndexRecordOption::WithFreqsAndPositions};
  json.stored = true;
  f.attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  return std::move(b).build();
}

// A word of the generator's vocabulary: common words have small numbers.
std::string word(uint32_t n) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ro", "vi",
                                           "de", "fa", "gu", "ho", "ji", "pe", "qu", "zo"};
  if (n % 97 == 13) return "Caf\xc3\xa9" + std::to_string(n);  // non-ASCII, upper case
  if (n % 89 == 7)
    return "Stra\xc3\x9f"
           "e";
  if (n % 83 == 5) return std::to_string(n * 7919);
  std::string w;
  do {
    w += kSyllables[n % 16];
    n /= 16;
  } while (n > 0);
  return w;
}

std::vector<documents::schema::KestrowDocument> generated_documents(const DigestFields& f,
                                                                    size_t count) {
  std::mt19937 rng(20240611);  // the engine's output sequence is fixed by the standard
  auto skewed = [&] {
    const uint64_t x = rng() % 4096;
    return static_cast<uint32_t>(x * x * x >> 24);  // 0 .. 4095, most often small
  };
  std::vector<documents::schema::KestrowDocument> docs;
  for (size_t i = 0; i < count; ++i) {
    documents::schema::KestrowDocument d;
    // Mostly verse-length texts, now and then one past a positions block.
    const uint32_t len = rng() % 23 == 0 ? 150 + rng() % 200 : 3 + rng() % 40;
    std::string text;
    for (uint32_t t = 0; t < len; ++t) {
      if (!text.empty()) text += rng() % 7 == 0 ? ", " : " ";
      if (rng() % 401 == 0) text += std::string(45, 'w');  // dropped: 40 bytes or longer
      uint32_t w = skewed();
      if (t > 0 && rng() % 11 == 0) w = 1;  // repeats within the document
      std::string s = word(w);
      if (rng() % 9 == 0) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      text += s;
    }
    d.add_text(f.body, text);
    if (i % 3 == 0) d.add_text(f.body, word(skewed()) + " " + word(skewed()));  // a second value
    d.add_text(f.tag, word(skewed() % 50) + " " + word(skewed() % 50) + " " + word(1));
    d.add_text(f.kind, i % 5 == 0 ? "Note Text" : "transcript");
    d.add_u64(f.page, (i * 7) % 1000);
    if (i % 4 == 0) {
      documents::schema::document::Object o{
          {"title", OwnedValue(word(skewed()) + " " + word(skewed()))},
          {"n", OwnedValue(uint64_t{i % 13})}};
      d.add_field_value(f.attrs, OwnedValue(std::move(o)));
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325u;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3u;
  }
  return h;
}

// Digest and length of every file of the segment, by file kind.
std::map<std::string, std::pair<uint64_t, size_t>> file_digests(
    const files::directory::RamDirectory& dir, const segment::index::SegmentMeta& meta) {
  std::map<std::string, std::pair<uint64_t, size_t>> out;
  for (const auto& path : meta.list_files()) {
    auto bytes = dir.atomic_read(path);
    if (!bytes) continue;  // a component the segment does not have (deletes)
    out[path.extension().string()] = {fnv1a(*bytes), bytes->size()};
  }
  return out;
}

struct DigestCase {
  const char* name;
  bool sorted;
  std::map<std::string, std::pair<uint64_t, size_t>> want;
};

TEST(SegmentBytes, EveryFileKeepsItsBytes) {
  const std::vector<DigestCase> cases = {
      {"unsorted",
       false,
       {{".fast", {0x19b5ca6a0dee7f2eu, 5173}},
        {".fieldnorm", {0xd7fdc96186fd13f2u, 12119}},
        {".idx", {0x9579984128f20befu, 256842}},
        {".pos", {0xc05347e0971d9e9du, 149510}},
        {".store", {0x0ab3b48299a07730u, 998355}},
        {".term", {0x2c1ae57cce8cede3u, 37869}}}},
      {"sorted by page, descending",
       true,
       {{".fast", {0x476f19f8e63b4053u, 781}},
        {".fieldnorm", {0x910d1b5569497752u, 12119}},
        {".idx", {0x78d89dff153862dfu, 255554}},
        {".pos", {0x6a8c1d2be2ed1086u, 149738}},
        {".store", {0x47d7eb208f53159bu, 998356}},
        {".term", {0xaacd2806e62992c1u, 37869}}}},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    DigestFields f;
    documents::schema::Schema schema = bytes_schema(f);
    segment::index::IndexSettings settings;
    settings.docstore_compression = formats::store::Compressor::None;
    if (c.sorted)
      settings.sort_by_field =
          segment::index::IndexSortByField{"page", segment::index::Order::Desc};
    files::directory::RamDirectory dir;
    const handle::index::Index index = make_index(dir, std::move(schema), settings);
    const WrittenSegment written = write_documents(index, generated_documents(f, 4000));
    EXPECT_EQ(file_digests(dir, written.meta), c.want);
  }
}

// Verse-like lines (a Bible's): words of a skewed vocabulary of a few thousand, a capital at the
// start and on names, commas and colons, some verses long.
std::vector<std::string> verse_lines(size_t count) {
  static const char* const kSyllables[] = {"the", "and", "of", "lo", "rd",  "sh",  "al",  "un",
                                           "to",  "he",  "em", "ar", "ite", "ath", "eth", "is"};
  std::mt19937 rng(31);
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    const uint32_t words = rng() % 17 == 0 ? 60 + rng() % 40 : 4 + rng() % 30;
    for (uint32_t w = 0; w < words; ++w) {
      const uint64_t x = rng() % 2048;
      uint32_t n = static_cast<uint32_t>(x * x >> 11);  // 0 .. 2047, most often small
      std::string word;
      do {
        word += kSyllables[n % 16];
        n /= 16;
      } while (n > 0);
      if (w == 0 || rng() % 13 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      line += word;
      line += w + 1 == words ? "." : rng() % 9 == 0 ? ", " : rng() % 31 == 0 ? ": " : " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Documentation-like lines (a kernel's): identifiers with underscores and in camel case, some of
// 24 to 45 bytes (longer than a slot holds, some dropped), hexadecimal numbers and versions by the
// thousand, paths, markup, and now and then names and symbols beyond ASCII.
std::vector<std::string> documentation_lines(size_t count) {
  static const char* const kParts[] = {"dev",  "irq",  "mem",   "page", "lock", "sched", "bus",
                                       "pci",  "usb",  "net",   "fs",   "map",  "queue", "task",
                                       "init", "core", "probe", "dma",  "buf",  "reg"};
  static const char* const kWide[] = {
      "J\xc3\xb6rg R\xc3\xb6"
      "del",
      "M\xc3\xbcller",
      "\xe2\x86\x92",
      "\xce\x94t",
      "\xe6\x96\x87\xe6\xa1\xa3",
      "\xc3\x89"
      "COLE"};
  std::mt19937 rng(47);
  auto part = [&] { return std::string(kParts[rng() % 20]); };
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    switch (rng() % 6) {
      case 0:
        line = ".. note:: see " + part() + "_" + part() + "() in drivers/" + part() + "/" + part() +
               ".c";
        break;
      case 1: {
        std::string camel;
        const uint32_t pieces = 3 + rng() % 8;
        for (uint32_t p = 0; p < pieces; ++p) {
          std::string s = part();
          s[0] = static_cast<char>(s[0] - 'a' + 'A');
          camel += s;
        }
        line = "struct " + camel + " *" + part() + " = 0x" + fmt::format("{:x}", rng()) + ";";
        break;
      }
      case 2:
        line = "CONFIG_" + part() + "_" + part() + "=y  # since v" + std::to_string(rng() % 7) +
               "." + std::to_string(rng() % 20);
        break;
      case 3:
        line = std::string(kWide[rng() % 6]) + " <" + part() + "@" + part() + ".org> " +
               std::string(kWide[rng() % 6]);
        break;
      case 4:
        line = std::string(3 + rng() % 40, '=');
        break;
      default:
        for (uint32_t w = 0, n = 3 + rng() % 14; w < n; ++w) line += part() + (w % 4 ? " " : ", ");
        line += std::to_string(rng() % 100000);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Every file of a segment written with the inline-key term map holds the bytes it holds when the
// arena map writes it, for both kinds of corpus, unsorted and sorted; the segments' terms reach
// past the first table's slots, so both maps grow many times.
TEST(SegmentBytes, BothTermMapsWriteTheSameFiles) {
  struct Corpus {
    const char* name;
    std::vector<std::string> lines;
  };
  const Corpus corpora[] = {{"verses", verse_lines(6000)},
                            {"documentation", documentation_lines(12000)}};
  for (const Corpus& corpus : corpora) {
    for (const bool sorted : {false, true}) {
      SCOPED_TRACE(std::string(corpus.name) + (sorted ? ", sorted" : ""));
      documents::schema::SchemaBuilder b;
      documents::schema::TextOptions text;
      text.indexing = documents::schema::TextFieldIndexing{
          "default", true, IndexRecordOption::WithFreqsAndPositions};
      text.stored = true;
      const Field body = b.add_text_field("body", text);
      const Field ord = b.add_field(FieldEntry::new_u64(
          "ord", documents::schema::NumericOptions{.indexed = true, .fast = true}));
      documents::schema::JsonObjectOptions json;
      json.indexing = text.indexing;
      const Field attrs = b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
      const documents::schema::Schema schema = std::move(b).build();
      std::vector<documents::schema::KestrowDocument> docs;
      for (size_t i = 0; i < corpus.lines.size(); ++i) {
        documents::schema::KestrowDocument d;
        d.add_text(body, corpus.lines[i]);
        d.add_u64(ord, (i * 7919) % 5000);
        if (i % 5 == 0) {
          // JSON text and numbers share the map: recorders of two sizes.
          documents::schema::document::Object o{{"line", OwnedValue(corpus.lines[i])},
                                                {"n", OwnedValue(uint64_t{i})}};
          d.add_field_value(attrs, OwnedValue(std::move(o)));
        }
        docs.push_back(std::move(d));
      }
      segment::index::IndexSettings settings;
      if (sorted)
        settings.sort_by_field =
            segment::index::IndexSortByField{"ord", segment::index::Order::Asc};
      std::map<std::string, std::vector<uint8_t>> files[2];
      const indexing::postings::TermMapKind kinds[] = {indexing::postings::TermMapKind::Arena,
                                                       indexing::postings::TermMapKind::InlineKeys};
      for (int k = 0; k < 2; ++k) {
        files::directory::RamDirectory dir;
        const handle::index::Index index = make_index(dir, schema, settings);
        const WrittenSegment written = write_documents(index, docs, {}, kinds[k]);
        for (const auto& path : written.meta.list_files()) {
          if (auto bytes = dir.atomic_read(path)) files[k][path.extension().string()] = *bytes;
        }
      }
      ASSERT_EQ(files[0].size(), 6u);
      EXPECT_GT(files[0].at(".term").size(), 10'000u);
      for (const auto& [kind, bytes] : files[0]) {
        ASSERT_TRUE(files[1].contains(kind)) << kind;
        EXPECT_EQ(files[1].at(kind).size(), bytes.size()) << kind;
        EXPECT_TRUE(files[1].at(kind) == bytes) << kind << " differs";
      }
      EXPECT_EQ(files[1].size(), files[0].size());
    }
  }
}

}  // namespace
}  // namespace kestrow::testing
