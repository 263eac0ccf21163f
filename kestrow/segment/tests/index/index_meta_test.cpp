// meta.json: its exact pretty layout, every accepted form when reading, and what is refused.
#include <gtest/gtest.h>

#include "index_test_support.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow_common/debug_fmt.h"

namespace kestrow::segment::index {
namespace {

using namespace kestrow::segment::index::testing;

// The JSON form of lecture_schema(), spliced unchanged into the golden texts. Its inner lines are
// indented for their place under the "schema" key, so changing the whitespace here breaks the
// exact comparisons.
const char* const kSchemaJson = R"([
    {
      "name": "title",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "page",
      "type": "u64",
      "options": {
        "indexed": true,
        "fieldnorms": false,
        "fast": true,
        "stored": true
      }
    }
  ])";

// The text for an index with default settings and no segments. The sort field, the
// dedicated-thread flag and the payload are left out when they hold their defaults, while
// compression and block size are written even then. The final line feed belongs to the expected
// file.
std::string default_meta_json() {
  return std::string(R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": )") +
         kSchemaJson + R"(,
  "opstamp": 0
}
)";
}

// The text for full_meta(), with the optional keys present. A segment without deletes is written
// with an explicit null. In this raw string the payload's backslashes are JSON escapes, whereas
// full_meta() holds a real quote and a real line feed.
std::string full_meta_json() {
  return std::string(R"({
  "index_settings": {
    "sort_by_field": {
      "field": "page",
      "order": "Desc"
    },
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 4096
  },
  "segments": [
    {
      "segment_id": "00112233-4455-6677-8899-aabbccddeeff",
      "max_doc": 120,
      "deletes": {
        "num_deleted_docs": 3,
        "opstamp": 42
      }
    },
    {
      "segment_id": "0f1e2d3c-4b5a-4968-8776-655443322110",
      "max_doc": 7,
      "deletes": null
    }
  ],
  "schema": )") +
         kSchemaJson + R"(,
  "opstamp": 57,
  "payload": "rebuild \"all\"\nlecture"
}
)";
}

// Must stay in step with full_meta_json(). The inventory is passed in because segment metas are
// created and tracked through one.
IndexMeta full_meta(const SegmentMetaInventory& inventory) {
  IndexSettings settings;
  settings.sort_by_field = IndexSortByField{"page", Order::Desc};
  settings.docstore_compression = formats::store::Compressor::None;
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_blocksize = 4096;
  IndexMeta meta = IndexMeta::with_schema(lecture_schema(), settings);
  // The document count has to be set before the deletes: with_max_doc refuses a meta that already
  // has deletes, and with_delete_meta refuses more deletes than documents. Here 3 of 120 are
  // deleted.
  meta.segments.push_back(inventory.new_segment_meta(id_of("00112233445566778899aabbccddeeff"), 0)
                              .with_max_doc(120)
                              .with_delete_meta(3, 42));
  meta.segments.push_back(
      inventory.new_segment_meta(id_of("0f1e2d3c4b5a49688776655443322110"), 0).with_max_doc(7));
  meta.opstamp = 57;
  meta.payload = "rebuild \"all\"\nlecture";
  return meta;
}

// Goes through save_metas and a directory instead of to_pretty_json(), so the goldens cover the
// bytes that are really stored. The text is copied out before the local directory is destroyed.
std::string saved_text(const IndexMeta& meta) {
  files::directory::RamDirectory dir;
  auto r = save_metas(meta, dir);
  EXPECT_TRUE(r) << r.error().to_string();
  return text_of(*dir.atomic_read("meta.json"));
}

TEST(IndexMetaJsonTest, DefaultIndexGolden) {
  EXPECT_EQ(saved_text(IndexMeta::with_schema(lecture_schema())), default_meta_json());
}

TEST(IndexMetaJsonTest, FullIndexGolden) {
  SegmentMetaInventory inventory;
  const std::string text = saved_text(full_meta(inventory));
  EXPECT_EQ(text, full_meta_json());
  // The search starts at the second-to-last character. Text ending in "}\n" gives the last
  // position, while a doubled line feed would be found one position earlier and fail.
  EXPECT_EQ(text.find_first_of('\n', text.size() - 2), text.size() - 1) << "one final line feed";
  // The line feed is added on saving; to_pretty_json() does not end with one.
  EXPECT_EQ(full_meta(inventory).to_pretty_json() + "\n", text);
}

TEST(IndexMetaJsonTest, ReadsBackWhatWasWritten) {
  SegmentMetaInventory inventory;
  auto meta = IndexMeta::deserialize(full_meta_json(), inventory);
  ASSERT_TRUE(meta) << meta.error().to_string();
  // A throwaway inventory keeps the expected segments out of the one whose contents are counted
  // below.
  EXPECT_EQ(meta->index_settings, full_meta(SegmentMetaInventory()).index_settings);
  EXPECT_EQ(meta->schema, lecture_schema());
  EXPECT_EQ(meta->opstamp, 57u);
  EXPECT_EQ(meta->payload, "rebuild \"all\"\nlecture");
  ASSERT_EQ(meta->segments.size(), 2u);
  EXPECT_EQ(meta->segments[0].id().hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(meta->segments[0].max_doc(), 120u);
  // 120 documents less 3 deleted ones. The second segment has no deletes, so its count equals its
  // max_doc of 7.
  EXPECT_EQ(meta->segments[0].num_docs(), 117u);
  EXPECT_EQ(meta->segments[0].delete_opstamp(), 42u);
  EXPECT_EQ(meta->segments[1].deletes(), std::nullopt);
  EXPECT_EQ(meta->segments[1].num_docs(), 7u);
  // Registered in array order, without their temporary stores.
  std::vector<SegmentMeta> all = inventory.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id(), meta->segments[0].id());
  EXPECT_FALSE(all[0].include_temp_doc_store());
  // Writing the parsed meta again must give the same bytes, which also covers values not compared
  // one by one above.
  EXPECT_EQ(meta->to_pretty_json() + "\n", full_meta_json());
}

// meta.json texts around one schema, with `settings` and `segments` as given.
std::string meta_with(const std::string& settings, const std::string& segments,
                      const std::string& rest = R"("opstamp": 1)") {
  // The arguments are raw JSON and are not checked, so a test can pass malformed parts. An empty
  // settings string drops the key altogether, which is a different input from "{}". With "" and
  // "[]" the result is {"segments": [], "schema": [], "opstamp": 1}.
  std::string out = "{";
  if (!settings.empty()) out += R"("index_settings": )" + settings + ", ";
  return out + R"("segments": )" + segments + R"(, "schema": [], )" + rest + "}";
}

// Records how lenient reading is: structs may be objects with keys in another order or arrays in
// field order, unknown settings keys are ignored, and an id may use several UUID spellings.
// Whitespace around the document is allowed.
TEST(IndexMetaJsonTest, AcceptedForms) {
  const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
  struct Case {
    std::string text;
    IndexSettings settings;
    // The length is also the expected number of segments: {} means none, and {std::nullopt} means
    // one segment without deletes.
    std::vector<std::optional<DeleteMeta>> deletes;  // per segment
    std::optional<std::string> payload;
  };
  // The expected settings below each change one field of the defaults, so a row also proves that
  // the settings it leaves out take their default values.
  IndexSettings defaults;
  IndexSettings none_compression;
  none_compression.docstore_compression = formats::store::Compressor::None;
  IndexSettings sorted_asc;
  sorted_asc.sort_by_field = IndexSortByField{"page", Order::Asc};
  IndexSettings sorted_desc;
  sorted_desc.sort_by_field = IndexSortByField{"page", Order::Desc};
  const std::string seg = R"({"segment_id": ")" + id + R"(", "max_doc": 5})";
  // Array rows depend on position. In a segment, [1, 9] means 1 deleted document at opstamp 9, the
  // same value as the object row that names opstamp first. A settings array may stop early, as
  // [null] does, and the rest is defaulted. In the whole-document array the settings stand second,
  // although they are written first in the object form.
  const Case cases[] = {
      {meta_with("", "[]"), defaults, {}, std::nullopt},
      {meta_with("{}", "[]"), defaults, {}, std::nullopt},
      {meta_with(R"({"sort_by_field": null, "extra": [1, {"x": 2}]})", "[]"), defaults, {}, {}},
      {meta_with(R"({"docstore_compression": "none"})", "[]"), none_compression, {}, {}},
      {meta_with(R"({"sort_by_field": {"order": "Asc", "field": "page"}})", "[]"),
       sorted_asc,
       {},
       {}},
      {meta_with(R"({"sort_by_field": {"field": "page", "order": {"Desc": null}}})", "[]"),
       sorted_desc,
       {},
       {}},
      {meta_with(R"({"sort_by_field": ["page", "Desc"]})", "[]"), sorted_desc, {}, {}},
      {meta_with("[null]", "[]"), defaults, {}, {}},
      {meta_with(R"([null, "none"])", "[]"), none_compression, {}, {}},
      {meta_with(R"([["page", "Asc"], "lz4", true, 16384])", "[]"), sorted_asc, {}, {}},
      {meta_with("", "[" + seg + "]"), defaults, {std::nullopt}, {}},
      {meta_with("", R"([{"segment_id": ")" + id + R"(", "max_doc": 5, "deletes": null}])"),
       defaults,
       {std::nullopt},
       {}},
      {meta_with(
           "",
           R"([{"deletes": {"opstamp": 9, "num_deleted_docs": 1}, "max_doc": 5, "segment_id": ")" +
               id + R"("}])"),
       defaults,
       {DeleteMeta{1, 9}},
       {}},
      {meta_with("", R"([[")" + id + R"(", 5, [1, 9]]])"), defaults, {DeleteMeta{1, 9}}, {}},
      {meta_with("", R"([{"segment_id": "00112233445566778899aabbccddeeff", "max_doc": 5}])"),
       defaults,
       {std::nullopt},
       {}},
      {meta_with("", R"([{"segment_id": "{00112233-4455-6677-8899-AABBCCDDEEFF}", "max_doc": 5}])"),
       defaults,
       {std::nullopt},
       {}},
      {meta_with(
           "",
           R"([{"segment_id": "urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "max_doc": 5}])"),
       defaults,
       {std::nullopt},
       {}},
      {meta_with("", "[]", R"("opstamp": 1, "payload": null)"), defaults, {}, std::nullopt},
      {meta_with("", "[]", R"("payload": "p", "opstamp": 1)"), defaults, {}, "p"},
      {R"([[], {}, [], 1, "p"])", defaults, {}, "p"},
      {" \n" + meta_with("", "[]") + " \n\t", defaults, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new inventory for each row keeps the cases independent, as the rows with segments all
    // reuse one id.
    SegmentMetaInventory inventory;
    auto meta = IndexMeta::deserialize(c.text, inventory);
    ASSERT_TRUE(meta) << c.text << "\n" << meta.error().to_string();
    EXPECT_EQ(meta->index_settings, c.settings) << c.text;
    EXPECT_EQ(meta->payload, c.payload) << c.text;
    // Stops the test on a wrong count, since the loop below indexes segments by the expected
    // length.
    ASSERT_EQ(meta->segments.size(), c.deletes.size()) << c.text;
    for (size_t i = 0; i < c.deletes.size(); ++i) {
      // Whatever spelling was read, with braces, a urn prefix, capitals or no hyphens, the id must
      // come back in the one hyphenated lower-case form.
      EXPECT_EQ(meta->segments[i].id().hyphenated(), id) << c.text;
      EXPECT_EQ(meta->segments[i].max_doc(), 5u) << c.text;
      EXPECT_EQ(meta->segments[i].deletes(), c.deletes[i]) << c.text;
    }
  }
}

// The exact wording is compared, so a change to a parser message has to be made here as well.
// Missing object keys are reported by name, whereas short arrays are reported by length.
TEST(IndexMetaJsonTest, RefusedForms) {
  // A complete segment object. The row for an incomplete "deletes" cuts off its closing brace,
  // appends the extra key and closes it again.
  const std::string seg = R"({"segment_id": "00112233-4455-6677-8899-aabbccddeeff", "max_doc": 5})";
  struct Case {
    std::string text;
    std::string message;  // without the position
  };
  // Positions inside UUID messages count from zero: the bad last character of a 36-character id is
  // at 35, and the first hyphen is expected at 8. An array with too many elements, such as five
  // settings, is reported as trailing characters, not as a wrong length. Enum names are
  // case-sensitive, so "desc" is refused where "Desc" is accepted.
  const Case cases[] = {
      {R"({"segments": [], "opstamp": 1})", "missing field `schema`"},
      {R"({"schema": [], "opstamp": 1})", "missing field `segments`"},
      {R"({"segments": [], "schema": []})", "missing field `opstamp`"},
      {R"({"segments": [], "schema": [], "opstamp": 1, "opstamp": 2})",
       "duplicate field `opstamp`"},
      {R"("meta")", "invalid type: string \"meta\", expected struct UntrackedIndexMeta"},
      {meta_with(R"({"docstore_compression": "zstd"})", "[]"),
       "unsupported variant `zstd`, please enable Kestrow's `zstd-compression` feature"},
      {meta_with(R"({"docstore_compression": "brotli"})", "[]"),
       "unknown variant `brotli`, expected `none` or `lz4`"},
      {meta_with(R"({"docstore_compression": 1})", "[]"),
       "invalid type: integer `1`, expected a string"},
      {meta_with(R"({"docstore_blocksize": -1})", "[]"),
       "invalid value: integer `-1`, expected usize"},
      {meta_with(R"({"docstore_compress_dedicated_thread": null})", "[]"),
       "invalid type: null, expected a boolean"},
      {meta_with(R"({"sort_by_field": {"field": "page"}})", "[]"), "missing field `order`"},
      {meta_with(R"({"sort_by_field": {"field": "page", "order": "desc"}})", "[]"),
       "unknown variant `desc`, expected `Asc` or `Desc`"},
      {meta_with(R"(7)", "[]"), "invalid type: integer `7`, expected struct IndexSettings"},
      {meta_with("[]", "[]"), "invalid length 0, expected struct IndexSettings with 4 elements"},
      {meta_with(R"([null, "lz4", true, 1, 2])", "[]"), "trailing characters"},
      {meta_with(R"({"sort_by_field": ["page"]})", "[]"),
       "invalid length 1, expected struct IndexSortByField with 2 elements"},
      {meta_with("", R"([{"max_doc": 5}])"), "missing field `segment_id`"},
      {meta_with("", R"([{"segment_id": "00112233-4455-6677-8899-aabbccddeeff"}])"),
       "missing field `max_doc`"},
      {meta_with("", R"([{"segment_id": "0011", "max_doc": 5}])"),
       "UUID parsing failed: invalid length 4, expected 32, 36, 38 or 45 characters"},
      {meta_with("", R"([{"segment_id": "00112233-4455-6677-8899-aabbccddeefg", "max_doc": 5}])"),
       "UUID parsing failed: invalid character `g` at 35"},
      {meta_with("", R"([{"segment_id": "00112233+4455-6677-8899-aabbccddeeff", "max_doc": 5}])"),
       "UUID parsing failed: expected `-` at 8, found `+`"},
      {meta_with("", R"([{"segment_id": 5, "max_doc": 5}])"),
       "invalid type: integer `5`, expected a UUID string"},
      {meta_with("", R"([{"segment_id": "00112233-4455-6677-8899-aabbccddeeff", "max_doc": -5}])"),
       "invalid value: integer `-5`, expected u32"},
      {meta_with("",
                 "[" + seg.substr(0, seg.size() - 1) + R"(, "deletes": {"num_deleted_docs": 1}}])"),
       "missing field `opstamp`"},
      {meta_with("", R"([["00112233-4455-6677-8899-aabbccddeeff", 5]])"),
       "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
      {meta_with("", R"([["00112233-4455-6677-8899-aabbccddeeff", 5, [1]]])"),
       "invalid length 1, expected struct DeleteMeta with 2 elements"},
      {R"([[], {}, [], 1])",
       "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {meta_with("", "[]") + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SegmentMetaInventory inventory;
    auto meta = IndexMeta::deserialize(c.text, inventory);
    ASSERT_FALSE(meta) << c.text;
    // The message is a separate part of the error, so a row needs no line or column.
    EXPECT_EQ(meta.error().message, c.message) << c.text;
  }
}

// Segments may be registered only after the whole document has been read; otherwise a failed load
// would leave records behind in a long-lived inventory.
TEST(IndexMetaJsonTest, AFailedReadRegistersNoSegment) {
  SegmentMetaInventory inventory;
  // The segment is valid and comes before the bad opstamp, so the parser has already passed it
  // when the string "one" causes the failure.
  const std::string text =
      meta_with("", R"([{"segment_id": "00112233-4455-6677-8899-aabbccddeeff", "max_doc": 5}])",
                R"("opstamp": "one")");
  ASSERT_FALSE(IndexMeta::deserialize(text, inventory));
  EXPECT_TRUE(inventory.all().empty());
}

// Simulates a truncated meta.json at each length from the empty file up to the text without its
// closing brace.
TEST(IndexMetaJsonTest, EveryCutOfMetaJsonIsDataCorruption) {
  const std::string full = full_meta_json();
  // The bound leaves out the cut that drops only the final line feed, because that text is still
  // complete JSON and would load. The longest cut tried has size - 2 characters.
  for (size_t len = 0; len + 1 < full.size(); ++len) {
    files::directory::RamDirectory dir;
    const std::string cut = full.substr(0, len);
    ASSERT_TRUE(dir.atomic_write(
        "meta.json",
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cut.data()), cut.size())));
    SegmentMetaInventory inventory;
    // Loads through the directory rather than calling deserialize, because load_metas is what adds
    // the file path and the content to the error.
    auto meta = load_metas(dir, inventory);
    ASSERT_FALSE(meta) << len;
    // The kind has to be confirmed before data_corruption() is dereferenced below.
    ASSERT_EQ(meta.error().kind(), KestrowError::Kind::DataCorruption) << len;
    const DataCorruption* c = meta.error().data_corruption();
    EXPECT_EQ(c->filepath, std::filesystem::path("meta.json"));
    // Only the start and the end of the comment are fixed. The parser's own message stands between
    // them and changes with the place of the cut, while the end must quote the whole truncated
    // content.
    EXPECT_TRUE(c->comment.starts_with("Meta file cannot be deserialized. Error(")) << c->comment;
    EXPECT_TRUE(c->comment.ends_with(". Content: " + kestrow_common::debug_quote(cut)))
        << c->comment;
    EXPECT_TRUE(inventory.all().empty());
  }
}

}  // namespace
}  // namespace kestrow::segment::index
