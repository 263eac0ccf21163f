// The common footer that ends every segment file written through the managed directory:
//   body | footer JSON {"version":{...},"crc":C} | u32 LE JSON length | u32 LE magic 1337
// The CRC-32 (zlib's) covers the body only. FooterProxy hashes what is written and appends the
// footer when terminated.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrow/files/version.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/writer.h"

namespace kestrow::files::directory {

inline constexpr uint32_t FOOTER_MAGIC_NUMBER = 1337;
inline constexpr uint32_t FOOTER_MAX_LEN = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // A footer of this engine's version.
  static Footer with_crc(uint32_t crc) { return Footer{kestrow::version(), crc}; }

  // Compact JSON with keys in fixed order.
  std::string to_json() const;
  // Reads a footer from JSON (object with any key order and unknown keys skipped, or an array of
  // the values); fails with the JSON reader's message.
  static std::expected<Footer, std::string> from_json(std::string_view text,
                                                      bool* ended_early = nullptr);

  // The footer bytes to append after a body.
  std::vector<uint8_t> serialize() const;

  // Splits a file into its footer and body. Cut or damaged files give I/O errors, never a crash.
  static kestrow_common::IoResult<std::pair<Footer, kestrow_common::FileSlice>> extract_footer(
      const kestrow_common::FileSlice& file);

  // Whether this build reads the footer's index format (4 to 6).
  bool is_compatible() const;
};

// CRC-32 (IEEE, as zlib) of a byte string, continuing from `crc`.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

class FooterProxy final : public kestrow_common::TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<kestrow_common::TerminatingWrite> writer)
      : crc_(0), writer_(std::move(writer)) {}

  kestrow_common::IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  kestrow_common::IoResult<void> flush() override;
  // Writes the footer (not hashed) and terminates the wrapped writer. Writing or terminating again
  // is an assertion failure.
  kestrow_common::IoResult<void> terminate_ref() override;

 private:
  std::optional<uint32_t> crc_;
  std::unique_ptr<kestrow_common::TerminatingWrite> writer_;
};

}  // namespace kestrow::files::directory
