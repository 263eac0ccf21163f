/*
 * Writes blocks of documents to a doc store file, records a checkpoint for each, and ends the file
 * with the skip index and footer. BlockCompressor runs this work either inline or on a dedicated
 * thread fed through a bounded channel. In threaded mode a successful call means only that the
 * message was queued; an error stops the thread, which closes the channel, and surfaces at a later
 * send or at close. The thread's outcome sits in Shared, and the writer reads it after joining.
 */
#include "kestrow/formats/store/store_compressor.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "kestrow/files/executor.h"
#include "kestrow/formats/store/footer.h"
#include "kestrow_common/assert.h"

namespace kestrow::formats::store {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

IoResult<void> BlockCompressorImpl::compress_block_and_write(std::span<const uint8_t> raw_block,
                                                             uint32_t num_docs) {
  KESTROW_ASSERT(num_docs > 0, "assertion failed: num_docs_in_block > 0");
  std::span<const uint8_t> stored = raw_block;
  if (compressor_ != Compressor::None) {
    if (auto r = compressors::compress(compressor_, raw_block, intermediary_buffer_); !r) return r;
    stored = intermediary_buffer_;
  }
  // Offsets are taken around the write, so the checkpoint covers the stored size, not the raw
  // size. It is added only once the write has succeeded.
  const uint64_t start = output_.written_bytes();
  if (auto r = output_.write_all(stored); !r) return r;
  const uint64_t end = output_.written_bytes();
  // Checked by subtraction, as the sum below would wrap.
  KESTROW_ASSERT(num_docs <= std::numeric_limits<uint32_t>::max() - first_doc_in_block_,
                 "more than 2^32 documents in one store");
  const uint32_t last = first_doc_in_block_ + num_docs;
  offset_index_builder_.insert(index::Checkpoint{{first_doc_in_block_, last}, {start, end}});
  first_doc_in_block_ = last;
  return {};
}

// Appends another store's data as it stands, without decompressing it, and shifts its checkpoints.
// The footer names a single decompressor for the whole file, so the other store must use the same
// compressor as this one.
IoResult<void> BlockCompressorImpl::stack(const StoreReader& reader) {
  auto corrupt = [](std::string what) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData, fmt::format("cannot stack a corrupt doc store: {}", what)));
  };
  auto data = reader.data().read_bytes();
  if (!data) return std::unexpected(data.error());
  // Check the other store's checkpoints before writing anything: they must chain from document 0
  // and byte 0 over exactly its data, or the shifted ones would not follow ours.
  std::vector<index::Checkpoint> checkpoints;
  index::Checkpoint prev{};
  index::LayerCursor cursor = reader.block_checkpoints();
  while (auto c = cursor.next()) {
    // Ranges without documents are refused too, matching the num_docs > 0 rule for blocks written
    // here.
    if (!c->follows(prev) || c->doc_range.end <= c->doc_range.start ||
        c->byte_range.end > data->len()) {
      return corrupt(
          fmt::format("checkpoint {} does not follow {}", c->debug_string(), prev.debug_string()));
    }
    checkpoints.push_back(*c);
    prev = *c;
  }
  // The cursor ends without an error on a block it cannot decode; the checkpoints lost that way
  // show up here as uncovered data.
  if (prev.byte_range.end != data->len()) {
    return corrupt(
        fmt::format("its checkpoints cover {} of its {} bytes", prev.byte_range.end, data->len()));
  }
  if (prev.doc_range.end > std::numeric_limits<uint32_t>::max() - first_doc_in_block_) {
    return corrupt("the stacked store would pass 2^32 documents");
  }
  const uint64_t start = output_.written_bytes();
  if (auto r = output_.write_all(data->as_slice()); !r) return r;
  for (index::Checkpoint c : checkpoints) {
    // With 100 docs and 5000 bytes already written, docs [0..10) at bytes [0..400) become docs
    // [100..110) at bytes [5000..5400).
    c.doc_range.start += first_doc_in_block_;
    c.doc_range.end += first_doc_in_block_;
    c.byte_range.start += start;
    c.byte_range.end += start;
    offset_index_builder_.insert(c);
  }
  first_doc_in_block_ += prev.doc_range.end;
  return {};
}

IoResult<void> BlockCompressorImpl::close() && {
  // Built before the index is written, because its offset must be the place where the data ends
  // and the index starts.
  DocStoreFooter footer{output_.written_bytes(), compressors::decompressor_of(compressor_)};
  if (auto r = std::move(offset_index_builder_).serialize_into(output_); !r) return r;
  auto footer_bytes = footer.serialize();
  if (auto r = output_.write_all(footer_bytes); !r) return r;
  if (auto r = output_.flush(); !r) return r;
  return output_.terminate_ref();
}

// What the compressor thread leaves behind for the writer.
struct DedicatedThreadBlockCompressorImpl::Shared {
  // Plain fields without a lock: the thread writes them and the writer looks at them only after
  // join.
  std::optional<IoResult<void>> result;
  bool panicked = false;
  // Set when the writer is dropped without close: the thread stops without finishing the file.
  std::atomic<bool> abandoned{false};
};

namespace {

IoError other(const char* text) { return IoError::make(IoErrorKind::Other, text); }

// Handles messages until the channel closes, then finishes the file. Exceptions are caught here
// because one leaving a thread's function would terminate the process.
void run_compressor_thread(
    BlockCompressorImpl impl, Receiver<BlockCompressorMessage> receiver,
    const std::shared_ptr<DedicatedThreadBlockCompressorImpl::Shared>& shared) {
  set_current_thread_name("docstore-compressor-thread");
  try {
    // The receiver lives in this scope: leaving it on an error closes the channel, so that the
    // writer's next send fails and collects the error.
    Receiver<BlockCompressorMessage> rx = std::move(receiver);
    while (std::optional<BlockCompressorMessage> message = rx.recv()) {
      if (shared->abandoned.load(std::memory_order_relaxed)) return;
      IoResult<void> r = std::visit(
          [&](auto& m) -> IoResult<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, CompressBlockAndWrite>) {
              return impl.compress_block_and_write(m.block, m.num_docs);
            } else {
              return impl.stack(m.reader);
            }
          },
          *message);
      if (!r) {
        // Returning without close leaves the file without index and footer.
        shared->result = std::move(r);
        return;
      }
    }
    // Dropping the writer closes the channel as well, which ends the loop just as a regular close
    // does; the flag tells the two apart.
    if (shared->abandoned.load(std::memory_order_relaxed)) return;
    shared->result = std::move(impl).close();
  } catch (...) {
    shared->panicked = true;
  }
}

}  // namespace

IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
DedicatedThreadBlockCompressorImpl::start(BlockCompressorImpl impl) {
  auto [sender, receiver] = make_bounded_channel<BlockCompressorMessage>(kChannelCapacity);
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> self(
      new DedicatedThreadBlockCompressorImpl());
  self->shared_ = std::make_shared<Shared>();
  self->sender_ = std::move(sender);
  try {
    self->thread_ =
        std::thread(run_compressor_thread, std::move(impl), std::move(receiver), self->shared_);
  } catch (const std::system_error& e) {
    // No thread was started, so the destructor of `self` finds nothing to join and returns at
    // once.
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return self;
}

DedicatedThreadBlockCompressorImpl::~DedicatedThreadBlockCompressorImpl() {
  if (joined_ || !thread_.joinable()) return;
  // Raised before the channel closes; the other way round the thread could see the end of input
  // first and finish a file that was given up.
  shared_->abandoned.store(true, std::memory_order_relaxed);
  sender_.close();
  thread_.join();
}

// Works once: the join makes the thread's result visible, and later calls get the "already joined"
// error.
IoResult<void> DedicatedThreadBlockCompressorImpl::harvest_thread_result() {
  if (joined_ || !thread_.joinable()) return std::unexpected(other("Thread already joined."));
  thread_.join();
  joined_ = true;
  if (shared_->panicked) return std::unexpected(other("Compressing thread panicked."));
  if (!shared_->result) return {};
  return std::move(*shared_->result);
}

// A failed send means the thread has stopped, so its own error is returned in place of a channel
// error. The message is lost.
IoResult<void> DedicatedThreadBlockCompressorImpl::send(BlockCompressorMessage message) {
  if (sender_.is_open() && sender_.send(std::move(message))) return {};
  sender_.close();
  IoResult<void> r = harvest_thread_result();
  if (!r) return r;
  return std::unexpected(other("Unidentified error."));
}

// Closing the channel ends the receive loop, after which the thread writes index and footer; the
// join waits for that.
IoResult<void> DedicatedThreadBlockCompressorImpl::close() {
  sender_.close();
  return harvest_thread_result();
}

IoResult<BlockCompressor> BlockCompressor::create(Compressor compressor,
                                                  files::directory::WritePtr output,
                                                  bool dedicated_thread) {
  BlockCompressorImpl impl(compressor, std::move(output));
  if (!dedicated_thread)
    return BlockCompressor(std::make_unique<BlockCompressorImpl>(std::move(impl)));
  auto started = DedicatedThreadBlockCompressorImpl::start(std::move(impl));
  if (!started) return std::unexpected(started.error());
  return BlockCompressor(std::move(*started));
}

IoResult<void> BlockCompressor::compress_block_and_write(std::span<const uint8_t> raw_block,
                                                         uint32_t num_docs) {
  if (auto* inline_impl = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&impl_)) {
    return (*inline_impl)->compress_block_and_write(raw_block, num_docs);
  }
  // The block is copied because the thread reads it after this call returns, when the caller may
  // have reused its buffer.
  return std::get<1>(impl_)->send(
      CompressBlockAndWrite{{raw_block.begin(), raw_block.end()}, num_docs});
}

IoResult<void> BlockCompressor::stack(const StoreReader& reader) {
  if (auto* inline_impl = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&impl_)) {
    return (*inline_impl)->stack(reader);
  }
  return std::get<1>(impl_)->send(StackStore{reader});
}

IoResult<void> BlockCompressor::close() {
  if (auto* inline_impl = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&impl_)) {
    KESTROW_ASSERT(*inline_impl != nullptr, "doc store compressor closed twice");
    // Moving the pointer out leaves null behind, which is what the assertion detects on a second
    // close.
    auto impl = std::move(*inline_impl);
    return std::move(*impl).close();
  }
  return std::get<1>(impl_)->close();
}

}  // namespace kestrow::formats::store
