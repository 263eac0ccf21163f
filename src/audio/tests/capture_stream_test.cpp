// Sample conversion to 16 bits and the data callback's rules (paused, writer gone, counting).
#include "audio/recorder/capture_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/wav/wav_reader.h"
#include "fake_audio_host.h"

namespace {

using namespace marrowby_lib::audio;
using recorder::to_i16;
using recorder::WriterSlot;

TEST(SampleConversion, EveryFormatMapsToSixteenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct FloatCase {
    double in;
    int16_t out;
  };
  // The expected values follow from clamping to ±1, multiplying by 32767 and dropping the
  // fraction: -0.5 gives -16383.5, hence -16383, and 0.99999 gives 32766.67, hence 32766. Negative
  // full scale is therefore -32767, one short of what the integer formats reach.
  for (const FloatCase& c : std::vector<FloatCase>{{1.5, 32767},
                                                   {1.0, 32767},
                                                   {-1.0, -32767},
                                                   {-1.5, -32767},
                                                   {0.99999, 32766},
                                                   {0.0, 0},
                                                   {-0.5, -16383},
                                                   {inf, 32767},
                                                   {-inf, -32767}}) {
    EXPECT_EQ(to_i16(static_cast<float>(c.in)), c.out) << "F32 " << c.in;
    EXPECT_EQ(to_i16(c.in), c.out) << "F64 " << c.in;
  }
  // NaN passes through ordinary clamping comparisons, and casting it to an integer is undefined in
  // C++, so silence is pinned down separately.
  EXPECT_EQ(to_i16(nan), 0);
  EXPECT_EQ(to_i16(static_cast<double>(nan)), 0);

  // Unsigned bytes are centred on 128 and widened by 256: (255 - 128) * 256 = 32512, so eight-bit
  // input does not reach 32767.
  EXPECT_EQ(to_i16(uint8_t{0}), -32768);
  EXPECT_EQ(to_i16(uint8_t{128}), 0);
  EXPECT_EQ(to_i16(uint8_t{255}), 32512);
  EXPECT_EQ(to_i16(int8_t{-128}), -32768);
  EXPECT_EQ(to_i16(int8_t{127}), 32512);
  // Keeping the upper 16 bits rounds down, so -1 stays -1 where a division by 65536 would give 0.
  // On the positive side 65535 still falls to 0.
  EXPECT_EQ(to_i16(int32_t{-1}), -1);
  EXPECT_EQ(to_i16(int32_t{65535}), 0);
  EXPECT_EQ(to_i16(int32_t{65536}), 1);
  EXPECT_EQ(to_i16(std::numeric_limits<int32_t>::max()), 32767);
  EXPECT_EQ(to_i16(std::numeric_limits<int32_t>::min()), -32768);
  EXPECT_EQ(to_i16(uint16_t{0}), -32768);
  EXPECT_EQ(to_i16(uint16_t{65535}), 32767);
  EXPECT_EQ(to_i16(int16_t{-12345}), -12345);
}

// Holds what a data callback shares with its owner: the writer's slot, the pause flag and the
// sample counter. The writer works in memory, so a test can read back exactly what the callback
// wrote.
struct CallbackRig {
  std::shared_ptr<WriterSlot> slot = std::make_shared<WriterSlot>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  CallbackRig() {
    slot->writer = std::make_unique<wav::WavWriter>(
        *wav::WavWriter::in_memory(wav::WavSpec{.channels = 1, .sample_rate = 8000}));
  }
  // Parses the writer's bytes as a WAV after a flush. The writer must still be in the slot, since
  // a slot emptied by a move would be dereferenced as null.
  std::vector<int32_t> written() {
    (void)slot->writer->flush();
    auto r = wav::WavReader::from_memory(slot->writer->bytes());
    std::vector<int32_t> out;
    while (auto s = r->next_int()) out.push_back(*s);
    return out;
  }
};

// Each format's callback takes its own sample type and converts with that format's rule.
TEST(DataCallback, EachFormatConvertsItsOwnSamples) {
  using host::SampleFormat;
  // The type of `sample` selects which callback alternative is looked up, so each call below
  // spells its type out; a bare -7 would deduce int and miss the I16 callback.
  auto run = [](SampleFormat f, auto sample) {
    CallbackRig rig;
    auto cb = recorder::data_callback_for(f, rig.slot, rig.paused, rig.counter);
    EXPECT_TRUE(cb.has_value());
    using T = decltype(sample);
    auto* fn = std::get_if<host::DataCallback<T>>(&*cb);
    EXPECT_NE(fn, nullptr) << host::sample_format_name(f);
    // ASSERT_NE cannot be used here because it returns void, while this lambda returns a vector.
    if (!fn) return std::vector<int32_t>{};
    std::vector<T> buf{sample, sample};
    (*fn)(std::span<const T>(buf));
    EXPECT_EQ(rig.counter->load(), 2u);
    return rig.written();
  };
  EXPECT_EQ(run(SampleFormat::I8, int8_t{-128}), (std::vector<int32_t>{-32768, -32768}));
  EXPECT_EQ(run(SampleFormat::U8, uint8_t{255}), (std::vector<int32_t>{32512, 32512}));
  EXPECT_EQ(run(SampleFormat::I16, int16_t{-7}), (std::vector<int32_t>{-7, -7}));
  EXPECT_EQ(run(SampleFormat::U16, uint16_t{0}), (std::vector<int32_t>{-32768, -32768}));
  EXPECT_EQ(run(SampleFormat::I32, int32_t{65536 * 3}), (std::vector<int32_t>{3, 3}));
  // 0.5 * 32767 = 16383.5, which is cut to 16383.
  EXPECT_EQ(run(SampleFormat::F32, 0.5f), (std::vector<int32_t>{16383, 16383}));
  EXPECT_EQ(run(SampleFormat::F64, -1.5), (std::vector<int32_t>{-32767, -32767}));
  // The formats without a conversion yield no callback at all, which is how build_stream can
  // refuse them.
  for (auto f : {SampleFormat::I64, SampleFormat::U32, SampleFormat::U64}) {
    CallbackRig rig;
    EXPECT_FALSE(recorder::data_callback_for(f, rig.slot, rig.paused, rig.counter));
  }
}

TEST(DataCallback, PausedOrWriterGoneWritesAndCountsNothing) {
  CallbackRig rig;
  auto cb =
      *recorder::data_callback_for(host::SampleFormat::I16, rig.slot, rig.paused, rig.counter);
  auto& fn = std::get<host::DataCallback<int16_t>>(cb);
  const std::vector<int16_t> buf{1, 2, 3};
  fn(buf);
  rig.paused->store(true);
  fn(buf);
  // Three, not six: the buffer delivered while paused was neither written nor counted.
  EXPECT_EQ(rig.counter->load(), 3u);
  EXPECT_EQ(rig.written(), (std::vector<int32_t>{1, 2, 3}));
  // Pause is lifted first, so the missing writer is the only thing left that can stop the next
  // buffer.
  rig.paused->store(false);
  // Moving the writer out leaves null in the slot while the local keeps the object alive. From
  // here on written() must not be called, so only the counter is checked.
  auto writer = std::move(rig.slot->writer);
  fn(buf);
  EXPECT_EQ(rig.counter->load(), 3u);
}

TEST(BuildStream, UnrecordableFormatIsRefusedWithoutAskingThePlatform) {
  marrowby_lib::audio::testing::FakeDevice device;
  CallbackRig rig;
  ::testing::internal::CaptureStderr();
  auto stream = recorder::build_stream(
      device, host::StreamConfig{.channels = 1, .sample_rate = 8000, .buffer_frames = std::nullopt},
      host::SampleFormat::I64, rig.slot, rig.paused, rig.counter);
  // Ends the capture before the assertion below can leave the test, so it does not stay open.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), host::kUnsupportedConfigText);
  // The fake counts a build on entry, even one scripted to fail, so 0 proves that the device was
  // not asked.
  EXPECT_EQ(device.builds, 0);
  // The returned text is the general one; the format's name appears only on standard error.
  EXPECT_NE(err.find("I64"), std::string::npos) << err;

  // The same call with a format that can be recorded reaches the device, which shows that the
  // format alone caused the refusal.
  auto ok = recorder::build_stream(
      device, host::StreamConfig{.channels = 1, .sample_rate = 8000, .buffer_frames = std::nullopt},
      host::SampleFormat::F32, rig.slot, rig.paused, rig.counter);
  ASSERT_TRUE(ok);
  EXPECT_EQ(device.builds, 1);
  // The stream's error callback reports on standard error, the device loss among them.
  ASSERT_TRUE((*ok)->play());
  ::testing::internal::CaptureStderr();
  // Runs the error callback on this thread before returning, so its whole message is in the
  // capture when it is read next.
  device.lose_device();
  const std::string lost = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lost.find("[recorder]"), std::string::npos);
  EXPECT_NE(lost.find("no longer available"), std::string::npos) << lost;
}

}  // namespace
