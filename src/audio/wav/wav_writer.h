#pragma once
// Writing 16-bit integer PCM WAV files, on disk or in memory. A new file gets the canonical 44-byte
// header; samples go through an 8 KiB buffer; every flush writes the buffer and brings the RIFF and
// data sizes up to date, so a file cut off by a crash is readable up to its last flush. An existing
// 16-bit PCM file can be opened for appending: new samples follow its last one and its header keeps
// its format. A file holds at most kMaxFileBytes (its RIFF size field is 32 bits); a writer can be
// given a smaller limit, and once the limit is reached every further sample is refused.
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
  // The same for a file of a session: the last component of `path` is opened directly inside the
  // open folder `folder`, never through a symbolic link and without blocking, and only a regular
  // file is written. A link in its place is refused with `path` and what was refused
  // ("/…/audio.wav: symbolic link not followed"), and so is anything but a regular file; nothing
  // outside the folder is touched.
  static std::expected<WavWriter, std::string> create_at(int folder,
                                                         const std::filesystem::path& path,
                                                         const WavSpec& spec);
  static std::expected<WavWriter, std::string> append_at(int folder,
                                                         const std::filesystem::path& path);
  // Makes the header of a file cut off by a crash (samples written, sizes not yet brought up to
  // date) declare the whole frames that follow its data chunk's start, opened like append_at. A
  // file whose data chunk is followed by another chunk, or whose sizes already cover its samples,
  // is left alone. Returns whether the header was changed.
  static std::expected<bool, std::string> repair_length_at(int folder,
                                                           const std::filesystem::path& path);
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
  // Samples that still fit into the file under its size limit.
  uint64_t room_samples() const { return (max_data_bytes_ - data_bytes_ - buffered_) / 2; }
  // Lowers the size limit of the whole file (header included) to `file_bytes`; never raises it
  // above kMaxFileBytes nor below what the file holds already.
  void limit_file_size(uint64_t file_bytes);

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

  // Writes the buffered samples and updates the header's sizes. A write that fails part-way keeps
  // the whole frames that reached the file and cuts the rest off, so total_samples() and, after
  // the next flush or finalize, the header say what the file holds; the samples of the buffer that
  // did not reach it are gone.
  std::expected<void, std::string> flush();
  // Forgets every sample after the first `samples` (those buffered and those in the file), for a
  // take that is undone; the header follows at the next flush or finalize.
  std::expected<void, std::string> discard_after(uint64_t samples);
  // The operating system's error number of the last failure, 0 when it was none of its.
  int last_errno() const { return last_errno_; }
  // flush(), then syncs and closes the file; the writer accepts nothing afterwards.
  std::expected<void, std::string> finalize();

  // The whole file of an in-memory writer (header sizes as of the last flush or finalize).
  const std::vector<unsigned char>& bytes() const { return memory_; }

  static constexpr size_t kBufferSize = 8 * 1024;
  // The largest WAV file: 8 bytes of RIFF chunk header and a RIFF size of 2^32 − 1.
  static constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull + 8;

 private:
  WavWriter() = default;
  // A writer of the newly created file `fd` (its header written) or of the existing file `fd`.
  static std::expected<WavWriter, std::string> start_new(int fd, const WavSpec& spec);
  static std::expected<WavWriter, std::string> continue_existing(int fd);
  std::expected<void, std::string> write_buffer();
  // Writes n bytes at offset; `done` (when given) receives how many reached the file.
  std::expected<void, std::string> write_at(uint64_t offset, const unsigned char* p, size_t n,
                                            size_t* done = nullptr);
  std::expected<void, std::string> os_failure();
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
  int last_errno_ = 0;
};

}  // namespace marrowby_lib::audio::wav
