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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/host/audio_host.h"
#include "audio/recorder/file_change.h"
#include "audio/wav/wav_writer.h"
#include "state/audio_state.h"
#include "state/mutex.h"

namespace marrowby_lib::audio::recorder {

// Why a take's audio could not be written on.
struct WriteFailure {
  int os_errno = 0;  // the operating system's error number, 0 when the cause is none of its
  std::string text;  // the failure as the writer or the change of files put it
};

// The take's writer, shared by the capture thread (flush, finalize) and the data callback (writes).
struct WriterSlot {
  WriterSlot() = default;
  WriterSlot(std::unique_ptr<wav::WavWriter> first, std::shared_ptr<FileChange> change)
      : writer(std::move(first)), file_change(std::move(change)) {}

  // Taken under the recorder state's mutex, and before the take's timeline.
  state::Mutex mutex ACQUIRED_AFTER(state::AudioState::mutex_) ACQUIRED_BEFORE(Timeline::mutex);
  std::unique_ptr<wav::WavWriter> writer GUARDED_BY(mutex);  // empty once the take ends
  // How a full file is followed by the next (file_change.h); none: samples past the limit are lost.
  // Set when the slot is made, never changed.
  const std::shared_ptr<FileChange> file_change;
  // Full files handed over by start_next_file, for the capture thread to finalize.
  std::vector<std::unique_ptr<wav::WavWriter>> retired GUARDED_BY(mutex);
  // The first failed write or flush of the take; set once, and nothing is written after it.
  std::optional<WriteFailure> failure GUARDED_BY(mutex);

  // Keeps the failure of the writer's last write, when it is the first, and brings `counter` back
  // to the samples in the file.
  void fail(std::atomic<uint64_t>& counter, std::string text) REQUIRES(mutex) {
    if (failure) return;
    failure = WriteFailure{.os_errno = writer ? writer->last_errno() : 0, .text = std::move(text)};
    if (writer) counter.store(writer->total_samples(), std::memory_order_relaxed);
  }
};

// Called by the data callback, holding the slot's mutex, when the slot's writer is full. Starts the
// next file and returns true, or returns false when the take is stopping (what the stop measured
// stays the end) or the change failed; a failure is kept in the slot, which ends the take at the
// full file's end. The samples that do not fit are then lost, and not counted.
bool start_next_file(WriterSlot& slot, std::atomic<uint64_t>& samples_written) REQUIRES(slot.mutex);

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
void write_across_files(WriterSlot& slot, std::span<const T> data, std::atomic<uint64_t>& counter)
    REQUIRES(slot.mutex) {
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
    state::MutexLock lock(slot->mutex);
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
