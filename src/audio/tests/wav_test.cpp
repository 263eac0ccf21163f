// The WAV module: the exact header bytes, sizes kept current at every flush, appending, and a
// reader that skips what it does not need and stops at what it cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "common/unique_fd.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::audio::wav::SampleKind;
using marrowby_lib::audio::wav::WavReader;
using marrowby_lib::audio::wav::WavSpec;
using marrowby_lib::audio::wav::WavWriter;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::TempDir;
using marrowby_lib::testing::write_file;

// Reads the four bytes at `at` from the highest down, so the lowest ends up in the low bits: 2C 00
// 00 00 gives 44. `at + 3` must lie inside `b`.
uint32_t u32_in(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Low byte first, as WAV stores its numbers: 0x1234 becomes 34 12. Signed samples are passed as
// their bit pattern, so -2 is written as 0xFFFE.
std::string le16_bytes(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// The low half goes first, which keeps the whole value little-endian.
std::string le32_bytes(uint32_t v) {
  return le16_bytes(static_cast<uint16_t>(v & 0xFFFF)) + le16_bytes(static_cast<uint16_t>(v >> 16));
}

// A WAV file put together by hand: fmt fields, optional chunks before the data, data bytes.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::string& data, const std::string& extra_chunks = "",
                      std::optional<uint32_t> declared_data = std::nullopt) {
  // Bits are rounded up to whole bytes, so 4-bit mono gives a block of 1 and 24-bit mono a block
  // of 3. Zero channels give a block of 0, which the zero-channel test relies on.
  const uint16_t block = static_cast<uint16_t>(channels * ((bits + 7) / 8));
  std::string fmt = le16_bytes(tag) + le16_bytes(channels) + le32_bytes(rate) +
                    le32_bytes(rate * block) + le16_bytes(block) + le16_bytes(bits);
  // `declared_data` replaces only the number in the data chunk's size field; the bytes that follow
  // stay as given. That is how a test makes a header claim more than the file holds.
  std::string body = "WAVE" + std::string("fmt ") + le32_bytes(static_cast<uint32_t>(fmt.size())) +
                     fmt + extra_chunks + "data" +
                     le32_bytes(declared_data.value_or(static_cast<uint32_t>(data.size()))) + data;
  // The RIFF size counts what follows the first 8 bytes, which is exactly `body`.
  return "RIFF" + le32_bytes(static_cast<uint32_t>(body.size())) + body;
}

// Drains the reader. For a float file it returns an empty list and consumes nothing, because
// next_int refuses the layout before it reads.
std::vector<int32_t> all_ints(WavReader& r) {
  std::vector<int32_t> out;
  while (auto s = r.next_int()) out.push_back(*s);
  return out;
}

// A finished mono file at 8 kHz holding `samples`.
void write_mono(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  auto w = WavWriter::create(path, WavSpec{.channels = 1, .sample_rate = 8000});
  // A failed ASSERT in a helper returns from the helper alone, so the calling test still runs on
  // after it.
  ASSERT_TRUE(w) << w.error();
  for (int16_t s : samples) ASSERT_TRUE(w->write_sample(s));
  ASSERT_TRUE(w->finalize());
}

// Follows one writer through its states: header alone, samples buffered, flushed, spilled without
// a flush, finalized.
TEST(WavWriter, NewFileHasTheCanonicalHeaderAndSizesFollowEveryFlush) {
  TempDir dir;
  const auto path = dir.path() / "a.wav";
  auto w = WavWriter::create(path, WavSpec{.channels = 2, .sample_rate = 48000});
  ASSERT_TRUE(w) << w.error();
  // An empty file states 36 as its RIFF size, the 44 header bytes less the first 8. Stereo at
  // 48000 Hz with 2-byte samples gives a block of 4 and 48000 * 4 = 192000 bytes per second.
  const std::string expected_header = std::string("RIFF") + le32_bytes(36) + "WAVEfmt " +
                                      le32_bytes(16) + le16_bytes(1) + le16_bytes(2) +
                                      le32_bytes(48000) + le32_bytes(192000) + le16_bytes(4) +
                                      le16_bytes(16) + "data" + le32_bytes(0);
  EXPECT_EQ(read_file(path), expected_header);

  for (int16_t s : {1, -2, 32767, -32768}) ASSERT_TRUE(w->write_sample(s));
  EXPECT_EQ(read_file(path).size(), 44u) << "samples wait in the buffer until a flush";
  ASSERT_TRUE(w->flush());
  std::string bytes = read_file(path);
  // Four 2-byte samples after the 44-byte header: 44 + 8 = 52.
  ASSERT_EQ(bytes.size(), 52u);
  // Offset 4 holds the RIFF size, 36 + 8 = 44, and offset 40 the data size, 8.
  EXPECT_EQ(u32_in(bytes, 4), 44u);
  EXPECT_EQ(u32_in(bytes, 40), 8u);
  // The extreme values show that negative samples are stored as two's complement, low byte first.
  EXPECT_EQ(bytes.substr(44),
            le16_bytes(1) + le16_bytes(0xFFFE) + le16_bytes(32767) + le16_bytes(0x8000));

  // More than one buffer's worth: the buffer spills to the file, the header waits for the next
  // flush.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write_sample(static_cast<int16_t>(i)));
  bytes = read_file(path);
  EXPECT_GT(bytes.size(), 52u);
  // Still the size from the last flush, although more sample bytes are already in the file. A
  // reader at this moment would see only the first four samples.
  EXPECT_EQ(u32_in(bytes, 40), 8u);
  ASSERT_TRUE(w->finalize());
  bytes = read_file(path);
  // The 4 earlier samples and the 5000 new ones make 5004, so 10008 data bytes and a file of
  // 10052.
  EXPECT_EQ(bytes.size(), 44u + 2 * 5004);
  EXPECT_EQ(u32_in(bytes, 4), 36u + 2 * 5004);
  EXPECT_EQ(u32_in(bytes, 40), 2u * 5004);
  // Either call may be the one that refuses; the test does not fix which.
  EXPECT_FALSE(w->write_sample(0) && w->flush()) << "a finalized writer takes nothing";
}

TEST(WavWriter, AppendContinuesAfterTheLastSampleAndCutsOffTrailingBytes) {
  TempDir dir;
  const auto path = dir.path() / "a.wav";
  write_mono(path, {10, 20, 30});
  // Bytes a crash left after the last flush are not part of the file.
  write_file(path, read_file(path) + "xyz");
  {
    auto w = WavWriter::append(path);
    ASSERT_TRUE(w) << w.error();
    // The count comes from the header's data size, so the three stray bytes do not add to it.
    EXPECT_EQ(w->total_samples(), 3u);
    EXPECT_EQ(w->spec(), (WavSpec{.channels = 1, .sample_rate = 8000}));
    for (int16_t s : {40, 50}) ASSERT_TRUE(w->write_sample(s));
    ASSERT_TRUE(w->finalize());
  }
  auto r = WavReader::open(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_samples(), 5u);
  EXPECT_EQ(all_ints(*r), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // 44 + 5 * 2 = 54 bytes: the stray "xyz" was cut off before the new samples were written, not
  // left between old and new.
  EXPECT_EQ(read_file(path).size(), 54u);
}

// Covers a sample size other than 16 bits, a folder that does not exist, and existing files that
// cannot be continued.
TEST(WavWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  EXPECT_FALSE(WavWriter::create(
      dir.path() / "a.wav", WavSpec{.channels = 1, .sample_rate = 8000, .bits_per_sample = 8}));
  EXPECT_FALSE(WavWriter::create(dir.path() / "missing" / "a.wav", WavSpec{.sample_rate = 8000}));
  // A valid WAV that the reader would accept; append turns it down for its 8-bit samples alone.
  write_file(dir.path() / "u8.wav", wav_bytes(1, 1, 8000, 8, "\x80\x81"));
  EXPECT_FALSE(WavWriter::append(dir.path() / "u8.wav"));
  write_file(dir.path() / "text.wav", "hello");
  EXPECT_FALSE(WavWriter::append(dir.path() / "text.wav"));
  // Appending cuts trailing bytes off a file, so this checks that a file with no WAV header is
  // turned down before any cut.
  EXPECT_EQ(read_file(dir.path() / "text.wav"), "hello");
}

// The writers for a session's files open a name inside an open folder: a link in its place is
// refused, never followed, and a FIFO neither blocks nor is written.
TEST(WavWriter, InsideAFolderOnlyARegularFileIsWritten) {
  TempDir dir;
  const auto outside = dir.path() / "outside.wav";
  write_mono(outside, {1, 2, 3});
  const std::string outside_bytes = read_file(outside);
  const auto session = dir.path() / "session";
  std::filesystem::create_directory(session);
  std::filesystem::create_symlink(outside, session / "linked.wav");
  // The link's target does not exist. Following the link while creating would make `absent.wav`
  // outside the folder, which is checked for below.
  std::filesystem::create_symlink(dir.path() / "absent.wav", session / "dangling.wav");
  ASSERT_EQ(::mkfifo((session / "fifo.wav").c_str(), 0600), 0);
  // The `_at` functions take a folder descriptor and look the name up in it; `folder` stays open
  // until the test ends.
  const marrowby_lib::common::UniqueFd folder(::open(session.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder);

  struct Case {
    const char* name;
    std::string create_error;
    std::string append_error;
  };
  // The writers put the full path in front of the reason, even though they open only its last
  // component.
  const auto text = [&](const char* name, const char* why) {
    return (session / name).string() + ": " + why;
  };
  const std::vector<Case> cases = {
      {"linked.wav", text("linked.wav", "symbolic link not followed"),
       text("linked.wav", "symbolic link not followed")},
      {"dangling.wav", text("dangling.wav", "symbolic link not followed"),
       text("dangling.wav", "symbolic link not followed")},
      // Named for what it is, not for what opening it would do (a FIFO opened for writing alone
      // waits for a reader; without blocking it fails with "No such device or address").
      {"fifo.wav", text("fifo.wav", "not a regular file"), text("fifo.wav", "not a regular file")},
  };
  // Creating comes before appending for each name, so a create that followed the link would
  // already have emptied the outside file by the comparison after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        WavWriter::create_at(folder.get(), session / c.name, WavSpec{.sample_rate = 8000});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.create_error);
    auto appended = WavWriter::append_at(folder.get(), session / c.name);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.append_error);
  }
  EXPECT_EQ(read_file(outside), outside_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.wav"));
  // The reader's open_at gives the bare reason, without the path that the writers put in front.
  EXPECT_EQ(WavReader::open_at(folder.get(), "linked.wav").error(), "symbolic link not followed");

  // A regular file is written as by path.
  std::filesystem::copy_file(outside, session / "take.wav");
  // The copy holds 1, 2, 3, so a correct append yields those three followed by 4.
  auto appended = WavWriter::append_at(folder.get(), session / "take.wav");
  ASSERT_TRUE(appended) << appended.error();
  ASSERT_TRUE(appended->write_sample(4));
  ASSERT_TRUE(appended->finalize());
  auto r = WavReader::open_at(folder.get(), "take.wav");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(all_ints(*r), (std::vector<int32_t>{1, 2, 3, 4}));
}

// The same writer without a file: finalize puts the sizes into the byte vector, and the reader
// parses that vector like a file's contents.
TEST(WavWriter, InMemoryFileReadsBack) {
  auto w = WavWriter::in_memory(WavSpec{.channels = 2, .sample_rate = 22050});
  ASSERT_TRUE(w);
  for (int16_t s : {-5, 5, 7, -7}) ASSERT_TRUE(w->write_sample(s));
  ASSERT_TRUE(w->finalize());
  auto r = WavReader::from_memory(w->bytes());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->spec(), (WavSpec{.channels = 2, .sample_rate = 22050}));
  EXPECT_EQ(all_ints(*r), (std::vector<int32_t>{-5, 5, 7, -7}));
}

// Each case is read both as integers and as floats. The list that does not fit the file's sample
// kind must stay empty.
TEST(WavReader, ReadsEachSampleLayout) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<int32_t> ints;
    std::vector<float> floats;
  };
  float half = 0.5f;
  // The float's bytes are copied as they lie in memory, which matches the file's order on a
  // little-endian machine.
  std::string half_bytes(4, '\0');
  std::memcpy(half_bytes.data(), &half, 4);
  // Extensible header whose sub-format is PCM.
  std::string ext_fmt = le16_bytes(0xFFFE) + le16_bytes(1) + le32_bytes(8000) + le32_bytes(16000) +
                        le16_bytes(2) + le16_bytes(16) + le16_bytes(22) + le16_bytes(16) +
                        le32_bytes(4) + le16_bytes(1) + std::string(14, '\x01');
  // The fmt chunk is 40 bytes long, with the real format tag at offset 24. The 14 bytes after that
  // tag are arbitrary filler, since the parser looks only at the tag.
  std::string ext_body =
      "WAVEfmt " + le32_bytes(40) + ext_fmt + "data" + le32_bytes(2) + le16_bytes(0x1234);
  // Strings with zero bytes carry an explicit length, or they would end at the first zero. The
  // LIST chunk states 3 bytes but takes 4 with its pad byte. The last case declares 1000 bytes and
  // holds 5, which makes two samples and a dropped odd byte.
  const std::vector<Case> cases = {
      {"8-bit is unsigned",
       wav_bytes(1, 1, 8000, 8, std::string("\x00\x80\xff", 3)),
       {-128, 0, 127},
       {}},
      {"24-bit sign-extends",
       wav_bytes(1, 1, 8000, 24, std::string("\xff\xff\xff\x00\x00\x80", 6)),
       {-1, -8388608},
       {}},
      {"32-bit", wav_bytes(1, 1, 8000, 32, le32_bytes(0x80000000u)), {INT32_MIN}, {}},
      {"float", wav_bytes(3, 1, 8000, 32, half_bytes), {}, {0.5f}},
      {"extensible PCM",
       "RIFF" + le32_bytes(static_cast<uint32_t>(ext_body.size())) + ext_body,
       {0x1234},
       {}},
      {"unknown chunks skipped",
       wav_bytes(1, 1, 8000, 16, le16_bytes(7), "LIST" + le32_bytes(3) + std::string("abc\0", 4)),
       {7},
       {}},
      {"data longer than the file",
       wav_bytes(1, 1, 8000, 16, le16_bytes(1) + le16_bytes(2) + "\x03", "", 1000),
       {1, 2},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WavReader::from_memory(std::vector<unsigned char>(c.file.begin(), c.file.end()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(all_ints(*r), c.ints);
    // This works after all_ints because a float file has not been advanced by it, while an integer
    // file yields no floats at all.
    std::vector<float> floats;
    while (auto f = r->next_f32()) floats.push_back(*f);
    EXPECT_EQ(floats, c.floats);
  }
}

// With no channels the block size cannot give the sample size, so it falls back to the bits: (16 +
// 7) / 8 = 2 bytes, and 4 data bytes make 2 samples.
TEST(WavReader, ZeroChannelsAndRateStillOpen) {
  const std::string file = wav_bytes(1, 0, 0, 16, le16_bytes(1) + le16_bytes(2));
  auto r = WavReader::from_memory(std::vector<unsigned char>(file.begin(), file.end()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->spec().channels, 0);
  EXPECT_EQ(r->spec().sample_rate, 0u);
  EXPECT_EQ(r->total_samples(), 2u);
}

TEST(WavReader, RefusesFilesThatAreNotWav) {
  // The second file is cut after 12 + 8 + 16 = 36 bytes, right behind the fmt chunk. The last is a
  // bare 12-byte RIFF header with no chunk at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello world, not audio", "not a RIFF/WAVE file"},
      {wav_bytes(1, 1, 8000, 16, "").substr(0, 36), "no data chunk"},
      {wav_bytes(2, 1, 8000, 4, "abcd"), "unsupported WAV format tag 0x0002"},
      {"RIFF" + le32_bytes(4) + "WAVE", "no fmt chunk"},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = WavReader::from_memory(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  TempDir dir;
  auto missing = WavReader::open(dir.path() / "none.wav");
  ASSERT_FALSE(missing);
  // 2 is ENOENT, so the system's own reason must reach the caller.
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

}  // namespace
