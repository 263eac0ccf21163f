/*
 * Writes 16-bit integer PCM to a file or to memory, starting a new WAV or continuing an existing
 * one. Samples gather in `buffer_`; write_buffer moves them behind the `data_bytes_` already
 * stored, and update_sizes then brings the two size fields in the header up to date. flush does
 * both in that order, so the header does not claim samples before they are written. finalize
 * flushes, syncs and closes, and the writer refuses flushes from then on. repair_length_at stands
 * apart: it corrects the header of a file whose samples run past the stated length.
 */
#include "audio/wav/wav_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "audio/wav/wav_layout.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "paths/paths.h"

namespace marrowby_lib::audio::wav {

namespace {

using marrowby_lib::common::last_os_error_text;
using marrowby_lib::common::LibraryFileError;
using marrowby_lib::common::UniqueFd;

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// The canonical header with the sizes for `data_bytes` bytes of samples.
std::vector<unsigned char> canonical_header(const WavSpec& spec, uint32_t data_bytes) {
  std::vector<unsigned char> h(kCanonicalHeaderSize);
  std::memcpy(h.data(), "RIFF", 4);
  // 36 is the 44-byte header less the 8 bytes that the RIFF size leaves out.
  put32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);  // integer PCM
  put16(h.data() + 22, spec.channels);
  put32(h.data() + 24, spec.sample_rate);
  // The 2 is the size of a 16-bit sample, which holds because the callers check writable_format
  // first.
  const uint16_t block_align = static_cast<uint16_t>(spec.channels * 2u);
  put32(h.data() + 28, spec.sample_rate * block_align);
  put16(h.data() + 32, block_align);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data_bytes);
  return h;
}

bool writable_format(const WavSpec& spec) {
  return spec.sample_kind == SampleKind::Int && spec.bits_per_sample == 16;
}

// Reads a file descriptor from its current position, for the header parser.
class FdInput : public detail::ByteInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  bool read(void* dst, size_t n) override {
    auto* p = static_cast<unsigned char*>(dst);
    while (n > 0) {
      // One read may return less than asked for, so the loop goes on until `n` bytes are there. A
      // return of 0 is the end of the file and counts as failure.
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Seeking past the end of a regular file succeeds; the shortage shows at the next read.
  bool skip(uint64_t n) override { return lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0; }

 private:
  int fd_;
};

// Opens the last component of `path` inside `folder` with `flags`, never through a link and
// without blocking on a FIFO; only a regular file is kept open. Failures name `path`.
std::expected<UniqueFd, std::string> open_in(int folder, const std::filesystem::path& path,
                                             int flags) {
  using Kind = LibraryFileError::Kind;
  const auto refused = [&](LibraryFileError error) {
    return std::unexpected(paths::library_error_text(path, error));
  };
  // Only this last component is looked up in `folder`. The rest of `path` serves the error text.
  const std::string name = path.filename().native();
  if (!marrowby_lib::common::is_single_name(name)) return refused({.kind = Kind::BadName});
  // Looked at before it is opened: a FIFO or device in the file's place is named as what it is,
  // not by what opening it would do (wait for a reader, act on the device).
  const std::string_view names[] = {name};
  if (auto st = marrowby_lib::common::status_below(folder, names)) {
    if (S_ISDIR(st->st_mode)) return refused({.kind = Kind::System, .os_errno = EISDIR});
    if (!S_ISREG(st->st_mode)) return refused({.kind = Kind::NotRegular});
  } else if (st.error().kind != Kind::System || st.error().os_errno != ENOENT) {
    // A missing file is no failure yet: with O_CREAT the open below makes it, and without it that
    // open reports ENOENT itself.
    return refused(st.error());
  }
  UniqueFd file(
      ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file) {
    // With O_NOFOLLOW and a single name, ELOOP means the name itself is a link.
    if (errno == ELOOP) return refused({.kind = Kind::Link});
    return refused({.kind = Kind::System, .os_errno = errno});
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return refused({.kind = Kind::System, .os_errno = errno});
  // Checked again on the open file, since the name may have come to stand for something else after
  // the first look.
  if (!S_ISREG(st.st_mode)) return refused({.kind = Kind::NotRegular});
  return file;
}

}  // namespace

// The assignment tests `fd_` before setting it, so the members' initial values must describe a
// writer that holds no descriptor.
WavWriter::WavWriter(WavWriter&& o) noexcept { *this = std::move(o); }

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    in_memory_ = o.in_memory_;
    // Together with the -1 in `fd_`, this leaves the source with nothing to finalize or close when
    // it is destroyed.
    closed_ = std::exchange(o.closed_, true);
    memory_ = std::move(o.memory_);
    spec_ = o.spec_;
    data_size_offset_ = o.data_size_offset_;
    data_offset_ = o.data_offset_;
    data_bytes_ = o.data_bytes_;
    max_data_bytes_ = o.max_data_bytes_;
    buffer_ = std::move(o.buffer_);
    buffered_ = std::exchange(o.buffered_, 0);
    last_errno_ = o.last_errno_;
  }
  return *this;
}

WavWriter::~WavWriter() {
  // A destructor cannot report an error, so a caller who needs to know whether the last samples
  // arrived must call finalize itself.
  if (!closed_) (void)finalize();
  if (fd_ >= 0) ::close(fd_);
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path,
                                                        const WavSpec& spec) {
  // Checked before the open, because O_TRUNC would already have emptied an existing file by the
  // time the format was refused.
  if (!writable_format(spec)) return std::unexpected("only 16-bit integer PCM can be written");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  return start_new(fd, spec);
}

std::expected<WavWriter, std::string> WavWriter::create_at(int folder,
                                                           const std::filesystem::path& path,
                                                           const WavSpec& spec) {
  if (!writable_format(spec)) return std::unexpected("only 16-bit integer PCM can be written");
  auto file = open_in(folder, path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  return start_new(file->release(), spec);
}

// Takes over `fd`. The header goes out at once with sizes of 0, so a file with no flush yet is
// still a valid, empty WAV.
std::expected<WavWriter, std::string> WavWriter::start_new(int fd, const WavSpec& spec) {
  WavWriter w;
  w.fd_ = fd;
  w.spec_ = spec;
  w.max_data_bytes_ = kMaxFileBytes - kCanonicalHeaderSize;
  const auto header = canonical_header(spec, 0);
  if (auto r = w.write_at(0, header.data(), header.size()); !r) return std::unexpected(r.error());
  w.closed_ = false;
  return w;
}

std::expected<WavWriter, std::string> WavWriter::in_memory(const WavSpec& spec) {
  if (!writable_format(spec)) return std::unexpected("only 16-bit integer PCM can be written");
  WavWriter w;
  w.in_memory_ = true;
  w.spec_ = spec;
  w.max_data_bytes_ = kMaxFileBytes - kCanonicalHeaderSize;
  // The vector begins with the header, so the offsets used for a file hold for memory as well.
  w.memory_ = canonical_header(spec, 0);
  w.closed_ = false;
  return w;
}

std::expected<WavWriter, std::string> WavWriter::append(const std::filesystem::path& path) {
  // Opened for reading too, because the existing header has to be parsed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  return continue_existing(fd);
}

std::expected<WavWriter, std::string> WavWriter::append_at(int folder,
                                                           const std::filesystem::path& path) {
  auto file = open_in(folder, path, O_RDWR);
  if (!file) return std::unexpected(file.error());
  return continue_existing(file->release());
}

std::expected<WavWriter, std::string> WavWriter::continue_existing(int fd) {
  WavWriter w;
  // Handed to the writer first, so that each early return below closes the descriptor through the
  // destructor.
  w.fd_ = fd;
  struct stat st {};
  if (fstat(w.fd_, &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  FdInput input(w.fd_);
  auto layout = detail::parse_layout(input, static_cast<uint64_t>(st.st_size));
  if (!layout) return std::unexpected(layout.error());
  // Both tests are needed: 16-bit samples can sit in wider containers, and this writer stores two
  // bytes per sample.
  if (!writable_format(layout->spec) || layout->bytes_per_sample != 2) {
    return std::unexpected("only 16-bit integer PCM files can be appended to");
  }
  w.spec_ = layout->spec;
  w.data_size_offset_ = layout->data_size_offset;
  w.data_offset_ = layout->data_offset;
  // Clears the lowest bit: 7 bytes of data become 6, which is three samples.
  w.data_bytes_ = layout->data_length & ~1ull;  // whole samples only
  w.max_data_bytes_ = kMaxFileBytes - w.data_offset_;
  const uint64_t end = w.data_offset_ + w.data_bytes_;
  // Cuts away everything behind the last whole sample, chunks after the data included, so that new
  // samples join directly onto the old ones.
  if (static_cast<uint64_t>(st.st_size) != end &&
      ::ftruncate(w.fd_, static_cast<off_t>(end)) != 0) {
    return std::unexpected(last_os_error_text());
  }
  w.closed_ = false;
  return w;
}

// Keeps the first `samples` samples, counted over all channels. With 8 bytes stored and 6
// buffered, keeping 5 samples (10 bytes) leaves 2 in the buffer, while keeping 3 (6 bytes) empties
// the buffer and shortens the file. Keeping more than there is changes nothing. The header's sizes
// follow at the next flush.
std::expected<void, std::string> WavWriter::discard_after(uint64_t samples) {
  if (closed_) return std::unexpected("the WAV writer is closed");
  const uint64_t keep = samples * 2;
  if (keep >= data_bytes_ + buffered_) return {};
  if (keep >= data_bytes_) {
    buffered_ = static_cast<size_t>(keep - data_bytes_);
    return {};
  }
  buffered_ = 0;
  data_bytes_ = keep;
  if (in_memory_) {
    memory_.resize(data_offset_ + data_bytes_);
  } else if (::ftruncate(fd_, static_cast<off_t>(data_offset_ + data_bytes_)) != 0) {
    return os_failure();
  }
  return {};
}

// Returns true when the header was changed and false when the stated length can stand. It handles
// whatever layout parse_layout accepts, not just 16-bit. A mono 16-bit file of 53 bytes that
// declares 4 has 9 present; no chunk header fits after them, so the length becomes 8 and the RIFF
// size 44.
std::expected<bool, std::string> WavWriter::repair_length_at(int folder,
                                                             const std::filesystem::path& path) {
  auto file = open_in(folder, path, O_RDWR);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(last_os_error_text());
  const auto size = static_cast<uint64_t>(st.st_size);
  FdInput input(file->get());
  auto layout = detail::parse_layout(input, size);
  if (!layout) return std::unexpected(layout.error());
  // Cannot wrap: parse_layout has read the header up to `data_offset`, so the file is at least
  // that long.
  const uint64_t present = size - layout->data_offset;
  if (layout->declared_length >= present) return false;
  // Bytes past the declared end that start like a chunk (an id of letters, digits and spaces, a
  // size that fits) are one: the declared length is right.
  const uint64_t after =
      layout->data_offset + layout->declared_length + (layout->declared_length & 1u);
  unsigned char next[8];
  if (after + 8 <= size && ::pread(file->get(), next, 8, static_cast<off_t>(after)) == 8 &&
      std::all_of(next, next + 4, [](unsigned char c) { return std::isalnum(c) || c == ' '; }) &&
      after + 8 + detail::le32(next + 4) <= size) {
    return false;
  }
  const uint64_t frame = static_cast<uint64_t>(layout->bytes_per_sample) *
                         std::max<uint16_t>(layout->spec.channels, 1);
  // The most data for which the RIFF size, `data_offset - 8 + length`, still fits in 32 bits.
  const uint64_t room = 0xFFFFFFFFull - (layout->data_offset - 8);
  // Dividing and multiplying rounds down to whole frames: 9 bytes with a frame of 2 become 8.
  const uint64_t length = std::min(present, room) / frame * frame;
  // Less than one whole frame beyond the declared length leaves nothing to gain.
  if (length <= layout->declared_length) return false;
  unsigned char riff[4];
  unsigned char data[4];
  put32(riff, static_cast<uint32_t>(layout->data_offset - 8 + length));
  put32(data, static_cast<uint32_t>(length));
  // The data size goes last. It is the field parse_layout reads, so if only the first write
  // succeeds, a later call still finds the old length and can repeat the repair.
  if (::pwrite(file->get(), riff, 4, 4) != 4 ||
      ::pwrite(file->get(), data, 4, static_cast<off_t>(layout->data_size_offset)) != 4) {
    return std::unexpected(last_os_error_text());
  }
  return true;
}

// Takes a limit for the whole file and stores it as a limit for the data. With the data at offset
// 44, a limit of 100 allows 56 bytes; if 60 are already held, the limit becomes 60, so nothing
// accepted earlier is pushed out.
void WavWriter::limit_file_size(uint64_t file_bytes) {
  const uint64_t held = data_bytes_ + buffered_;
  const uint64_t data = file_bytes > data_offset_ ? file_bytes - data_offset_ : 0;
  max_data_bytes_ = std::clamp(data, held, kMaxFileBytes - data_offset_);
}

std::string WavWriter::full_message() { return "the WAV file has reached its size limit"; }

std::expected<void, std::string> WavWriter::os_failure() {
  // Saved first, before building the text can change errno. For the same reason this must be
  // called directly after the call that failed.
  last_errno_ = errno;
  return std::unexpected(last_os_error_text());
}

// Writes at an absolute offset and leaves the file position alone, so header updates and sample
// writes do not disturb each other. `done`, if given, counts the bytes that arrived even when the
// call fails part way.
std::expected<void, std::string> WavWriter::write_at(uint64_t offset, const unsigned char* p,
                                                     size_t n, size_t* done) {
  if (done) *done = 0;
  if (in_memory_) {
    // Grows only when the write passes the end; rewriting the header sizes leaves the length as it
    // is.
    if (memory_.size() < offset + n) memory_.resize(offset + n);
    std::memcpy(memory_.data() + offset, p, n);
    if (done) *done = n;
    return {};
  }
  while (n > 0) {
    const ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    p += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
    if (done) *done += static_cast<size_t>(put);
  }
  return {};
}

std::expected<void, std::string> WavWriter::write_buffer() {
  if (closed_) return std::unexpected("the WAV writer is closed");
  if (buffered_ == 0) return {};
  size_t done = 0;
  auto r = write_at(data_offset_ + data_bytes_, buffer_.data(), buffered_, &done);
  buffered_ = 0;  // spent either way: a failed write loses these samples, never the later ones
  if (r) {
    data_bytes_ += done;
    return r;
  }
  // What reached the file counts in whole frames; a piece of a frame is cut off again.
  const uint64_t frame = 2ull * std::max<uint16_t>(spec_.channels, 1);
  // With stereo frames of 4 bytes, 10 bytes written count as 8.
  data_bytes_ += done / frame * frame;
  // The write's error text and number are already stored, so this call cannot overwrite them
  // through errno.
  if (!in_memory_) (void)::ftruncate(fd_, static_cast<off_t>(data_offset_ + data_bytes_));
  return r;
}

// Writes both sizes in place from `data_bytes_`, which leaves out samples still in the buffer. For
// data at 44 with 8 bytes stored they are 36 + 8 = 44 and 8.
std::expected<void, std::string> WavWriter::update_sizes() {
  unsigned char riff[4];
  unsigned char data[4];
  put32(riff, static_cast<uint32_t>(data_offset_ - 8 + data_bytes_));
  put32(data, static_cast<uint32_t>(data_bytes_));
  if (auto r = write_at(4, riff, 4); !r) return r;
  return write_at(data_size_offset_, data, 4);
}

std::expected<void, std::string> WavWriter::flush() {
  if (closed_) return std::unexpected("the WAV writer is closed");
  auto written = write_buffer();
  // Runs even after a failed write, so the header matches the part that did arrive. The write's
  // error is the one reported first.
  auto sized = update_sizes();
  if (!written) return written;
  return sized;
}

std::expected<void, std::string> WavWriter::finalize() {
  if (closed_) return std::unexpected("the WAV writer is closed");
  auto r = flush();
  // Set whether or not the flush worked: a failed finalize is not repeated, by the caller or by
  // the destructor.
  closed_ = true;
  if (fd_ >= 0) {
    // EINVAL means the descriptor is of a kind that cannot be synced, which is not a loss of data.
    if (r && ::fdatasync(fd_) != 0 && errno != EINVAL) r = os_failure();
    // Closes in each case, but reports a close failure only if no earlier error is waiting to be
    // returned.
    if (::close(fd_) != 0 && r) r = os_failure();
    // Cleared even when close failed, so that the destructor does not close the same number a
    // second time.
    fd_ = -1;
  }
  return r;
}

}  // namespace marrowby_lib::audio::wav
