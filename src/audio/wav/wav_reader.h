#pragma once
// Reading a WAV file (on disk or in memory): its format, its sample count, and its samples in
// order. Chunks other than "fmt " and "data" are skipped; a data chunk that claims more bytes than
// the file holds is read as far as it goes, and a last, incomplete sample is left out rather than
// reported.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav/wav_spec.h"
#include "common/unique_fd.h"

namespace marrowby_lib::audio::wav {

class WavReader {
 public:
  // Errors: the operating system's text when the file cannot be opened, else what is wrong with the
  // header ("not a RIFF/WAVE file", "no data chunk", "unsupported WAV format tag 0x0002", ...).
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);
  // The file `name` directly inside the open folder `folder`, never through a symbolic link
  // ("symbolic link not followed") and only when it is a regular file, which is checked before it
  // is opened ("not a regular file").
  static std::expected<WavReader, std::string> open_at(int folder, std::string_view name);
  // Reads the open regular file `file`, from its start.
  static std::expected<WavReader, std::string> from_file(marrowby_lib::common::UniqueFd file);
  static std::expected<WavReader, std::string> from_memory(std::vector<unsigned char> bytes);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavSpec& spec() const { return spec_; }
  // Samples of all channels together in the data chunk.
  uint64_t total_samples() const { return total_samples_; }
  // Samples not yet read.
  uint64_t remaining_samples() const { return total_samples_ - read_; }

  // The next sample of an integer file of 8, 16, 24 or 32 bits per sample (8-bit samples, stored
  // unsigned, come back centred on 0); none at the end or for any other layout.
  std::optional<int32_t> next_int();
  // The next sample of a 32-bit float file; none at the end or for any other layout.
  std::optional<float> next_f32();

 private:
  struct Source;
  // Reads the open file `fd`, which it takes over.
  static std::expected<WavReader, std::string> from_fd(int fd);
  WavReader(std::unique_ptr<Source> source, WavSpec spec, uint16_t bytes_per_sample,
            uint64_t total);
  bool read_sample(unsigned char* dst);

  std::unique_ptr<Source> source_;
  WavSpec spec_;
  uint16_t bytes_per_sample_ = 2;
  uint64_t total_samples_ = 0;
  uint64_t read_ = 0;
};

}  // namespace marrowby_lib::audio::wav
