// Range headers of asset-protocol requests against a file of a given size: exact single ranges,
// suffixes, what cannot be satisfied and what is ignored.
#include "shell/asset_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using marrowby_lib::shell::answer_range;

TEST(AssetRange, AnswersEveryFormOfHeader) {
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    int status;
    uint64_t first;
    uint64_t length;
    std::optional<std::string> content_range;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1000, 200, 0, 1000, std::nullopt},
      {"bytes=100-199", 1000, 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=0-43", 1000, 206, 0, 44, "bytes 0-43/1000"},
      {"bytes=0-0", 1000, 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=999-999", 1000, 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=500-", 1000, 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=0-", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      // The end is cut to the file.
      {"bytes=900-5000", 1000, 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=10-99999999999999999999999", 1000, 206, 10, 990, "bytes 10-999/1000"},
      // Suffixes: the last n bytes, the whole file when n is larger.
      {"bytes=-10", 1000, 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-1000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=-5000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"Bytes= 100 - 199 ", 1000, 206, 100, 100, "bytes 100-199/1000"},
      // Nothing of the file can be served.
      {"bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=1000-1200", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=99999999999999999999999-", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=0-", 0, 416, 0, 0, "bytes */0"},
      {"bytes=-5", 0, 416, 0, 0, "bytes */0"},
      // Ignored: the whole file.
      {"bytes=200-100", 1000, 200, 0, 1000, std::nullopt},
      {"bytes=0-1,5-9", 1000, 200, 0, 1000, std::nullopt},
      {"items=0-10", 1000, 200, 0, 1000, std::nullopt},
      {"bytes=abc", 1000, 200, 0, 1000, std::nullopt},
      {"bytes=1x-5", 1000, 200, 0, 1000, std::nullopt},
      {"bytes=-", 1000, 200, 0, 1000, std::nullopt},
      {"bytes=--5", 1000, 200, 0, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " of " + std::to_string(c.size));
    const auto r = answer_range(c.header, c.size);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.content_range(c.size), c.content_range);
  }
}

}  // namespace
