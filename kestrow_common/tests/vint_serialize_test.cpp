/*
 * Pins the exact bytes and error texts of the variable-length integers and of the value serializer
 * built on them. Golden tables fix the encoded form, and decoding the same bytes must give the
 * value back. Readers take their input by reference and shorten it, so the tests judge consumption
 * by what remains afterwards. Each test builds its own buffers, so the order in which they run
 * does not matter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/serialize.h"
#include "kestrow_common/vint.h"

namespace kestrow_common {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes vint_bytes(uint64_t v) {
  Bytes out;
  VInt::serialize_into_vec(v, out);
  return out;
}

// Seven bits go in each byte, lowest group first, and the high bit marks the last byte. 300 is 2 *
// 128 + 44, hence 0x2C then 0x82.
TEST(VIntTest, GoldenForms) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x80}},
      {5, {0x85}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(uint64_t{1} << 14) - 1, {0x7F, 0xFF}},
      {uint64_t{1} << 14, {0x00, 0x00, 0x81}},
      {uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {std::numeric_limits<uint64_t>::max(),
       {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vint_bytes(c.value), c.bytes) << c.value;
    // Ten bytes hold the longest form: 64 bits in groups of seven need nine full groups and one
    // more bit.
    uint8_t buf[10];
    EXPECT_EQ(VInt::serialize_into(c.value, buf), c.bytes.size());
    std::span<const uint8_t> in(c.bytes);
    auto back = VInt::deserialize(in);
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(back->value, c.value);
    EXPECT_TRUE(in.empty());
  }
  // Lengths: 9 bytes just below 2^63.
  EXPECT_EQ(vint_bytes((uint64_t{1} << 63) - 1).size(), 9u);
}

// Neither byte of the first input has its high bit set, so the read runs off the end. It fails
// having consumed everything, unlike read_u32_vint below.
TEST(VIntTest, ReadingErrorsAndConsumption) {
  Bytes data = {0x05, 0x06};
  OwnedBytes ob = OwnedBytes::from_vector(data);
  auto r = VInt::deserialize(ob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "Reach end of buffer while reading VInt");
  EXPECT_TRUE(ob.empty());

  // Two values back to back from an OwnedBytes and from a generic reader.
  Bytes two = {0x2C, 0x82, 0x85, 0x01};
  OwnedBytes src = OwnedBytes::from_vector(two);
  EXPECT_EQ(VInt::deserialize(src)->value, 300u);
  EXPECT_EQ(VInt::deserialize(src)->value, 5u);
  // The first read takes two bytes and the second takes one, leaving just the trailing 0x01.
  EXPECT_EQ(src.size(), 1u);
  SliceReader sr(two);
  EXPECT_EQ(VInt::deserialize(sr)->value, 300u);
  // Over-long forms never shift past 64 bits.
  Bytes longform(12, 0x7F);
  // The stop byte comes thirteenth, where a plain shift would be by 84 bits. Only success is
  // checked here, not the resulting value.
  longform.push_back(0x81);
  std::span<const uint8_t> lf(longform);
  EXPECT_TRUE(VInt::deserialize(lf).has_value());
}

// A 32-bit value ends within five bytes: four give 28 bits and the fifth adds the top four, so
// 0x8F completes the maximum. A stop bit in the sixth byte is rejected.
TEST(VIntTest, ReadU32VInt) {
  struct Case {
    Bytes bytes;
    std::optional<uint32_t> value;
    size_t consumed;
  } cases[] = {
      {{0x80}, 0u, 1},
      {{0x2C, 0x82, 0x99}, 300u, 2},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, std::numeric_limits<uint32_t>::max(), 5},
      {{0x00, 0x00, 0x00, 0x00, 0xFF}, 0xF0000000u, 5},  // only four bits of the fifth byte fit
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, std::nullopt, 0},
      {{0x00, 0x00}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.bytes);
    auto r = read_u32_vint(in);
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(c.bytes.size() - in.size(), c.consumed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "Corrupted data. Invalid VInt 32");
      // A failed read must leave the input where it was.
      EXPECT_EQ(in.size(), c.bytes.size());
    }
  }
}

TEST(VIntTest, U128RoundTrip) {
  u128 values[] = {0, 127, 128, std::numeric_limits<uint64_t>::max(), ~u128{0}};
  for (u128 v : values) {
    Bytes out;
    serialize_vint_u128(v, out);
    EXPECT_EQ(out.back() & 0x80, 0x80);
    std::span<const uint8_t> in(out);
    auto back = VIntU128::deserialize(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->value == v);
  }
  Bytes max_form;
  serialize_vint_u128(~u128{0}, max_form);
  // 128 bits in groups of seven take 18 full groups and a last one of two bits.
  EXPECT_EQ(max_form.size(), 19u);
}

TEST(BinarySerializableTest, FixedWidthBoolTextAndVectors) {
  Bytes out;
  ASSERT_TRUE(serialize_value<uint16_t>(0x0102, out));
  ASSERT_TRUE(serialize_value<uint32_t>(0x01020304, out));
  ASSERT_TRUE(serialize_value<uint64_t>(5, out));
  ASSERT_TRUE(serialize_value(true, out));
  ASSERT_TRUE(serialize_value(std::string("hé"), out));
  ASSERT_TRUE(serialize_value(std::vector<uint32_t>{7, 8}, out));
  ASSERT_TRUE(serialize_value(Bytes{9, 10}, out));
  // Fixed-width integers are little-endian and a bool is one byte. Text is prefixed with its byte
  // length, not its character count: "hé" is three bytes, hence 0x83. Vectors are prefixed with
  // their element count.
  Bytes expected = {0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 5, 0, 0, 0, 0, 0, 0,    0, 1, 0x83,
                    'h',  0xC3, 0xA9, 0x82, 7,    0,    0, 0, 8, 0, 0, 0, 0x82, 9, 10};
  EXPECT_EQ(out, expected);

  // The bytes carry no type tags, so values must be read back with the types and in the order they
  // were written.
  OwnedBytes in = OwnedBytes::from_vector(out);
  EXPECT_EQ(*deserialize_value<uint16_t>(in), 0x0102);
  EXPECT_EQ(*deserialize_value<uint32_t>(in), 0x01020304u);
  EXPECT_EQ(*deserialize_value<uint64_t>(in), 5u);
  EXPECT_EQ(*deserialize_value<bool>(in), true);
  EXPECT_EQ(*deserialize_value<std::string>(in), "hé");
  EXPECT_EQ(*deserialize_value<std::vector<uint32_t>>(in), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(*deserialize_value<Bytes>(in), (Bytes{9, 10}));
  EXPECT_TRUE(in.empty());
}

TEST(BinarySerializableTest, DecodingErrors) {
  // Reads error() without checking, so pass it only results that are expected to fail.
  auto err_of = [](auto result) { return result.error().message; };
  Bytes three = {1, 2, 3};
  std::span<const uint8_t> s(three);
  EXPECT_EQ(err_of(deserialize_value<uint32_t>(s)), "failed to fill whole buffer");
  Bytes bad_bool = {2};
  std::span<const uint8_t> b(bad_bool);
  auto rb = deserialize_value<bool>(b);
  EXPECT_EQ(rb.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(rb.error().message, "invalid bool value on deserialization, data corrupted");
  // The announced length of two is met, so only the content is at fault: 0xC3 opens a two-byte
  // sequence that 0x28 cannot continue.
  Bytes bad_utf8 = {0x82, 0xC3, 0x28};
  std::span<const uint8_t> u(bad_utf8);
  EXPECT_EQ(err_of(deserialize_value<std::string>(u)), "stream did not contain valid UTF-8");
  // A text shorter than announced is read as far as it goes.
  Bytes short_text = {0x85, 'a', 'b'};
  std::span<const uint8_t> st(short_text);
  EXPECT_EQ(*deserialize_value<std::string>(st), "ab");
  // A byte vector needs all of its bytes; a huge count must not allocate up front.
  Bytes short_vec = {0x7F, 0x7F, 0x7F, 0x7F, 0x81, 1};
  std::span<const uint8_t> sv(short_vec);
  EXPECT_EQ(err_of(deserialize_value<Bytes>(sv)), "failed to fill whole buffer");
  // A fresh span is needed because the previous read may have advanced sv. The count decodes to
  // 2^29 - 1, which as uint64_t elements would take almost 4 GiB, while one byte follows.
  std::span<const uint8_t> sv2(short_vec);
  EXPECT_EQ(err_of(deserialize_value<std::vector<uint64_t>>(sv2)), "failed to fill whole buffer");
}

}  // namespace
}  // namespace kestrow_common
