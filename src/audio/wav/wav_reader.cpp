/*
 * Turns a file or a byte vector into a stream of single samples. Each way of opening ends in a
 * Source, which parse_layout reads up to the first sample; the reader is then built on that same
 * Source and carries on from there. next_int and next_f32 check the layout, fetch raw bytes
 * through read_sample and decode them. Samples are read strictly in order, with `read_` counting
 * them against the total fixed at opening.
 */
#include "audio/wav/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/wav/wav_layout.h"
#include "common/open_below.h"
#include "common/os_error.h"

namespace marrowby_lib::audio::wav {

// Either an open file read through a stdio buffer or a byte vector.
struct WavReader::Source : detail::ByteInput {
  // A non-null `file` selects the stdio path; otherwise `bytes` and `pos` are used.
  std::FILE* file = nullptr;
  std::vector<unsigned char> bytes;
  size_t pos = 0;
  std::unique_ptr<char[]> buffer;

  ~Source() override {
    // Runs before the members are destroyed, so the stream is closed while the buffer it was given
    // still exists.
    if (file) std::fclose(file);
  }
  bool read(void* dst, size_t n) override {
    if (file) return std::fread(dst, 1, n, file) == n;
    // `pos` never passes the end, so the subtraction cannot wrap, whereas `pos + n` could for a
    // huge `n`.
    if (bytes.size() - pos < n) return false;
    std::memcpy(dst, bytes.data() + pos, n);
    pos += n;
    return true;
  }
  bool skip(uint64_t n) override {
    if (file) return fseeko(file, static_cast<off_t>(n), SEEK_CUR) == 0;
    if (bytes.size() - pos < n) return false;
    pos += static_cast<size_t>(n);
    return true;
  }
};

// `source` must already stand at the first sample, because `read_` starts at 0.
WavReader::WavReader(std::unique_ptr<Source> source, WavSpec spec, uint16_t bytes_per_sample,
                     uint64_t total)
    : source_(std::move(source)),
      spec_(spec),
      bytes_per_sample_(bytes_per_sample),
      total_samples_(total) {}
// Defined here, where Source is complete; the unique_ptr needs the full type to destroy it.
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  // Non-blocking open, so that a pipe or device in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
  return from_fd(fd);
}

std::expected<WavReader, std::string> WavReader::open_at(int folder, std::string_view name) {
  const std::string_view names[] = {name};
  auto file = marrowby_lib::common::open_file_below(folder, names);
  if (!file) return std::unexpected(file.error().message());
  return from_file(std::move(*file));
}

std::expected<WavReader, std::string> WavReader::from_file(marrowby_lib::common::UniqueFd file) {
  return from_fd(file.release());
}

// Owns `fd` from the start: it is closed here on failure until fdopen succeeds, and after that by
// Source.
std::expected<WavReader, std::string> WavReader::from_fd(int fd) {
  auto source = std::make_unique<Source>();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISREG(st.st_mode) ? marrowby_lib::common::last_os_error_text()
                                                : std::string("not a regular file");
    ::close(fd);
    return std::unexpected(why);
  }
  source->file = fdopen(fd, "rb");
  if (!source->file) {
    const std::string why = marrowby_lib::common::last_os_error_text();
    ::close(fd);
    return std::unexpected(why);
  }
  source->buffer = std::make_unique<char[]>(64 * 1024);
  // The buffer has to be set before the first read from the stream, so this comes ahead of
  // parse_layout.
  std::setvbuf(source->file, source->buffer.get(), _IOFBF, 64 * 1024);
  auto layout = detail::parse_layout(*source, static_cast<uint64_t>(st.st_size));
  if (!layout) return std::unexpected(layout.error());
  // The division drops an incomplete last sample: 5 bytes of 16-bit data count as 2 samples.
  return WavReader(std::move(source), layout->spec, layout->bytes_per_sample,
                   layout->data_length / layout->bytes_per_sample);
}

std::expected<WavReader, std::string> WavReader::from_memory(std::vector<unsigned char> bytes) {
  auto source = std::make_unique<Source>();
  source->bytes = std::move(bytes);
  const uint64_t size = source->bytes.size();
  auto layout = detail::parse_layout(*source, size);
  if (!layout) return std::unexpected(layout.error());
  return WavReader(std::move(source), layout->spec, layout->bytes_per_sample,
                   layout->data_length / layout->bytes_per_sample);
}

// `dst` must have room for `bytes_per_sample_` bytes, which is why the callers check the layout
// before they call.
bool WavReader::read_sample(unsigned char* dst) {
  if (read_ >= total_samples_) return false;
  if (!source_->read(dst, bytes_per_sample_)) {
    read_ = total_samples_;  // cut short: nothing further can be read
    return false;
  }
  ++read_;
  return true;
}

std::optional<int32_t> WavReader::next_int() {
  if (spec_.sample_kind != SampleKind::Int || bytes_per_sample_ > 4) return std::nullopt;
  unsigned char b[4];
  if (!read_sample(b)) return std::nullopt;
  switch (bytes_per_sample_) {
    case 1:
      // Moves the unsigned range to a signed one: 0 becomes -128, 128 becomes 0 and 255 becomes
      // 127.
      return static_cast<int32_t>(b[0]) - 128;
    case 2:
      return static_cast<int16_t>(detail::le16(b));
    case 3: {
      const uint32_t u = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                         (static_cast<uint32_t>(b[2]) << 16);
      // Shifting up puts the sample's sign bit at bit 31, and the signed shift back copies it
      // down: 0x800000 becomes 0x80000000, then -8388608.
      return static_cast<int32_t>(u << 8) >> 8;
    }
    default:
      // Four bytes: parse_layout rejects a size of 0, and the check above rejects more than 4.
      return static_cast<int32_t>(detail::le32(b));
  }
}

std::optional<float> WavReader::next_f32() {
  if (spec_.sample_kind != SampleKind::Float || bytes_per_sample_ != 4) return std::nullopt;
  unsigned char b[4];
  if (!read_sample(b)) return std::nullopt;
  const uint32_t u = detail::le32(b);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace marrowby_lib::audio::wav
