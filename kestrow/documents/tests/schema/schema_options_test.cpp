// Field options: their written JSON (key order per type), the lenient reader with its defaults and
// shorter forms, its error texts, and the flag combinators.
#include <gtest/gtest.h>

#include "kestrow/documents/schema/options.h"
#include "marrowby_json/json.h"

namespace kestrow::documents::schema {
namespace {

// gtest's ASSERT macros need a function returning void, so a parse failure is recorded with EXPECT
// and an empty Node is returned to let the caller go on.
marrowby_json::Node tree(std::string_view text) {
  auto t = marrowby_json::parse_tree(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : marrowby_json::Node{};
}

// ordered_json keeps insertion order, which lets the tests compare key order as plain text.
std::string compact(const nlohmann::ordered_json& j) { return marrowby_json::dump_compact(j); }

TEST(OptionsJson, WrittenFormOfEveryType) {
  TextOptions text;
  text.indexing = TextFieldIndexing{"default", true, IndexRecordOption::WithFreqsAndPositions};
  text.stored = true;
  EXPECT_EQ(
      compact(to_json(text)),
      R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":true,"fast":false})");
  // Text options leave `indexing` out when it is unset and add `coerce` only when it is true. With
  // a tokenizer, `fast` changes from a boolean to an object.
  text.coerce = true;
  text.indexing.reset();
  text.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  EXPECT_EQ(compact(to_json(text)),
            R"({"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true})");

  NumericOptions num{
      .indexed = true, .fieldnorms = false, .fast = true, .stored = false, .coerce = false};
  EXPECT_EQ(compact(to_json(num)),
            R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false})");
  // Setting coerce adds one key at the end and leaves the rest of the text unchanged, so options
  // without it keep their shorter form.
  num.coerce = true;
  EXPECT_EQ(compact(to_json(num)),
            R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false,"coerce":true})");

  DateOptions date{.indexed = true,
                   .fieldnorms = true,
                   .fast = false,
                   .stored = true,
                   .precision = kestrow_common::DateTimePrecision::Microseconds};
  EXPECT_EQ(
      compact(to_json(date)),
      R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true,"precision":"microseconds"})");

  BytesOptions bytes{.indexed = false, .fieldnorms = true, .fast = true, .stored = false};
  EXPECT_EQ(compact(to_json(bytes)),
            R"({"indexed":false,"fieldnorms":true,"fast":true,"stored":false})");

  // The key order differs per type: here `fast` and `stored` come before `indexed`, the reverse of
  // the numeric layout. Designated initializers must follow declaration order, so reordering the
  // struct members would stop this line from compiling.
  IpAddrOptions ip{.fast = true, .stored = false, .indexed = true, .fieldnorms = false};
  EXPECT_EQ(compact(to_json(ip)),
            R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false})");

  EXPECT_EQ(compact(to_json(FacetOptions{.stored = true})), R"({"stored":true})");

  JsonObjectOptions json;
  // JSON object options write an unset `indexing` as null, where text options drop the key.
  // `expand_dots_enabled` is written even when false.
  EXPECT_EQ(compact(to_json(json)),
            R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})");
  json.indexing = TextFieldIndexing{"en_stem", false, IndexRecordOption::WithFreqs};
  // Plain enabling has no tokenizer to record, so it is written as the bare boolean true.
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.expand_dots_enabled = true;
  EXPECT_EQ(
      compact(to_json(json)),
      R"({"stored":false,"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"en_stem"},)"
      R"("fast":true,"expand_dots_enabled":true})");
}

TEST(OptionsJson, RoundTripOfEveryType) {
  // Each block goes from options to JSON text, to a parsed tree and back to options. The values
  // are mostly non-default because a key lost on the way would return as its default and then
  // compare unequal.
  TextOptions text;
  text.indexing = TextFieldIndexing{"whitespace", false, IndexRecordOption::WithFreqs};
  text.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  text.coerce = true;
  EXPECT_EQ(text_options_from_json(tree(compact(to_json(text)))).value(), text);
  // `fieldnorms` differs from `indexed` on purpose. When the key is missing the reader takes its
  // value from `indexed`, so this proves that a written value takes precedence.
  NumericOptions num{
      .indexed = false, .fieldnorms = true, .fast = true, .stored = true, .coerce = true};
  EXPECT_EQ(numeric_options_from_json(tree(compact(to_json(num)))).value(), num);
  // Nanoseconds is chosen because a missing precision reads as Seconds, which would hide a lost
  // key.
  DateOptions date{.indexed = false,
                   .fieldnorms = true,
                   .fast = true,
                   .stored = false,
                   .precision = kestrow_common::DateTimePrecision::Nanoseconds};
  EXPECT_EQ(date_options_from_json(tree(compact(to_json(date)))).value(), date);
  BytesOptions bytes{.indexed = true, .fieldnorms = false, .fast = false, .stored = true};
  EXPECT_EQ(bytes_options_from_json(tree(compact(to_json(bytes)))).value(), bytes);
  IpAddrOptions ip{.fast = false, .stored = true, .indexed = false, .fieldnorms = true};
  EXPECT_EQ(ip_addr_options_from_json(tree(compact(to_json(ip)))).value(), ip);
  // Here `indexing` is unset, so it travels as null and must come back as an empty optional rather
  // than as default indexing.
  JsonObjectOptions json;
  json.stored = true;
  EXPECT_EQ(json_object_options_from_json(tree(compact(to_json(json)))).value(), json);
}

TEST(OptionsJson, DefaultsAndShorterForms) {
  TextOptions empty = text_options_from_json(tree("{}")).value();
  EXPECT_EQ(empty, TextOptions{});
  EXPECT_FALSE(empty.fast.is_fast());
  // An explicit null or false means the same as leaving the key out.
  EXPECT_EQ(text_options_from_json(tree(R"({"indexing":null,"coerce":false})")).value(),
            TextOptions{});

  // An empty object is not the same as null: it turns indexing on with record Basic, fieldnorms
  // true and tokenizer "default".
  TextFieldIndexing ix =
      text_options_from_json(tree(R"({"indexing":{}})")).value().indexing.value();
  EXPECT_EQ(ix.record, IndexRecordOption::Basic);
  EXPECT_TRUE(ix.fieldnorms);
  EXPECT_EQ(ix.tokenizer, "default");

  // A missing `fieldnorms` takes the value of `indexed`, here true. In the next read `indexed` is
  // false and `fieldnorms` is null, which counts as missing, so the result is false.
  NumericOptions n = numeric_options_from_json(tree(R"({"indexed":true,"stored":false})")).value();
  EXPECT_TRUE(n.fieldnorms);
  EXPECT_FALSE(n.fast);
  EXPECT_FALSE(n.coerce);
  n = numeric_options_from_json(tree(R"({"indexed":false,"stored":false,"fieldnorms":null})"))
          .value();
  EXPECT_FALSE(n.fieldnorms);

  // Bytes options derive `fieldnorms` from `indexed` in the same way, but `fast` has to be given,
  // as the error table shows.
  BytesOptions b =
      bytes_options_from_json(tree(R"({"indexed":true,"fast":false,"stored":false})")).value();
  EXPECT_TRUE(b.fieldnorms);

  // Dates do not derive `fieldnorms`, so it must be present. Precision falls back to Seconds and
  // `fast` to false.
  DateOptions d =
      date_options_from_json(tree(R"({"indexed":true,"fieldnorms":false,"stored":true})")).value();
  EXPECT_EQ(d.precision, kestrow_common::DateTimePrecision::Seconds);
  EXPECT_FALSE(d.fast);

  JsonObjectOptions j =
      json_object_options_from_json(tree(R"({"stored":true,"fast":false})")).value();
  EXPECT_FALSE(j.indexing.has_value());
  EXPECT_FALSE(j.expand_dots_enabled);

  // Unknown keys beside `with_tokenizer` are ignored and not kept, so writing the value again
  // drops `other`.
  FastFieldTextOptions f =
      text_options_from_json(tree(R"({"fast":{"with_tokenizer":"raw","other":1}})")).value().fast;
  ASSERT_TRUE(f.tokenizer());
  EXPECT_EQ(*f.tokenizer(), "raw");
  EXPECT_EQ(compact(to_json(f)), R"({"with_tokenizer":"raw"})");
}

TEST(OptionsJson, ReadErrors) {
  using Reader = std::function<std::optional<marrowby_json::Error>(const marrowby_json::Node&)>;
  // The readers return different option types, so this wraps each one into a common signature that
  // keeps only the outcome: nullopt on success, the error otherwise. That lets a single table
  // drive them all.
  auto as = [](auto fn) -> Reader {
    return [fn](const marrowby_json::Node& n) -> std::optional<marrowby_json::Error> {
      auto r = fn(n);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  const Reader text = as(text_options_from_json), num = as(numeric_options_from_json),
               date = as(date_options_from_json), bytes = as(bytes_options_from_json),
               ip = as(ip_addr_options_from_json), facet = as(facet_options_from_json),
               json = as(json_object_options_from_json);
  // Any bad `fast` value gives this one text, whatever the real cause: null, an empty object, a
  // bare string, a repeated key or a numeric tokenizer.
  const std::string untagged =
      "data did not match any variant of untagged enum FastFieldTextOptions";
  struct Case {
    Reader read;
    std::string json;
    std::string message;
  };
  // The required keys differ by type. Numeric options need `indexed` and `stored`, bytes also need
  // `fast`, and dates need `fieldnorms`. When several are missing, one is reported: the IP address
  // row lacks both `fast` and `indexed` and names `fast`. Enum words are case sensitive, so
  // "Basic" is refused.
  const std::vector<Case> cases = {
      {num, R"({"indexed":true})", "missing field `stored`"},
      {num, R"({"stored":true})", "missing field `indexed`"},
      {bytes, R"({"indexed":true,"stored":true})", "missing field `fast`"},
      {date, R"({"indexed":true,"stored":true})", "missing field `fieldnorms`"},
      {ip, R"({"stored":true,"fieldnorms":true})", "missing field `fast`"},
      {facet, R"({})", "missing field `stored`"},
      {json, R"({"fast":false})", "missing field `stored`"},
      {text, R"({"fast":null})", untagged},
      {text, R"({"fast":{}})", untagged},
      {text, R"({"fast":"raw"})", untagged},
      {text, R"({"fast":{"with_tokenizer":"a","with_tokenizer":"b"}})", untagged},
      {text, R"({"fast":{"with_tokenizer":5}})", untagged},
      {text, R"({"indexing":{"record":"positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {text, R"({"indexing":{"record":"Basic"}})",
       "unknown variant `Basic`, expected one of `basic`, `freq`, `position`"},
      {text, R"({"indexing":{"fieldnorms":null}})", "invalid type: null, expected a boolean"},
      {text, R"({"stored":1})", "invalid type: integer `1`, expected a boolean"},
      {text, R"({"stored":true,"stored":true})", "duplicate field `stored`"},
      {date, R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":"days"})",
       "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`"},
      {date, R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":1})",
       "invalid type: integer `1`, expected variant identifier"},
      {text, "[]", "invalid type: sequence, expected struct TextOptions"},
      {text, R"({"indexing":3})", "invalid type: integer `3`, expected struct TextFieldIndexing"},
      {num, "true", "invalid type: boolean `true`, expected struct NumericOptionsDeser"},
      {date, "null", "invalid type: null, expected struct DateOptions"},
      {bytes, "1", "invalid type: integer `1`, expected struct BytesOptionsDeser"},
      {ip, "1", "invalid type: integer `1`, expected struct IpAddrOptions"},
      {facet, "1", "invalid type: integer `1`, expected struct FacetOptions"},
      {json, "1", "invalid type: integer `1`, expected struct JsonObjectOptions"},
  };
  for (const Case& c : cases) {
    auto err = c.read(tree(c.json));
    // The error is dereferenced on the next line, so a case that unexpectedly reads well must stop
    // the test here.
    ASSERT_TRUE(err.has_value()) << c.json;
    EXPECT_EQ(err->message, c.message) << c.json;
  }
}

TEST(OptionsCombinators, StoredFlagAndFastUnion) {
  TextOptions o;
  o.indexing = TextFieldIndexing{"en_stem", false, IndexRecordOption::WithFreqs};
  o.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  o.coerce = true;
  // Combining with STORED sets only that flag. Indexing, the fast tokenizer and coerce must come
  // through from the left operand.
  TextOptions s = o | STORED;
  EXPECT_TRUE(s.stored);
  EXPECT_EQ(s.indexing, o.indexing);
  EXPECT_EQ(s.fast, o.fast);
  EXPECT_TRUE(s.coerce);
  EXPECT_EQ((TextOptions{} | STORED).fast, FastFieldTextOptions::is_enabled(false));

  auto on = FastFieldTextOptions::is_enabled(true);
  auto off = FastFieldTextOptions::is_enabled(false);
  auto raw = FastFieldTextOptions::enabled_with_tokenizer("raw");
  auto lower = FastFieldTextOptions::enabled_with_tokenizer("lower");
  // In a union a named tokenizer beats plain enabling from either side, and off adds nothing. With
  // two tokenizers the left one wins, so raw | lower is raw and the order of operands matters.
  EXPECT_EQ(on | raw, raw);
  EXPECT_EQ(raw | on, raw);
  EXPECT_EQ(raw | lower, raw);
  EXPECT_EQ(off | on, on);
  EXPECT_EQ(off | off, off);
}

}  // namespace
}  // namespace kestrow::documents::schema
