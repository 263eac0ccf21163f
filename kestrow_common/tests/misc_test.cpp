// Date-times, byte counts, the debug form, writers and the logging facade.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kestrow_common/byte_count.h"
#include "kestrow_common/datetime.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/logging.h"
#include "kestrow_common/serialize.h"
#include "kestrow_common/writer.h"

namespace kestrow_common {
namespace {

// Division that rounded down would turn -1.5 seconds into -2; here it becomes -1, and -1
// nanosecond becomes 0.
TEST(DateTimeTest, TruncationMovesTowardZero) {
  using P = DateTimePrecision;
  struct Case {
    int64_t nanos;
    P precision;
    int64_t expected;
  } cases[] = {
      {-1, P::Seconds, 0},
      {-1500000000, P::Seconds, -1000000000},
      {1999999999, P::Seconds, 1000000000},
      {1234567891, P::Milliseconds, 1234000000},
      {1234567891, P::Microseconds, 1234567000},
      {1234567891, P::Nanoseconds, 1234567891},
      {-1234567891, P::Microseconds, -1234567000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.precision).into_timestamp_nanos(),
              c.expected)
        << c.nanos;
  }
}

TEST(DateTimeTest, CalendarAndRfc3339) {
  auto dt = DateTime::from_utc(2024, 3, 1, 12, 0, 0);
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->into_timestamp_secs(), 1709294400);
  EXPECT_EQ(dt->debug_string(), "2024-03-01T12:00:00Z");
  EXPECT_EQ(DateTime().to_rfc3339(), "1970-01-01T00:00:00Z");
  // The second is rounded down and the fraction stays positive, so one nanosecond before the epoch
  // is the last instant of the previous day.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1).to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
  // Trailing zeros of the fraction are dropped: 500 milliseconds print as .5.
  EXPECT_EQ(DateTime::from_timestamp_millis(1500).to_rfc3339(), "1970-01-01T00:00:01.5Z");
  // 2023 is not a leap year, so 29 February is refused, while the same day in 2024 is accepted.
  EXPECT_FALSE(DateTime::from_utc(2023, 2, 29, 0, 0, 0));
  EXPECT_TRUE(DateTime::from_utc(2024, 2, 29, 0, 0, 0));
  EXPECT_FALSE(DateTime::from_utc(3000, 1, 1, 0, 0, 0));  // beyond 64-bit nanoseconds

  // 13:30 at offset +01:30 is 12:00 UTC, the instant checked above, and .25 adds 250000000
  // nanoseconds.
  EXPECT_EQ(DateTime::from_rfc3339("2024-03-01T13:30:00.25+01:30"),
            DateTime::from_timestamp_nanos(1709294400LL * 1000000000 + 250000000));
  // The separator and the zone letter are accepted in lower case.
  EXPECT_EQ(DateTime::from_rfc3339("2024-03-01t12:00:00z"), dt);
  // In order: no time, no zone, month 13, a point without digits, and text after the zone.
  for (const char* bad : {"2024-03-01", "2024-03-01T12:00:00", "2024-13-01T00:00:00Z",
                          "2024-03-01T12:00:00.Z", "2024-03-01T12:00:00Zx"}) {
    EXPECT_FALSE(DateTime::from_rfc3339(bad)) << bad;
  }
}

TEST(DateTimeTest, PrecisionNames) {
  EXPECT_STREQ(datetime::precision_name(DateTimePrecision::Microseconds), "microseconds");
  EXPECT_EQ(datetime::precision_from_name("milliseconds"), DateTimePrecision::Milliseconds);
  // The error quotes the rejected name and lists the accepted ones.
  EXPECT_EQ(datetime::precision_from_name("hours").error(),
            "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, "
            "`nanoseconds`");
}

TEST(ByteCountTest, HumanForm) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.00 KB"},
               {1500, "1.50 KB"},
               {999999, "1000.00 KB"},
               {1000000, "1.00 MB"},
               {2500000000, "2.50 GB"},
               {1000000000000ULL, "1.00 TB"},
               {1000000000000000ULL, "1.00 PB"}};
  // Units grow by 1000, not 1024. The unit is settled before rounding, so 999999 bytes are 999.999
  // KB and print as 1000.00 KB instead of moving up to MB. Plain bytes have no decimals.
  for (const auto& c : cases) EXPECT_EQ(ByteCount(c.bytes).to_string(), c.text);
}

TEST(DebugFmtTest, Notation) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  // An optional shows whether it holds a value, and the string inside it is still quoted.
  EXPECT_EQ(debug_fmt(std::optional<std::string>{}), "None");
  EXPECT_EQ(debug_fmt(std::optional<std::string>{"x"}), "Some(\"x\")");
  EXPECT_EQ(debug_fmt(std::filesystem::path("meta.json")), "\"meta.json\"");
  EXPECT_EQ(debug_bytes(std::vector<uint8_t>{97, 98}), "[97, 98]");
  EXPECT_EQ(debug_fmt(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(DebugStruct("Name").field("a", 1).field("b", std::string("t")).finish(),
            "Name { a: 1, b: \"t\" }");
  // Without fields the braces are left out.
  EXPECT_EQ(DebugStruct("Unit").finish(), "Unit");
  EXPECT_EQ(debug_tuple("FieldNotFound", "title"), "FieldNotFound(\"title\")");
  // Whole floating-point values keep ".0", so they cannot be mistaken for integers.
  EXPECT_EQ(debug_fmt(1.0), "1.0");
  EXPECT_EQ(debug_fmt(0.5f), "0.5");
  EXPECT_EQ(debug_fmt(std::map<std::string, int>{{"k", 1}}), "{\"k\": 1}");
}

TEST(IoErrorTest, TextsFromErrno) {
  // The expected number and wording are those of Linux, where ENOENT is 2.
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, IoErrorKind::NotFound);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug_string(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  // Without an OS code the plain text is the bare message, and the debug form switches from Os to
  // Custom.
  IoError c = IoError::make(IoErrorKind::InvalidData, "bad");
  EXPECT_EQ(c.to_string(), "bad");
  EXPECT_EQ(c.debug_string(), "Custom { kind: InvalidData, error: \"bad\" }");
}

// A writer that accepts at most three bytes a call and can be told to fail.
struct Trickle : Write {
  std::vector<uint8_t> bytes;
  bool fail = false;
  int flushes = 0;
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    // Fails before storing anything, so a refused write leaves bytes unchanged.
    if (fail) return std::unexpected(IoError::make(IoErrorKind::Other, "broken"));
    size_t n = std::min<size_t>(3, b.size());
    bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
};

TEST(WriterTest, CountingWriterCountsAcceptedBytes) {
  CountingWriter<Trickle> w{Trickle{}};
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // One write may be partial: three of the five bytes are taken, and only those are counted.
  EXPECT_EQ(*w.write(data), 3u);
  EXPECT_EQ(w.written_bytes(), 3u);
  // Needs two calls, of three and two bytes, which brings the total to 3 + 5 = 8.
  ASSERT_TRUE(w.write_all(data));
  EXPECT_EQ(w.written_bytes(), 8u);
  std::vector<uint8_t> empty;
  // The empty first buffer must be passed over; otherwise the call would report 0, which write_all
  // treats as a failure.
  std::span<const uint8_t> bufs[] = {empty, data};
  EXPECT_EQ(*w.write_vectored(bufs), 3u);
  EXPECT_EQ(w.written_bytes(), 11u);
  w.get_mut().fail = true;
  EXPECT_FALSE(w.write_all(data));
  // The failed attempt leaves the count at 8 + 3 = 11.
  EXPECT_EQ(w.written_bytes(), 11u);
  ASSERT_TRUE(w.flush());
  Trickle inner = std::move(w).finish();
  EXPECT_EQ(inner.bytes.size(), 11u);
  // One flush in total, counting both the explicit flush and finish.
  EXPECT_EQ(inner.flushes, 1);
}

TEST(WriterTest, CountingWriterOverAByteVector) {
  CountingWriter<std::vector<uint8_t>> w{std::vector<uint8_t>{}};
  // 300 is 2 * 128 + 44. The low seven bits come first as 0x2C, then 2 with the high bit set to
  // mark the last byte, 0x82. The 32-bit 7 adds four little-endian bytes, for six in all.
  ASSERT_TRUE(VIntU128{300}.serialize(w));
  ASSERT_TRUE(serialize_value<uint32_t>(7, w));
  EXPECT_EQ(w.written_bytes(), 6u);
  // Terminating adds no bytes of its own, as the comparison below shows.
  ASSERT_TRUE(w.terminate_ref());
  EXPECT_EQ(std::move(w).finish(), (std::vector<uint8_t>{0x2C, 0x82, 7, 0, 0, 0}));
}

TEST(WriterTest, BufWriterHoldsBytesUntilFull) {
  // The capacity of four is small enough that two-byte writes show each step of the buffering.
  BufWriter<std::unique_ptr<VecWriter>> w(std::make_unique<VecWriter>(), 4);
  std::vector<uint8_t> two = {1, 2};
  ASSERT_TRUE(w.write_all(two));
  // Two bytes fit, so they wait in the buffer and the inner writer has seen nothing.
  EXPECT_TRUE(w.get_ref()->bytes().empty());
  EXPECT_EQ(w.buffer().size(), 2u);
  ASSERT_TRUE(w.write_all(two));
  ASSERT_TRUE(w.write_all(two));  // overflows: the first four go out
  EXPECT_EQ(w.get_ref()->bytes().size(), 4u);
  std::vector<uint8_t> big(10, 7);
  ASSERT_TRUE(w.write_all(big));  // larger than the buffer: written through after the pending bytes
  // The four already written, the two pending and the ten new bytes: 4 + 2 + 10 = 16.
  EXPECT_EQ(w.get_ref()->bytes().size(), 16u);
  ASSERT_TRUE(w.write_all(two));
  // Handing back the inner writer first flushes the two bytes still buffered, hence 18. That flush
  // can fail, so the result has to be checked.
  auto inner = std::move(w).into_inner();
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)->bytes().size(), 18u);
}

TEST(LoggingTest, CaptureSeesLinesWithTarget) {
  // Must exist before the lines are logged. It also lowers the loggers to debug, without which the
  // first line would be dropped at the default info level.
  logging::LogCapture capture;
  KESTROW_LOG_DEBUG("kestrow::test::module", "Open Read {}", debug_quote("a"));
  KESTROW_LOG_WARN("kestrow::other", "careful");
  // Returns a copy, so lines logged later do not change it.
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "kestrow::test::module");
  EXPECT_EQ(lines[0].text, "Open Read \"a\"");
  // The level and the complete text must both match for a line to be counted.
  EXPECT_EQ(capture.count(spdlog::level::warn, "careful"), 1u);
}

}  // namespace
}  // namespace kestrow_common
