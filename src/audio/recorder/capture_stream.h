#pragma once
// The input stream of one take: every buffer the platform delivers is converted to 16-bit samples
// and written into the take's WAV writer. While the take is paused buffers are dropped (one flag
// test); once the writer has been taken out of its slot (the take is ending) nothing is written or
// counted. A buffer that would overflow the file's size limit continues in a new file. The first
// write that fails ends the take's writing: the counter is set to the samples that reached the file,
// the failure is kept in the slot, and nothing is written or counted after it (the capture thread
// then ends the take).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/host/audio_host.h"
#include "audio/recorder/file_change.h"
#include "audio/wav/wav_writer.h"

namespace marrowby_lib::audio::recorder {

// Why a take's audio could not be written on.
struct WriteFailure {
  int os_errno = 0;  // the operating system's error number, 0 when the cause is none of its
  std::string text;  // the failure as the writer or the change of files put it
};

// The take's writer, shared by the capture thread (flush, finalize) and the data callback (writes).
struct WriterSlot {
  std::mutex mutex;
  std::unique_ptr<wav::WavWriter> writer;  // empty once the take ends
  // How a full file is followed by the next (file_change.h); none: samples past the limit are lost.
  std::shared_ptr<FileChange> file_change;
  // Full files handed over by start_next_file, for the capture thread to finalize.
  std::vector<std::unique_ptr<wav::WavWriter>> retired;
  // The first failed write or flush of the take; set once, and nothing is written after it.
  std::optional<WriteFailure> failure;

  // Keeps the failure of the writer's last write, when it is the first, and brings `counter` back
  // to the samples in the file. Called with the mutex held.
  void fail(std::atomic<uint64_t>& counter, std::string text) {
    if (failure) return;
    failure = WriteFailure{.os_errno = writer ? writer->last_errno() : 0, .text = std::move(text)};
    if (writer) counter.store(writer->total_samples(), std::memory_order_relaxed);
  }
};

// Conversions of one input sample to a signed 16-bit sample.
inline int16_t to_i16(int8_t v) { return static_cast<int16_t>(v * 256); }
inline int16_t to_i16(uint8_t v) { return static_cast<int16_t>((static_cast<int>(v) - 128) * 256); }
inline int16_t to_i16(int16_t v) { return v; }
inline int16_t to_i16(uint16_t v) { return static_cast<int16_t>(static_cast<int32_t>(v) - 32768); }
inline int16_t to_i16(int32_t v) { return static_cast<int16_t>(v >> 16); }  // arithmetic shift
inline int16_t to_i16(float v) {
  if (std::isnan(v)) return 0;
  const float x = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  return static_cast<int16_t>(x * 32767.0f);  // within ±32767, truncated toward zero
}
inline int16_t to_i16(double v) {
  if (std::isnan(v)) return 0;
  const double x = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
  return static_cast<int16_t>(x * 32767.0);
}

// A buffer that does not fit into the current file: the whole frames that fit go there, the rest
// into the files that follow (file_change.h).
template <class T>
void write_across_files(WriterSlot& slot, std::span<const T> data, std::atomic<uint64_t>& counter) {
  while (!data.empty()) {
    wav::WavWriter& w = *slot.writer;
    const uint64_t frame = std::max<uint16_t>(w.spec().channels, 1);
    const size_t fit =
        static_cast<size_t>(std::min<uint64_t>(data.size(), w.room_samples() / frame * frame));
    for (size_t i = 0; i < fit; ++i) {
      if (auto put = w.write_sample(to_i16(data[i])); !put) return slot.fail(counter, put.error());
    }
    counter.fetch_add(fit, std::memory_order_relaxed);
    data = data.subspan(fit);
    if (!data.empty() && !start_next_file(slot, counter)) return;
  }
}

// The data callback for samples of type T.
template <class T>
host::DataCallback<T> make_data_callback(std::shared_ptr<WriterSlot> slot,
                                         std::shared_ptr<std::atomic<bool>> paused,
                                         std::shared_ptr<std::atomic<uint64_t>> samples_written) {
  return [slot = std::move(slot), paused = std::move(paused),
          counter = std::move(samples_written)](std::span<const T> data) {
    if (paused->load(std::memory_order_relaxed)) return;
    std::lock_guard lock(slot->mutex);
    wav::WavWriter* w = slot->writer.get();
    if (!w || slot->failure) return;
    if (w->room_samples() < data.size()) [[unlikely]] {
      write_across_files(*slot, data, *counter);
      return;
    }
    for (const T v : data) {
      if (auto put = w->write_sample(to_i16(v)); !put) [[unlikely]]
        return slot->fail(*counter, put.error());
    }
    counter->fetch_add(data.size(), std::memory_order_relaxed);
  };
}

// The data callback of `format`, or none for a format that cannot be recorded.
std::optional<host::InputCallback> data_callback_for(
    host::SampleFormat format, std::shared_ptr<WriterSlot> slot,
    std::shared_ptr<std::atomic<bool>> paused,
    std::shared_ptr<std::atomic<uint64_t>> samples_written);

// The stream's error callback: one "[recorder]" line on standard error.
void err_fn(const host::StreamError& error);

// Opens (does not start) the input stream of a take. A format outside the seven recordable ones is
// refused with the platform's unsupported-configuration text, without asking the platform.
std::expected<std::unique_ptr<host::InputStream>, std::string> build_stream(
    host::InputDevice& device, const host::StreamConfig& config, host::SampleFormat format,
    std::shared_ptr<WriterSlot> slot, std::shared_ptr<std::atomic<bool>> paused,
    std::shared_ptr<std::atomic<uint64_t>> samples_written);

}  // namespace marrowby_lib::audio::recorder
