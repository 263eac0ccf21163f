#include "index/text_match.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace marrowby_lib::index {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map for the process, made once and then only read (case mapping takes it as const, so
// searches on several threads may share it).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    return U_FAILURE(err) ? nullptr : std::move(m);
  }();
  return map.get();
}

}  // namespace

std::string to_lower(std::string_view text) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.empty()) return std::string(text);
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

bool TextMatcher::matches(std::string_view text) const {
  return to_lower(text).find(needle_) != std::string::npos;
}

}  // namespace marrowby_lib::index
