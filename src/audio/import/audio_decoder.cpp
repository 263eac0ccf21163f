#include "audio/import/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <marrowby_json/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/session_audio.h"
#include "common/os_error.h"

namespace marrowby_lib::audio::import {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// How a container names a codec it holds: a WAV file's format number ("format 0x674f"), or the
// four characters of other containers ("tag 'abcd'", unprintable ones as hex).
std::string codec_tag_text(uint32_t tag) {
  if (tag <= 0xffff) return fmt::format("format 0x{:04x}", tag);
  std::string chars;
  for (int k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>((tag >> (8 * k)) & 0xff);
    if (c < 0x20 || c > 0x7e) return fmt::format("tag 0x{:08x}", tag);
    chars += static_cast<char>(c);
  }
  return fmt::format("tag '{}'", chars);
}

// The source file under FFmpeg's buffered reader.
struct FileIo {
  int fd = -1;
  ~FileIo() {
    if (fd >= 0) ::close(fd);
  }
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<FileIo*>(opaque);
    for (;;) {
      const ssize_t got = ::read(io->fd, buf, static_cast<size_t>(size));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return AVERROR(errno);
      if (got == 0) return AVERROR_EOF;
      return static_cast<int>(got);
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<FileIo*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (fstat(io->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t at = lseek(io->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Interleaved float samples of a frame: signed b-bit x → x ÷ 2^(b−1), unsigned 8-bit x → x ÷ 128 −
// 1, 32- and 64-bit integers through double, doubles narrowed.
void to_float(const AVFrame& f, int channels, std::vector<float>& out) {
  const int n = f.nb_samples;
  const auto fmt = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const int declared = f.ch_layout.nb_channels;
  out.resize(static_cast<size_t>(n) * static_cast<size_t>(channels));
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < n; ++i) {
      // Position of sample (i, ch) in its plane.
      const int src_ch = std::min(ch, std::max(declared, 1) - 1);
      const uint8_t* plane = planar ? f.extended_data[src_ch] : f.extended_data[0];
      const size_t idx = planar
                             ? static_cast<size_t>(i)
                             : static_cast<size_t>(i) * static_cast<size_t>(std::max(declared, 1)) +
                                   static_cast<size_t>(src_ch);
      float v = 0.0f;
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
          v = static_cast<float>(plane[idx]) / 128.0f - 1.0f;
          break;
        case AV_SAMPLE_FMT_S16:
          v = static_cast<float>(reinterpret_cast<const int16_t*>(plane)[idx]) / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S32:
          v = static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(plane)[idx]) /
                                 2147483648.0);
          break;
        case AV_SAMPLE_FMT_S64:
          v = static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(plane)[idx]) /
                                 9223372036854775808.0);
          break;
        case AV_SAMPLE_FMT_FLT:
          v = reinterpret_cast<const float*>(plane)[idx];
          break;
        case AV_SAMPLE_FMT_DBL:
          v = static_cast<float>(reinterpret_cast<const double*>(plane)[idx]);
          break;
        default:
          break;
      }
      out[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = v;
    }
  }
}

// The size of the samples a WAV file's header declares (its "data" chunk), read from the file's
// first bytes without moving its offset; none when the header does not say (0, or the largest
// size, which writers put while they still write) or cannot be read. The demuxer counts only the
// bytes the file holds, so this is what tells a file cut short.
std::optional<uint64_t> wav_declared_data_size(int fd) {
  unsigned char head[4096];
  ssize_t got = 0;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 12) return std::nullopt;
  const auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(head[at]) | static_cast<uint32_t>(head[at + 1]) << 8 |
           static_cast<uint32_t>(head[at + 2]) << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
  };
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  for (size_t at = 12; at + 8 <= static_cast<size_t>(got);) {
    const uint32_t size = le32(at + 4);
    if (std::memcmp(head + at, "data", 4) == 0) {
      if (size == 0 || size == UINT32_MAX) return std::nullopt;
      return size;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Where the track ends on the container's time line, in the track's time base, for the containers
// that state it: MP4 (the track's duration after its edit list) and Matroska/WebM (the segment's
// duration). Decoders hand out whole frames, so the encoder's padding after the last real sample
// would otherwise be kept. None for every other container, and where the value is missing.
std::optional<int64_t> declared_end(const AVFormatContext& format, const AVStream& stream) {
  const std::string_view demuxer = format.iformat->name;
  if (demuxer.starts_with("mov,") && stream.duration > 0 && stream.duration != AV_NOPTS_VALUE) {
    const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    return start + stream.duration;
  }
  if (demuxer.starts_with("matroska") && format.duration > 0 && format.duration != AV_NOPTS_VALUE) {
    // The segment's duration counts from its time 0; a later first block only lengthens the span.
    const int64_t start =
        format.start_time > 0 && format.start_time != AV_NOPTS_VALUE ? format.start_time : 0;
    return av_rescale_q(start + format.duration, AV_TIME_BASE_Q, stream.time_base);
  }
  return std::nullopt;
}

// Cuts the decoded frames at the track's declared end: measured from the first decoded frame's
// time, at the first frame's rate.
class EndTrim {
 public:
  EndTrim(std::optional<int64_t> end, AVRational time_base) : end_(end), time_base_(time_base) {}

  // Frames of a decoded buffer to keep (all of them when no end is known).
  uint64_t keep(const AVFrame& frame, uint64_t frames) {
    if (!started_) {
      started_ = true;
      const int64_t first = frame.best_effort_timestamp;
      if (end_ && first != AV_NOPTS_VALUE && *end_ > first && frame.sample_rate > 0) {
        left_ = static_cast<uint64_t>(av_rescale_q_rnd(
            *end_ - first, time_base_, AVRational{1, frame.sample_rate}, AV_ROUND_NEAR_INF));
      }
    }
    if (!left_) return frames;
    const uint64_t kept = std::min(frames, *left_);
    *left_ -= kept;
    return kept;
  }
  bool done() const { return left_ && *left_ == 0; }

 private:
  std::optional<int64_t> end_;
  AVRational time_base_;
  bool started_ = false;
  std::optional<uint64_t> left_;
};

}  // namespace

std::expected<DecodeSummary, ErrorChain> decode_audio_file(const std::filesystem::path& source,
                                                           const BufferSink& sink) {
  // FFmpeg's own diagnostics would go to standard error; what matters reaches the caller as an
  // error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

  FileIo file;
  file.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    return std::unexpected(ErrorChain(fmt::format("opening {}", source.string()),
                                      marrowby_lib::common::last_os_error_text()));
  }

  Demuxer d;
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!io_buffer) return std::unexpected(ErrorChain("out of memory"));
  d.io =
      avio_alloc_context(io_buffer, kIoBufferSize, 0, &file, &FileIo::read, nullptr, &FileIo::seek);
  if (!d.io) {
    av_free(io_buffer);
    return std::unexpected(ErrorChain("out of memory"));
  }
  d.format = avformat_alloc_context();
  if (!d.format) return std::unexpected(ErrorChain("out of memory"));
  d.format->pb = d.io;
  d.format->flags |= AVFMT_FLAG_CUSTOM_IO;

  // The file name is FFmpeg's extension hint; a name that is not UTF-8 gives no hint.
  const std::string name = source.filename().string();
  const std::string hint = marrowby_json::utf8::to_valid_utf8(name) == name ? name : std::string();
  if (int err = avformat_open_input(&d.format, hint.c_str(), nullptr, nullptr); err < 0) {
    return std::unexpected(
        ErrorChain(fmt::format("unsupported or unreadable audio file ({})", av_text(err))));
  }
  if (int err = avformat_find_stream_info(d.format, nullptr); err < 0) {
    return std::unexpected(
        ErrorChain(fmt::format("unsupported or unreadable audio file ({})", av_text(err))));
  }

  int track = -1;
  const AVCodecParameters* unknown = nullptr;  // an audio track of a codec FFmpeg does not know
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    const AVCodecParameters* par = d.format->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
    if (!unknown) unknown = par;
  }
  // A track there, in a codec that cannot be read (a WAV file holding Ogg Vorbis), is not a file
  // without audio.
  if (track < 0 && unknown) {
    return std::unexpected(ErrorChain(
        fmt::format("unsupported audio codec (the audio track's codec, {}, cannot be read)",
                    codec_tag_text(unknown->codec_tag))));
  }
  if (track < 0) return std::unexpected(ErrorChain("the file has no audio track"));

  const AVCodecParameters* par = d.format->streams[track]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    return std::unexpected(ErrorChain(fmt::format("unsupported audio codec (no decoder for {})",
                                                  avcodec_get_name(par->codec_id))));
  }
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) return std::unexpected(ErrorChain("out of memory"));
  if (int err = avcodec_parameters_to_context(d.codec, par); err < 0) {
    return std::unexpected(ErrorChain(fmt::format("unsupported audio codec ({})", av_text(err))));
  }
  d.codec->pkt_timebase = d.format->streams[track]->time_base;
  if (int err = avcodec_open2(d.codec, codec, nullptr); err < 0) {
    return std::unexpected(ErrorChain(fmt::format("unsupported audio codec ({})", av_text(err))));
  }
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) return std::unexpected(ErrorChain("out of memory"));

  DecodeSummary summary;
  const AVStream& stream = *d.format->streams[track];
  // A length guessed from the bit rate (an MP3 without its frame count) is no measure of what a
  // file holds: it is not taken.
  if (d.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
  } else if (d.format->duration > 0 && d.format->duration != AV_NOPTS_VALUE) {
    summary.declared_ms = static_cast<uint64_t>(
        av_rescale_q(d.format->duration, AV_TIME_BASE_Q, AVRational{1, 1000}));
  } else if (stream.duration > 0 && stream.duration != AV_NOPTS_VALUE) {
    summary.declared_ms =
        static_cast<uint64_t>(av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000}));
  }
  // Samples of a fixed size a frame in a WAV file: the header's size of them is the file's length.
  if (std::string_view(d.format->iformat->name) == "wav" && par->block_align > 0 &&
      par->sample_rate > 0 && av_get_exact_bits_per_sample(par->codec_id) > 0) {
    if (const auto size = wav_declared_data_size(file.fd)) {
      const uint64_t ms = *size / static_cast<uint64_t>(par->block_align) * 1000 /
                          static_cast<uint64_t>(par->sample_rate);
      if (!summary.declared_ms || ms > *summary.declared_ms) summary.declared_ms = ms;
    }
  }
  // A packet the decoder refused: passed over, its length noted where the container gives it.
  auto skipped = [&](int64_t duration) {
    ++summary.packets_skipped;
    if (duration > 0)
      summary.skipped_ms +=
          static_cast<uint64_t>(av_rescale_q(duration, stream.time_base, AVRational{1, 1000}));
  };

  std::vector<float> samples;
  EndTrim trim(declared_end(*d.format, *d.format->streams[track]),
               d.format->streams[track]->time_base);
  // Hands every frame the decoder has ready to the sink. False at the decoder's end, or once the
  // track's declared end is reached.
  auto drain = [&]() -> std::expected<bool, ErrorChain> {
    for (;;) {
      const int err = avcodec_receive_frame(d.codec, d.frame);
      if (err == AVERROR(EAGAIN)) return true;
      if (err == AVERROR_EOF) return false;
      if (err == AVERROR_INVALIDDATA) {  // a corrupt packet: skipped
        if (summary.packets_decoded > 0) --summary.packets_decoded;
        skipped(0);
        return true;
      }
      if (err < 0)
        return std::unexpected(ErrorChain(fmt::format("decoding audio: {}", av_text(err))));
      const int channels = std::max(d.frame->ch_layout.nb_channels, 1);
      to_float(*d.frame, channels, samples);
      const uint64_t frames = trim.keep(*d.frame, samples.size() / static_cast<size_t>(channels));
      const DecodedBuffer buffer{
          .channels = static_cast<uint32_t>(channels),
          .sample_rate = static_cast<uint32_t>(std::max(d.frame->sample_rate, 0)),
          .samples = std::span<const float>(samples).first(frames * static_cast<size_t>(channels))};
      av_frame_unref(d.frame);
      if (auto r = sink(buffer); !r) return std::unexpected(r.error());
      if (trim.done()) return false;
    }
  };

  for (;;) {
    const int err = av_read_frame(d.format, d.packet);
    if (err == AVERROR_EOF || (err < 0 && avio_feof(d.format->pb))) break;
    if (err < 0) return std::unexpected(ErrorChain(fmt::format("reading audio: {}", av_text(err))));
    if (d.packet->stream_index != track) {
      av_packet_unref(d.packet);
      continue;
    }
    const int64_t duration = d.packet->duration;
    const int sent = avcodec_send_packet(d.codec, d.packet);
    av_packet_unref(d.packet);
    if (sent == AVERROR_INVALIDDATA) {  // a corrupt packet: skipped
      skipped(duration);
      continue;
    }
    if (sent >= 0) ++summary.packets_decoded;
    if (sent == AVERROR_EOF) break;
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      return std::unexpected(ErrorChain(fmt::format("decoding audio: {}", av_text(sent))));
    }
    auto more = drain();
    if (!more) return std::unexpected(more.error());
    if (!*more) return summary;
  }
  // What the decoder still holds (codec delay).
  if (avcodec_send_packet(d.codec, nullptr) >= 0) {
    auto more = drain();
    if (!more) return std::unexpected(more.error());
  }
  return summary;
}

}  // namespace marrowby_lib::audio::import
