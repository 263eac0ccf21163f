// Typed member look-ups over free JSON: anything not of the asked type counts as missing.
#include "marrowby_json/members.h"

#include <gtest/gtest.h>

#include "marrowby_json/json.h"

namespace marrowby_json {
namespace {

// A text that does not parse fails the test here, but the caller still goes on, with a null value
// in its place.
nlohmann::json parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : nlohmann::json();
}

TEST(JsonMembers, OnlyAnObjectsMemberOfTheAskedTypeIsFound) {
  const nlohmann::json object =
      parsed(R"({"s": "text", "e": "", "n": 5, "z": null, "o": {"s": "x"}})");
  // Two kinds of nothing are kept apart: a member holding JSON null gives a pointer to that null,
  // and only an absent key gives a null pointer.
  ASSERT_NE(member(object, "z"), nullptr);
  EXPECT_TRUE(member(object, "z")->is_null());
  EXPECT_EQ(member(object, "missing"), nullptr);
  EXPECT_EQ(member(object, "S"), nullptr);

  // ASSERT stops the test before the next line would follow a null pointer.
  ASSERT_NE(string_member(object, "s"), nullptr);
  EXPECT_EQ(*string_member(object, "s"), "text");
  ASSERT_NE(string_member(object, "e"), nullptr);
  EXPECT_EQ(*string_member(object, "e"), "");
  for (const char* key : {"n", "z", "o", "missing"}) {
    EXPECT_EQ(string_member(object, key), nullptr) << key;
    EXPECT_EQ(string_member_or(object, key, "fallback"), "fallback") << key;
  }
  // An empty string is still a string, so the fallback must not replace it.
  EXPECT_EQ(string_member_or(object, "e", "fallback"), "");
  EXPECT_EQ(member_or_null(object, "o"), parsed(R"({"s": "x"})"));
  EXPECT_TRUE(member_or_null(object, "missing").is_null());

  // An array or a string holds no members, even where a key would name a place in it.
  for (const char* other : {R"(["s", "text"])", R"("s")", "null", "5"}) {
    const nlohmann::json value = parsed(other);
    EXPECT_EQ(member(value, "s"), nullptr) << other;
    EXPECT_EQ(member(value, "0"), nullptr) << other;
    EXPECT_EQ(string_member(value, "s"), nullptr) << other;
  }
}

// The stored type decides, not the value: 1.0 and 1e3 are whole but parse as doubles, so they give
// nothing. So does 18446744073709551616, one past the 64-bit range. "-0" parses as the integer 0
// and counts.
TEST(JsonMembers, WholeNumbersAreTheNonNegativeIntegers) {
  struct Case {
    const char* value;
    std::optional<uint64_t> whole;
  };
  for (const Case& c :
       {Case{"0", 0}, Case{"7", 7}, Case{"-0", 0}, Case{"9223372036854775807", INT64_MAX},
        Case{"18446744073709551615", UINT64_MAX}, Case{"-1", {}}, Case{"-9223372036854775808", {}},
        Case{"18446744073709551616", {}}, Case{"1.0", {}}, Case{"1e3", {}}, Case{"\"7\"", {}},
        Case{"true", {}}, Case{"null", {}}, Case{"[7]", {}}}) {
    EXPECT_EQ(whole_number(parsed(c.value)), c.whole) << c.value;
    // The same value as a member must be judged exactly as it is on its own.
    const nlohmann::json object = parsed(std::string(R"({"k": )") + c.value + "}");
    EXPECT_EQ(whole_member(object, "k"), c.whole) << c.value;
  }
  EXPECT_EQ(whole_member(parsed(R"({"k": 1})"), "missing"), std::nullopt);
}

}  // namespace
}  // namespace marrowby_json
