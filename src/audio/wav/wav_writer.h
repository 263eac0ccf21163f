#pragma once
// Writing 16-bit integer PCM WAV files, on disk or in memory. A new file gets the canonical 44-byte
// header; samples go through an 8 KiB buffer; every flush writes the buffer and brings the RIFF and
// data sizes up to date, so a file cut off by a crash is readable up to its last flush. An existing
// 16-bit PCM file can be opened for appending: new samples follow its last one and its header keeps
// its format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav/wav_spec.h"

namespace marrowby_lib::audio::wav {

class WavWriter {
 public:
  // Creates (or truncates) the file with permission bits 0666 less the file-creation mask. Only
  // 16-bit integer formats can be written. Errors carry the operating system's text.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path,
                                                      const WavSpec& spec);
  // Opens an existing 16-bit integer PCM file; bytes after its data chunk are cut off.
  static std::expected<WavWriter, std::string> append(const std::filesystem::path& path);
  // A writer whose file is a byte vector (see bytes()).
  static std::expected<WavWriter, std::string> in_memory(const WavSpec& spec);

  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // finalizes when finalize() was not called, ignoring errors

  const WavSpec& spec() const { return spec_; }
  // Samples in the file, those written before an append included.
  uint64_t total_samples() const { return (data_bytes_ + buffered_) / 2; }

  std::expected<void, std::string> write_sample(int16_t sample) {
    if (buffered_ + 2 > kBufferSize) {
      if (auto r = write_buffer(); !r) return r;
    }
    if (data_bytes_ + buffered_ + 2 > max_data_bytes_) return std::unexpected(full_message());
    buffer_[buffered_] = static_cast<unsigned char>(static_cast<uint16_t>(sample) & 0xFF);
    buffer_[buffered_ + 1] = static_cast<unsigned char>(static_cast<uint16_t>(sample) >> 8);
    buffered_ += 2;
    return {};
  }

  // Writes the buffered samples and updates the header's sizes.
  std::expected<void, std::string> flush();
  // flush(), then syncs and closes the file; the writer accepts nothing afterwards.
  std::expected<void, std::string> finalize();

  // The whole file of an in-memory writer (header sizes as of the last flush or finalize).
  const std::vector<unsigned char>& bytes() const { return memory_; }

  static constexpr size_t kBufferSize = 8 * 1024;

 private:
  WavWriter() = default;
  std::expected<void, std::string> write_buffer();
  std::expected<void, std::string> write_at(uint64_t offset, const unsigned char* p, size_t n);
  std::expected<void, std::string> update_sizes();
  static std::string full_message();

  int fd_ = -1;
  bool in_memory_ = false;
  bool closed_ = true;  // until a factory has the file ready: a failed open never writes
  std::vector<unsigned char> memory_;
  WavSpec spec_;
  uint64_t data_size_offset_ = 40;
  uint64_t data_offset_ = 44;
  uint64_t data_bytes_ = 0;  // sample bytes already in the file (not counting the buffer)
  uint64_t max_data_bytes_ = 0;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(kBufferSize);
  size_t buffered_ = 0;
};

}  // namespace marrowby_lib::audio::wav
