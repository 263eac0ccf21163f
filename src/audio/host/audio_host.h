#pragma once
// The audio capture platform as the recorder sees it: a host with a default input device, the
// device's default input configuration, and input streams that deliver interleaved buffers to one
// data callback of the device's sample format and report failures (the loss of the device among
// them) to an error callback. A stream is opened stopped, runs after play() and ends its callbacks
// when it is destroyed.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace marrowby_lib::audio::host {

// Every format a platform may report; only the first seven can be recorded.
enum class SampleFormat { I8, I16, I32, U8, U16, F32, F64, I64, U32, U64 };

// "I8", "I16", "I32", "U8", "U16", "F32", "F64", "I64", "U32", "U64".
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<uint32_t> buffer_frames;  // none: the platform's default buffer size
};

struct SupportedStreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

template <class T>
using DataCallback = std::function<void(std::span<const T>)>;

// One data callback, typed by the sample format it takes.
using InputCallback =
    std::variant<DataCallback<int8_t>, DataCallback<int16_t>, DataCallback<int32_t>,
                 DataCallback<uint8_t>, DataCallback<uint16_t>, DataCallback<float>,
                 DataCallback<double>>;

struct StreamError {
  enum class Kind { DeviceNotAvailable, BackendSpecific };
  Kind kind = Kind::BackendSpecific;
  std::string description;  // the platform's text
};

using ErrorCallback = std::function<void(const StreamError&)>;

// The text of a stream-building error for a configuration the device cannot take.
inline constexpr std::string_view kUnsupportedConfigText =
    "The requested stream configuration is not supported by the device.";
// The text that accompanies StreamError::Kind::DeviceNotAvailable.
inline constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops the stream; no callback runs after it returns
  virtual std::expected<void, std::string> play() = 0;
  // Called periodically by the owner's thread while the stream runs, for platforms that notice the
  // loss of the device only by looking; such a platform reports it to the error callback, once.
  virtual void poll() {}
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::string name() const = 0;
  virtual std::expected<SupportedStreamConfig, std::string> default_input_config() = 0;
  // The callback's alternative must be the one of `format`; errors carry the platform's text.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data, ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // None when the platform has no default input device.
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

// The platform's host: PortAudio (CoreAudio on macOS, ALSA on Linux).
std::shared_ptr<AudioHost> default_host();

}  // namespace marrowby_lib::audio::host
