#pragma once
// A scriptable capture host for the recorder tests: the device's default configuration (any of the
// ten formats), stream-building and play failures, a play() held until the test lets it go, buffers
// that the test delivers to the current stream's data callback on its own thread, and buffers
// delivered from the capture thread while the take is starting.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/host/audio_host.h"

namespace marrowby_lib::audio::testing {

namespace host = marrowby_lib::audio::host;

// A door that play() waits at while it is closed.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the current stream exposes to the test; outlives the stream.
struct FakeStreamState {
  std::mutex mutex;
  host::InputCallback data;
  host::ErrorCallback error;
  bool playing = false;
  bool released = false;
};

class FakeStream final : public host::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, std::optional<std::string> play_error,
             std::shared_ptr<Gate> gate, std::function<void()> once_playing)
      : state_(std::move(state)),
        play_error_(std::move(play_error)),
        gate_(std::move(gate)),
        once_playing_(std::move(once_playing)) {}
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    state_->playing = false;
    state_->released = true;
  }
  std::expected<void, std::string> play() override {
    if (gate_) gate_->wait();
    if (play_error_) return std::unexpected(*play_error_);
    {
      std::lock_guard lock(state_->mutex);
      state_->playing = true;
    }
    if (once_playing_) once_playing_();
    return {};
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  std::optional<std::string> play_error_;
  std::shared_ptr<Gate> gate_;
  std::function<void()> once_playing_;
};

class FakeDevice final : public host::InputDevice {
 public:
  std::expected<host::SupportedStreamConfig, std::string> config = host::SupportedStreamConfig{
      .channels = 1, .sample_rate = 16000, .sample_format = host::SampleFormat::I16};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::shared_ptr<Gate> play_gate;
  // Runs on the capture thread as soon as the stream plays, before play() returns (the start has
  // not answered yet): buffers delivered here arrive while the start is still under way.
  std::function<void()> once_playing;
  int builds = 0;
  std::shared_ptr<FakeStreamState> stream = std::make_shared<FakeStreamState>();

  std::string name() const override { return "fake input"; }
  std::expected<host::SupportedStreamConfig, std::string> default_input_config() override {
    return config;
  }
  std::expected<std::unique_ptr<host::InputStream>, std::string> build_input_stream(
      const host::StreamConfig&, host::SampleFormat, host::InputCallback data,
      host::ErrorCallback error) override {
    ++builds;
    if (build_error) return std::unexpected(*build_error);
    stream = std::make_shared<FakeStreamState>();
    stream->data = std::move(data);
    stream->error = std::move(error);
    return std::make_unique<FakeStream>(stream, play_error, play_gate, once_playing);
  }

  // Delivers one buffer to the playing stream's callback; false when no stream plays or the
  // callback is not of type T.
  template <class T>
  bool deliver(const std::vector<T>& samples) {
    auto s = stream;
    std::lock_guard lock(s->mutex);
    if (!s->playing) return false;
    auto* fn = std::get_if<host::DataCallback<T>>(&s->data);
    if (!fn) return false;
    (*fn)(std::span<const T>(samples));
    return true;
  }
  void lose_device() {
    auto s = stream;
    std::lock_guard lock(s->mutex);
    s->playing = false;
    if (s->error) {
      s->error(host::StreamError{.kind = host::StreamError::Kind::DeviceNotAvailable,
                                 .description = std::string(host::kDeviceGoneText)});
    }
  }
};

class FakeAudioHost final : public host::AudioHost {
 public:
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<host::InputDevice> default_input_device() override { return device; }
};

}  // namespace marrowby_lib::audio::testing
