// The response body of a partial asset answer: exactly the range's bytes, wherever the file goes
// on, and a clean end when the file is cut short while it is read.
#include "shell/gtk/file_range_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/fixtures.h"

namespace {

using marrowby_lib::common::UniqueFd;
using marrowby_lib::shell::gtk::file_range_stream_new;

// Reads the stream to its end in small pieces, the way WebKit drains a response body.
std::string drain(GInputStream* stream) {
  std::string out;
  char buf[7];
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, buf, sizeof buf, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

class FileRangeStreamTest : public ::testing::Test {
 protected:
  FileRangeStreamTest() {
    for (int i = 0; i < 200; ++i) content_ += static_cast<char>('A' + i % 26);
    marrowby_lib::testing::write_file(path_, content_);
  }
  UniqueFd open_file() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  marrowby_lib::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "audio.wav";
  std::string content_;
};

TEST_F(FileRangeStreamTest, ReadsExactlyTheRange) {
  struct Case {
    uint64_t first, length;
  };
  for (const Case c : {Case{100, 100}, Case{0, 44}, Case{199, 1}, Case{0, 200}, Case{50, 0}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.length));
    GInputStream* s = file_range_stream_new(open_file(), c.first, c.length);
    EXPECT_EQ(drain(s), content_.substr(c.first, c.length));
    g_object_unref(s);
  }
}

TEST_F(FileRangeStreamTest, EndsWhereTheFileEndsWhenItWasCut) {
  GInputStream* s = file_range_stream_new(open_file(), 150, 50);
  ASSERT_EQ(::truncate(path_.c_str(), 160), 0);
  EXPECT_EQ(drain(s), content_.substr(150, 10));
  GError* error = nullptr;
  EXPECT_TRUE(g_input_stream_close(s, nullptr, &error));
  g_object_unref(s);
}

}  // namespace
