// The compressing end of the document store: compresses raw blocks, writes them, keeps the skip
// index and finishes the file. Runs inline (BlockCompressorImpl) or on the dedicated thread
// "docstore-compressor-thread" fed through a bounded channel of 3 messages
// (DedicatedThreadBlockCompressorImpl); BlockCompressor is either.
//
// The thread stops at its first error, which the next send or the close reports. Destroying a
// dedicated compressor that was not closed stops the thread without finishing the file (the file
// then lacks its skip index and footer) and joins it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "kestrow/files/channel.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/formats/store/compressors.h"
#include "kestrow/formats/store/index/skip_index_builder.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow_common/writer.h"

namespace kestrow::formats::store {

using StoreOutput = kestrow_common::CountingWriter<files::directory::WritePtr>;

class BlockCompressorImpl {
 public:
  BlockCompressorImpl(Compressor compressor, files::directory::WritePtr output)
      : compressor_(compressor), output_(std::move(output)) {}

  // Compresses and writes one raw block of `num_docs` (> 0, asserted) documents and records its
  // checkpoint.
  kestrow_common::IoResult<void> compress_block_and_write(std::span<const uint8_t> raw_block,
                                                          uint32_t num_docs);
  // Appends another store's stored blocks unchanged, with their checkpoints shifted behind ours.
  // A store whose checkpoints do not chain from document 0 and byte 0 to the end of its data is
  // refused as corrupt.
  kestrow_common::IoResult<void> stack(const StoreReader& reader);
  // Writes the skip index and the footer, flushes and terminates the output.
  kestrow_common::IoResult<void> close() &&;

 private:
  Compressor compressor_;
  uint32_t first_doc_in_block_ = 0;
  index::SkipIndexBuilder offset_index_builder_;
  std::vector<uint8_t> intermediary_buffer_;
  StoreOutput output_;
};

struct CompressBlockAndWrite {
  std::vector<uint8_t> block;
  uint32_t num_docs;
};
struct StackStore {
  StoreReader reader;
};
using BlockCompressorMessage = std::variant<CompressBlockAndWrite, StackStore>;

class DedicatedThreadBlockCompressorImpl {
 public:
  static constexpr size_t kChannelCapacity = 3;

  // Starts the thread; a thread that cannot be started is an I/O error.
  static kestrow_common::IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> start(
      BlockCompressorImpl impl);
  ~DedicatedThreadBlockCompressorImpl();

  // Queues a message, waiting while 3 are queued. When the thread has stopped: joins it and returns
  // its error ("Unidentified error." when it had none, "Thread already joined." when joined
  // before).
  kestrow_common::IoResult<void> send(BlockCompressorMessage message);
  // Closes the channel; the thread finishes the file. Returns the thread's result.
  kestrow_common::IoResult<void> close();

  struct Shared;

 private:
  DedicatedThreadBlockCompressorImpl() = default;
  // Joins the thread: its result, "Compressing thread panicked." or "Thread already joined.".
  kestrow_common::IoResult<void> harvest_thread_result();

  std::thread thread_;
  bool joined_ = false;
  Sender<BlockCompressorMessage> sender_;
  std::shared_ptr<Shared> shared_;
};

class BlockCompressor {
 public:
  static kestrow_common::IoResult<BlockCompressor> create(Compressor compressor,
                                                          files::directory::WritePtr output,
                                                          bool dedicated_thread);

  kestrow_common::IoResult<void> compress_block_and_write(std::span<const uint8_t> raw_block,
                                                          uint32_t num_docs);
  kestrow_common::IoResult<void> stack(const StoreReader& reader);
  kestrow_common::IoResult<void> close();

 private:
  explicit BlockCompressor(std::variant<std::unique_ptr<BlockCompressorImpl>,
                                        std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
                               impl)
      : impl_(std::move(impl)) {}
  std::variant<std::unique_ptr<BlockCompressorImpl>,
               std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
      impl_;
};

}  // namespace kestrow::formats::store
