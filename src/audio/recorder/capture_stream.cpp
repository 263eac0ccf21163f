/*
 * Turns a sample format known only at run time into a callback compiled for that sample type, and
 * opens the input stream with it. The capture thread calls build_stream and then starts the stream
 * itself. Buffers go through the chosen callback into the writer slot, while stream errors reach
 * only the log.
 */
#include "audio/recorder/capture_stream.h"

#include <fmt/format.h>
#include <kestrow_common/logging.h>

#include <cstdio>

namespace marrowby_lib::audio::recorder {

using host::SampleFormat;

std::optional<host::InputCallback> data_callback_for(
    SampleFormat format, std::shared_ptr<WriterSlot> slot,
    std::shared_ptr<std::atomic<bool>> paused,
    std::shared_ptr<std::atomic<uint64_t>> samples_written) {
  // T must match the device's format, since it fixes how the buffer is read and which to_i16 runs:
  // a U8 sample of 255 becomes (255 - 128) * 256 = 32512.
  switch (format) {
    case SampleFormat::I8:
      return make_data_callback<int8_t>(slot, paused, samples_written);
    case SampleFormat::I16:
      return make_data_callback<int16_t>(slot, paused, samples_written);
    case SampleFormat::I32:
      return make_data_callback<int32_t>(slot, paused, samples_written);
    case SampleFormat::U8:
      return make_data_callback<uint8_t>(slot, paused, samples_written);
    case SampleFormat::U16:
      return make_data_callback<uint16_t>(slot, paused, samples_written);
    case SampleFormat::F32:
      return make_data_callback<float>(slot, paused, samples_written);
    case SampleFormat::F64:
      return make_data_callback<double>(slot, paused, samples_written);
    default:
      return std::nullopt;
  }
}

// Leaves the slot's failure unset, so an error reported here does not by itself end the capture
// loop.
void err_fn(const host::StreamError& error) {
  KESTROW_LOG_ERROR("recorder", "an error occurred on the input stream: {}", error.description);
}

std::expected<std::unique_ptr<host::InputStream>, std::string> build_stream(
    host::InputDevice& device, const host::StreamConfig& config, SampleFormat format,
    std::shared_ptr<WriterSlot> slot, std::shared_ptr<std::atomic<bool>> paused,
    std::shared_ptr<std::atomic<uint64_t>> samples_written) {
  auto callback =
      data_callback_for(format, std::move(slot), std::move(paused), std::move(samples_written));
  if (!callback) {
    KESTROW_LOG_ERROR("recorder", "unsupported sample format {}", host::sample_format_name(format));
    return std::unexpected(std::string(host::kUnsupportedConfigText));
  }
  // The callback shares ownership of the slot, pause flag and counter, so they live as long as it
  // does.
  return device.build_input_stream(config, format, std::move(*callback), err_fn);
}

}  // namespace marrowby_lib::audio::recorder
