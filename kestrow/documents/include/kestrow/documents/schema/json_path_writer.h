// JsonPathWriter: builds a JSON path as text, segments separated by the byte 0x01, for indexing
// JSON values and naming fast-field columns. With expand_dots on, each "." inside a pushed segment
// becomes a separator too. The buffer is reused: pop and clear keep its allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::documents::schema::json_path_writer {

inline constexpr char JSON_PATH_SEGMENT_SEP = '\x01';
inline constexpr char JSON_END_OF_PATH = '\x00';

class JsonPathWriter {
 public:
  JsonPathWriter() = default;

  void set_expand_dots(bool on) { expand_dots_ = on; }
  bool expand_dots() const { return expand_dots_; }

  void push(std::string_view segment) {
    size_t start = path_.size();
    starts_.push_back(start);
    if (!path_.empty()) path_.push_back(JSON_PATH_SEGMENT_SEP);
    size_t seg_start = path_.size();
    path_.append(segment);
    if (expand_dots_) {
      for (size_t i = seg_start; i < path_.size(); ++i) {
        if (path_[i] == '.') path_[i] = JSON_PATH_SEGMENT_SEP;
      }
    }
  }
  // Removes the last pushed segment with its separator; nothing happens with none pushed.
  void pop() {
    if (starts_.empty()) return;
    path_.resize(starts_.back());
    starts_.pop_back();
  }
  void clear() {
    path_.clear();
    starts_.clear();
    expand_dots_ = false;
  }

  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> starts_;
  bool expand_dots_ = false;
};

}  // namespace kestrow::documents::schema::json_path_writer

namespace kestrow::documents::schema {
using json_path_writer::JsonPathWriter;
}  // namespace kestrow::documents::schema
