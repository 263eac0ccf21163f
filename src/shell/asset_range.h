#pragma once
// The part of a file that an asset-protocol request asks for, from its Range header and the file's
// size. One byte range ("bytes=a-b", "bytes=a-", "bytes=-n") that the file can satisfy is served
// exactly, as 206 with its Content-Range; one it cannot satisfy (starting at or past the end, an
// empty suffix, any range of an empty file) is 416 with "bytes */size". Everything else (no header,
// another unit, several ranges, a spec that does not parse) is ignored, as HTTP lets a server do,
// and the whole file is served with 200.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::shell {

struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  uint64_t first = 0;   // first byte served
  uint64_t length = 0;  // bytes served (0 for unsatisfiable)

  int status() const;  // 200, 206 or 416
  // "bytes first-last/size" (206), "bytes */size" (416), none for 200.
  std::optional<std::string> content_range(uint64_t size) const;
};

RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size);

}  // namespace marrowby_lib::shell
