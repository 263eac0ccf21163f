// Byte writers of the engine.
//
// Write: a byte sink (write may accept fewer bytes than offered; write_all loops).
// TerminatingWrite: a writer whose output is complete only after terminate_ref/terminate (a file
//   writer syncs, the footer wrapper appends the footer). A writer dropped without terminating
//   leaves its output without that ending.
// BufWriter<W>: buffers writes in front of W (a writer, or a pointer to one).
// CountingWriter<W>: counts the bytes that W accepted; the count gives offsets to the format
// writers. VecWriter: a writer into an owned byte vector.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrow_common/io_error.h"

namespace kestrow_common {

class Write {
 public:
  virtual ~Write() = default;
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> flush() = 0;
  // Writes every byte; retries interrupted writes; a write of zero bytes is the WriteZero error.
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes);
};

class TerminatingWrite : public Write {
 public:
  virtual IoResult<void> terminate_ref() = 0;
};

// Ends a writer and consumes it.
template <typename W>
IoResult<void> terminate(W&& writer) {
  auto owned = std::move(writer);
  if constexpr (requires { owned->terminate_ref(); }) {
    return owned->terminate_ref();
  } else {
    return owned.terminate_ref();
  }
}

namespace detail {
template <typename W>
decltype(auto) deref(W& w) {
  if constexpr (requires { *w; } && !std::is_base_of_v<Write, std::remove_cvref_t<W>>) {
    return (*w);
  } else {
    return (w);
  }
}
template <typename W>
constexpr bool is_byte_vector = std::is_same_v<std::remove_cvref_t<W>, std::vector<uint8_t>>;

// The wrapped writer's operations; a std::vector<uint8_t> (or a pointer to one) is appended to.
template <typename W>
IoResult<size_t> write_to(W& w, std::span<const uint8_t> b) {
  auto& target = deref(w);
  if constexpr (is_byte_vector<decltype(target)>) {
    target.insert(target.end(), b.begin(), b.end());
    return b.size();
  } else {
    return target.write(b);
  }
}
template <typename W>
IoResult<void> write_all_to(W& w, std::span<const uint8_t> b) {
  auto& target = deref(w);
  if constexpr (is_byte_vector<decltype(target)>) {
    target.insert(target.end(), b.begin(), b.end());
    return {};
  } else {
    return target.write_all(b);
  }
}
template <typename W>
IoResult<void> flush_of(W& w) {
  auto& target = deref(w);
  if constexpr (is_byte_vector<decltype(target)>) {
    return {};
  } else {
    return target.flush();
  }
}
template <typename W>
IoResult<void> terminate_of(W& w) {
  auto& target = deref(w);
  if constexpr (requires { target.terminate_ref(); }) {
    return target.terminate_ref();
  } else {
    return {};
  }
}
}  // namespace detail

// A writer into an owned byte vector; never fails.
class VecWriter final : public TerminatingWrite {
 public:
  VecWriter() = default;
  explicit VecWriter(std::vector<uint8_t> initial) : bytes_(std::move(initial)) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> b) override {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override { return {}; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

template <typename W>
class BufWriter final : public TerminatingWrite {
 public:
  explicit BufWriter(W inner, size_t capacity = 8192)
      : inner_(std::move(inner)), capacity_(capacity) {
    buf_.reserve(capacity_);
  }

  IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (buf_.size() + b.size() > capacity_) {
      if (auto r = flush_buf(); !r) return std::unexpected(r.error());
    }
    if (b.size() >= capacity_) return detail::write_to(inner_, b);
    buf_.insert(buf_.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> b) override {
    if (buf_.size() + b.size() > capacity_) {
      if (auto r = flush_buf(); !r) return r;
    }
    if (b.size() >= capacity_) return detail::write_all_to(inner_, b);
    buf_.insert(buf_.end(), b.begin(), b.end());
    return {};
  }
  IoResult<void> flush() override {
    if (auto r = flush_buf(); !r) return r;
    return detail::flush_of(inner_);
  }
  IoResult<void> terminate_ref() override {
    if (auto r = flush(); !r) return r;
    return detail::terminate_of(inner_);
  }

  // The bytes buffered but not yet passed on.
  std::span<const uint8_t> buffer() const { return buf_; }
  W& get_mut() { return inner_; }
  const W& get_ref() const { return inner_; }
  // Passes the buffered bytes on and gives back the wrapped writer.
  IoResult<W> into_inner() && {
    if (auto r = flush_buf(); !r) return std::unexpected(r.error());
    return std::move(inner_);
  }
  // Gives back the wrapped writer and the bytes still buffered, without writing them.
  std::pair<W, std::vector<uint8_t>> into_parts() && {
    return {std::move(inner_), std::move(buf_)};
  }

 private:
  IoResult<void> flush_buf() {
    if (buf_.empty()) return {};
    auto r = detail::write_all_to(inner_, buf_);
    buf_.clear();
    return r;
  }

  W inner_;
  size_t capacity_;
  std::vector<uint8_t> buf_;
};

template <typename W>
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(W inner) : inner_(std::move(inner)) {}

  IoResult<size_t> write(std::span<const uint8_t> b) override {
    auto r = detail::write_to(inner_, b);
    if (r) written_ += *r;
    return r;
  }
  IoResult<void> write_all(std::span<const uint8_t> b) override {
    auto r = detail::write_all_to(inner_, b);
    if (r) written_ += b.size();
    return r;
  }
  // Vectored write: only the first non-empty buffer is written.
  IoResult<size_t> write_vectored(std::span<const std::span<const uint8_t>> bufs) {
    for (auto b : bufs) {
      if (!b.empty()) return write(b);
    }
    return write({});
  }
  IoResult<void> flush() override { return detail::flush_of(inner_); }
  IoResult<void> terminate_ref() override {
    if (auto r = flush(); !r) return r;
    return detail::terminate_of(inner_);
  }

  uint64_t written_bytes() const { return written_; }
  W& get_mut() { return inner_; }
  const W& get_ref() const { return inner_; }
  W finish() && { return std::move(inner_); }

 private:
  W inner_;
  uint64_t written_ = 0;
};

}  // namespace kestrow_common
