// Builder: compiles keys given in strictly ascending byte order, with their outputs, into the
// transducer format, writing every node to the sink as soon as it can no longer change.
//
// Memory is bounded by the longest key (the stack of unfinished nodes) plus the fixed node cache.
// Builder<W> owns its sink W: a std::vector<uint8_t>, or any writer with write_all(span) and
// flush() returning kestrow_common::IoResult<void> (also through a pointer). After an Io error the
// builder must not be used again. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrow_fst/raw/counting_writer.h"
#include "kestrow_fst/raw/error.h"
#include "kestrow_fst/raw/node.h"
#include "kestrow_fst/raw/registry.h"

namespace kestrow_fst::raw::build {

struct LastTransition {
  uint8_t input;
  Output output;
};

struct BuilderNodeUnfinished {
  BuilderNode node;
  std::optional<LastTransition> last;

  // Completes `last` with its target and appends it to the transitions.
  void last_compiled(CompiledAddr addr);
  // Adds prefix to every output below this node (final output, transitions, last).
  void add_output_prefix(Output prefix);
};

// The path of the last key: entry 0 is the root, entry i the node after i bytes. Popped entries
// keep their storage for reuse.
class UnfinishedNodes {
 public:
  UnfinishedNodes();

  size_t len() const { return len_; }
  // (length of the common prefix with the current path, output left for the suffix)
  std::pair<size_t, Output> find_common_prefix_and_set_output(std::span<const uint8_t> key,
                                                              Output out);
  void add_suffix(std::span<const uint8_t> bytes, Output out);
  void set_root_output(Output out);
  // Pops the final, transition-less top entry.
  BuilderNode& pop_empty();
  // Pops the top entry with its last transition completed to addr.
  BuilderNode& pop_freeze(CompiledAddr addr);
  void top_last_freeze(CompiledAddr addr);
  BuilderNode& pop_root();

 private:
  BuilderNodeUnfinished& push_empty(bool is_final);

  std::vector<BuilderNodeUnfinished> stack_;
  size_t len_ = 0;
};

// Everything of the builder but the sink's type.
class BuilderCore {
 public:
  BuilderCore(void* sink, counting_writer::CountingWriter::WriteFn write);
  BuilderCore(const BuilderCore&) = delete;
  BuilderCore& operator=(const BuilderCore&) = delete;

  Result<void> write_header(uint64_t ty);
  Result<void> insert(std::span<const uint8_t> key, Output value);
  // Writes the pending nodes and the footer (the caller flushes the sink).
  Result<void> finish();

  uint64_t len() const { return len_; }
  uint64_t bytes_written() const { return wtr_.count(); }

 private:
  Result<void> compile_from(size_t istate);
  Result<CompiledAddr> compile(const BuilderNode& node);
  void encode_one_trans(const BuilderNode& node, CompiledAddr start);
  void encode_any_trans(const BuilderNode& node, CompiledAddr start);

  counting_writer::CountingWriter wtr_;
  UnfinishedNodes unfinished_;
  registry::Registry registry_;
  std::vector<uint8_t> last_key_;
  bool has_last_key_ = false;
  CompiledAddr last_addr_ = UNSET_ADDR;
  uint64_t len_ = 0;
  std::vector<uint8_t> scratch_;  // bytes of the node being written
};

namespace detail {

template <typename W>
decltype(auto) deref(W& w) {
  if constexpr (std::is_pointer_v<W> || requires { w.operator->(); }) {
    return (*w);
  } else {
    return (w);
  }
}

template <typename W>
kestrow_common::IoResult<void> write_thunk(void* ctx, std::span<const uint8_t> bytes) {
  auto& w = *static_cast<W*>(ctx);
  if constexpr (std::is_same_v<W, std::vector<uint8_t>>) {
    w.insert(w.end(), bytes.begin(), bytes.end());
    return {};
  } else {
    return deref(w).write_all(bytes);
  }
}

}  // namespace detail

template <typename W>
class Builder {
 public:
  // Wraps the sink and writes the header (version 2, then the type; every caller passes 0).
  static Result<Builder> new_type(W sink, uint64_t ty) {
    Builder b(std::move(sink));
    if (auto r = b.core_->write_header(ty); !r) return std::unexpected(std::move(r.error()));
    return b;
  }

  // Adds a key; keys must arrive in strictly ascending order (KeyRepeated, KeyOutOfOrder before any
  // change), Io when writing a node fails.
  Result<void> insert(std::span<const uint8_t> key, Output value) {
    return core_->insert(key, value);
  }
  Result<void> insert(std::string_view key, Output value) {
    return insert(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value);
  }

  // Writes what is pending and the footer, flushes the sink and gives it back.
  Result<W> into_inner() && {
    if (auto r = core_->finish(); !r) return std::unexpected(std::move(r.error()));
    if constexpr (!std::is_same_v<W, std::vector<uint8_t>>) {
      if (auto r = detail::deref(*sink_).flush(); !r)
        return std::unexpected(Error(std::move(r.error())));
    }
    return std::move(*sink_);
  }

  uint64_t len() const { return core_->len(); }
  uint64_t bytes_written() const { return core_->bytes_written(); }
  W& get_ref() { return *sink_; }

 private:
  explicit Builder(W sink)
      : sink_(std::make_unique<W>(std::move(sink))),
        core_(std::make_unique<BuilderCore>(sink_.get(), &detail::write_thunk<W>)) {}

  // Both on the heap so that moving the builder keeps the sink's address for the core.
  std::unique_ptr<W> sink_;
  std::unique_ptr<BuilderCore> core_;
};

}  // namespace kestrow_fst::raw::build
