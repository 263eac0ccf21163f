// Conversion of session audio to the model's 16 kHz mono floats.
#include "transcription/whisper/wav_mono.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.h"

namespace {

namespace whisper = marrowby_lib::transcription::whisper;
using marrowby_lib::audio::wav::WavReader;
using transcription_test::pcm16;
using transcription_test::WavBytes;

// Builds the file bytes, opens them from memory and converts them. A file that does not open is
// recorded as a failed expectation and its error is passed on, so the caller's own ASSERT can end
// the test.
std::expected<std::vector<float>, std::string> decode(const WavBytes& w) {
  const std::string b = w.build();
  auto reader = WavReader::from_memory(std::vector<unsigned char>(b.begin(), b.end()));
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return std::unexpected(reader.error());
  return whisper::wav_to_mono_f32(*reader);
}

// Goes through the byte range, not a C string, so zero bytes survive; the sample data below starts
// with one.
std::string raw(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(WavToMono, IntegerWidthsScaleByTheirPositiveMaximumAndClamp) {
  auto s16 = decode({.data = pcm16({-32768, 32767, 16384, 0})});
  ASSERT_TRUE(s16);
  // -32768 / 32767 lies just below -1, so the first value shows the clamp.
  EXPECT_EQ(*s16, (std::vector<float>{-1.0f, 1.0f, 16384.0f / 32767.0f, 0.0f}));

  // 8-bit samples are stored unsigned around 128.
  auto s8 = decode({.bits = 8, .data = raw({0, 255, 128, 192})});
  ASSERT_TRUE(s8);
  // 192 is 64 above the midpoint, hence 64 / 127. Byte 0 is -128, which would give about -1.008
  // and is clamped.
  EXPECT_EQ(*s8, (std::vector<float>{-1.0f, 1.0f, 0.0f, 64.0f / 127.0f}));

  // 24-bit: 0x400000 is half of 2^23 - 1 (nearly).
  auto s24 = decode({.bits = 24, .data = raw({0x00, 0x00, 0x40, 0x00, 0x00, 0x80})});
  ASSERT_TRUE(s24);
  // Bytes are little-endian: 00 00 80 is -8388608, one step beyond -(2^23 - 1), so it clamps to
  // -1.
  EXPECT_EQ(*s24, (std::vector<float>{4194304.0f / 8388607.0f, -1.0f}));
}

TEST(WavToMono, FloatFilesOnly32Bit) {
  std::vector<float> f = {0.25f, -2.0f, 1.5f};
  auto f32 = decode({.format_tag = 3,
                     .bits = 32,
                     .data = std::string(reinterpret_cast<const char*>(f.data()), 12)});
  ASSERT_TRUE(f32);
  EXPECT_EQ(*f32, f);  // unchanged, not clamped

  std::vector<double> d = {0.25, 0.5};
  auto f64 = decode({.format_tag = 3,
                     .bits = 64,
                     .data = std::string(reinterpret_cast<const char*>(d.data()), 16)});
  ASSERT_TRUE(f64);
  // A 64-bit float file is not an error here: the conversion succeeds with no samples.
  EXPECT_TRUE(f64->empty());
}

TEST(WavToMono, ChannelsAreAveragedIncludingAnIncompleteLastFrame) {
  // Three channels, seven samples: two whole frames and a single sample.
  auto m = decode({.channels = 3, .data = pcm16({3000, 6000, 9000, -3000, 0, 3000, 9000})});
  ASSERT_TRUE(m);
  const float k = 32767.0f;
  ASSERT_EQ(m->size(), 3u);
  EXPECT_FLOAT_EQ((*m)[0], (3000 / k + 6000 / k + 9000 / k) / 3.0f);
  EXPECT_FLOAT_EQ((*m)[1], 0.0f);
  // The lone 9000 is still divided by three channels, not by the one sample present.
  EXPECT_FLOAT_EQ((*m)[2], (9000 / k) / 3.0f);
}

TEST(WavToMono, ATruncatedDataChunkGivesTheSamplesThatAreThere) {
  WavBytes w{.data = pcm16({100, 200, 300})};
  std::string b = w.build();
  b.pop_back();  // the last sample loses a byte
  auto reader = WavReader::from_memory(std::vector<unsigned char>(b.begin(), b.end()));
  ASSERT_TRUE(reader);
  auto m = whisper::wav_to_mono_f32(*reader);
  ASSERT_TRUE(m);
  // Six data bytes less one leave five: two whole samples, and the odd byte is dropped.
  EXPECT_EQ(m->size(), 2u);
}

// decode expects the reader to open these files, so both errors have to come from the conversion.
TEST(WavToMono, HeadersWithoutChannelsOrRateAreErrors) {
  auto no_channels = decode({.channels = 0, .data = pcm16({1, 2})});
  ASSERT_FALSE(no_channels);
  EXPECT_EQ(no_channels.error(), "zero-channel wav");
  auto no_rate = decode({.rate = 0, .data = pcm16({1, 2})});
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(no_rate.error(), "zero sample-rate wav");
}

TEST(ResampleTo16k, LengthsAndInterpolation) {
  std::vector<float> ramp(44'100);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  EXPECT_EQ(whisper::resample_to_16k(ramp, 16000), ramp);

  // 48 kHz: every third sample exactly.
  auto third = whisper::resample_to_16k(ramp, 48000);
  ASSERT_EQ(third.size(), 44'100u / 3);
  // Each ramp value equals its index, so an output value tells which input position it was read
  // from.
  for (size_t i = 0; i < third.size(); ++i) ASSERT_EQ(third[i], static_cast<float>(3 * i));

  // 44.1 kHz: floor(count / 2.75625) samples, linear between neighbours.
  auto cd = whisper::resample_to_16k(ramp, 44100);
  ASSERT_EQ(cd.size(), static_cast<size_t>(std::floor(44'100 / 2.75625)));
  for (size_t i = 0; i < cd.size(); i += 997) {
    EXPECT_NEAR(cd[i], 2.75625 * static_cast<double>(i), 0.02) << i;
  }

  // 8 kHz: upsampling; the last output sample leans on the last input sample.
  std::vector<float> two = {0.0f, 1.0f};
  // The step is 0.5, so the positions are 0, 0.5, 1 and 1.5; the last has no right neighbour and
  // repeats 1.0.
  EXPECT_EQ(whisper::resample_to_16k(two, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

}  // namespace
