// The platform host on PortAudio. PortAudio is initialised for as long as a device or stream
// obtained from it lives, so each take sees the devices (and the default device) of the moment it
// starts. PortAudio has no device-gone notice: a stream that went inactive without being stopped is
// reported by poll() to the error callback as a lost device, once.
#include <fmt/format.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <variant>

#include "audio/host/audio_host.h"

namespace marrowby_lib::audio::host {

namespace {

// PortAudio's API (apart from the stream callback) is not thread-safe: the command thread and a
// take's capture thread call it under this mutex.
std::mutex g_pa_mutex;

// One reference on the initialised library.
class PaLibrary {
 public:
  // Pa_Initialize calls nest, and each one that succeeds needs its own Pa_Terminate. Null on
  // failure, which must not be matched by a terminate.
  static std::shared_ptr<PaLibrary> acquire() {
    std::lock_guard lock(g_pa_mutex);
    if (Pa_Initialize() != paNoError) return nullptr;
    // The constructor is private, out of reach of std::make_shared, so an object exists only after
    // a successful Pa_Initialize.
    return std::shared_ptr<PaLibrary>(new PaLibrary());
  }
  // Takes g_pa_mutex itself: the last reference must not be dropped by a thread already holding
  // that non-recursive mutex, or it deadlocks.
  ~PaLibrary() {
    std::lock_guard lock(g_pa_mutex);
    Pa_Terminate();
  }

 private:
  PaLibrary() = default;
};

// Callers hold g_pa_mutex from the failing call up to this one, so the host error read here is not
// replaced by another thread's.
std::string pa_error(PaError err) {
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) return info->errorText;
  }
  return Pa_GetErrorText(err);
}

// None for U16, F64, I64, U32 and U64, which build_input_stream turns into the
// unsupported-configuration error.
std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::F32:
      return paFloat32;
    default:
      return std::nullopt;
  }
}

struct CallbackData {
  InputCallback data;
  uint16_t channels = 0;
};

// Runs on PortAudio's own thread and must not take g_pa_mutex: the stream's destructor holds it
// while it waits for the callback to end.
int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<CallbackData*>(user);
  if (!input) return paContinue;
  // The span counts samples, not frames: 512 frames of 2 channels make 1024.
  const size_t n = static_cast<size_t>(frames) * cb->channels;
  // The alternative held by the variant alone decides how the raw buffer is read. Nothing here
  // compares it with the format the stream was opened in, so the caller must pair the two.
  std::visit(
      [&](auto& fn) {
        using Span = std::remove_cvref_t<decltype(fn)>;
        if constexpr (std::is_same_v<Span, DataCallback<int8_t>>) {
          fn(std::span<const int8_t>(static_cast<const int8_t*>(input), n));
        } else if constexpr (std::is_same_v<Span, DataCallback<int16_t>>) {
          fn(std::span<const int16_t>(static_cast<const int16_t*>(input), n));
        } else if constexpr (std::is_same_v<Span, DataCallback<int32_t>>) {
          fn(std::span<const int32_t>(static_cast<const int32_t*>(input), n));
        } else if constexpr (std::is_same_v<Span, DataCallback<uint8_t>>) {
          fn(std::span<const uint8_t>(static_cast<const uint8_t*>(input), n));
        } else if constexpr (std::is_same_v<Span, DataCallback<uint16_t>>) {
          fn(std::span<const uint16_t>(static_cast<const uint16_t*>(input), n));
        } else if constexpr (std::is_same_v<Span, DataCallback<float>>) {
          fn(std::span<const float>(static_cast<const float*>(input), n));
        } else {
          fn(std::span<const double>(static_cast<const double*>(input), n));
        }
      },
      cb->data);
  return paContinue;
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PaLibrary> lib, std::unique_ptr<CallbackData> data,
                ErrorCallback error)
      : lib_(std::move(lib)), data_(std::move(data)), error_(std::move(error)) {}
  // The stream is closed before the members go, so the callback data outlives its last use. The
  // lock ends with the inner block, because releasing lib_ afterwards may take the same mutex.
  ~PaInputStream() override {
    if (stream_) {
      std::lock_guard lock(g_pa_mutex);
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }
  // Lets Pa_OpenStream write the stream pointer straight into this object.
  PaStream** handle() { return &stream_; }
  CallbackData* data() { return data_.get(); }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(g_pa_mutex);
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return std::unexpected(pa_error(err));
    // Set only after a successful start, so poll() does not take a stream that never ran for a
    // lost device.
    started_ = true;
    return {};
  }

  void poll() override {
    if (!started_ || reported_) return;
    {
      std::lock_guard lock(g_pa_mutex);
      // 1 means active; 0 and negative error codes both count as lost. on_audio always returns
      // paContinue, so the stream does not end by the callback's own choice.
      if (Pa_IsStreamActive(stream_) == 1) return;
    }
    // Set before the callback and with the mutex released, so the report is made once and the
    // callback may call back into PortAudio code that locks.
    reported_ = true;
    if (error_) {
      error_(StreamError{.kind = StreamError::Kind::DeviceNotAvailable,
                         .description = std::string(kDeviceGoneText)});
    }
  }

 private:
  // Declared first, hence destroyed last: the library stays initialised until the stream and its
  // data are gone.
  std::shared_ptr<PaLibrary> lib_;
  std::unique_ptr<CallbackData> data_;
  ErrorCallback error_;
  PaStream* stream_ = nullptr;
  // Read by poll() without the mutex, so play() and poll() belong on one thread.
  bool started_ = false;
  bool reported_ = false;
};

class PaInputDevice final : public InputDevice {
 public:
  PaInputDevice(std::shared_ptr<PaLibrary> lib, PaDeviceIndex index)
      : lib_(std::move(lib)), index_(index) {}

  std::string name() const override {
    std::lock_guard lock(g_pa_mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    return info && info->name ? info->name : "";
  }

  std::expected<SupportedStreamConfig, std::string> default_input_config() override {
    std::lock_guard lock(g_pa_mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::unexpected("the device is no longer available");
    if (info->maxInputChannels <= 0) return std::unexpected("the device has no input channels");
    SupportedStreamConfig config;
    // A lecture needs no more than two channels.
    config.channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
    config.sample_rate = static_cast<uint32_t>(std::lround(info->defaultSampleRate));
    // Overwritten by each attempt, so if all fail the error returned is that of the last format
    // tried, U8.
    PaError last = paSampleFormatNotSupported;
    // Order of preference: the first format the device accepts at its default rate wins. Every
    // entry must have a mapping in pa_format, whose result is dereferenced unchecked below.
    for (SampleFormat f : {SampleFormat::I16, SampleFormat::F32, SampleFormat::I32,
                           SampleFormat::I8, SampleFormat::U8}) {
      PaStreamParameters p{};
      p.device = index_;
      p.channelCount = config.channels;
      p.sampleFormat = *pa_format(f);
      p.suggestedLatency = info->defaultHighInputLatency;
      last = Pa_IsFormatSupported(&p, nullptr, info->defaultSampleRate);
      if (last == paFormatIsSupported) {
        config.sample_format = f;
        return config;
      }
    }
    return std::unexpected(pa_error(last));
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data,
      ErrorCallback error) override {
    const auto pf = pa_format(format);
    if (!pf) return std::unexpected(std::string(kUnsupportedConfigText));
    std::lock_guard lock(g_pa_mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::unexpected("the device is no longer available");
    auto cb = std::make_unique<CallbackData>();
    cb->data = std::move(data);
    cb->channels = config.channels;
    // Built before the stream is opened, since PortAudio needs the address of the callback data.
    // That data sits on the heap, so the address stays the same when the stream object is handed
    // to the caller.
    auto stream = std::make_unique<PaInputStream>(lib_, std::move(cb), std::move(error));
    PaStreamParameters p{};
    p.device = index_;
    p.channelCount = config.channels;
    p.sampleFormat = *pf;
    p.suggestedLatency = info->defaultHighInputLatency;
    const PaError err =
        Pa_OpenStream(stream->handle(), &p, nullptr, config.sample_rate,
                      config.buffer_frames ? *config.buffer_frames : paFramesPerBufferUnspecified,
                      paNoFlag, on_audio, stream->data());
    // The handle is cleared so that the destructor, which runs on return while this function still
    // holds g_pa_mutex, skips its own locking and closing.
    if (err != paNoError) {
      *stream->handle() = nullptr;
      return std::unexpected(pa_error(err));
    }
    return stream;
  }

 private:
  std::shared_ptr<PaLibrary> lib_;
  // Means something only while the library stays initialised, which lib_ ensures.
  PaDeviceIndex index_;
};

class PaHost final : public AudioHost {
 public:
  std::shared_ptr<InputDevice> default_input_device() override {
    // The reference is taken before asking for the default device and passes to the device, which
    // shares it with its streams. The host itself keeps none.
    auto lib = PaLibrary::acquire();
    if (!lib) return nullptr;
    PaDeviceIndex index;
    {
      std::lock_guard lock(g_pa_mutex);
      index = Pa_GetDefaultInputDevice();
    }
    if (index == paNoDevice) return nullptr;  // releases the library outside the lock
    return std::make_shared<PaInputDevice>(std::move(lib), index);
  }
};

}  // namespace

std::shared_ptr<AudioHost> default_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<PaHost>();
  return host;
}

}  // namespace marrowby_lib::audio::host
