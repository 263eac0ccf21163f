/*
 * Mixes time, process id and a counter into one 64-bit number, spreads it and a scrambled copy
 * over 16 bytes, and prints those as dashed hex. generate_uuid_v4 gathers the live inputs;
 * uuid_v4_from depends on its arguments alone, so equal inputs give equal text.
 */
#include "session/uuid.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>

namespace marrowby_lib::session {
namespace {

std::atomic<uint64_t> COUNTER{0};

}  // namespace

std::string uuid_v4_from(uint64_t n, uint64_t pid, uint64_t c) {
  const uint64_t a = n * 6364136223846793005ull + pid + c;
  std::array<uint8_t, 16> b{};
  for (int k = 0; k < 6; ++k) b[k] = static_cast<uint8_t>(a >> (56 - 8 * k));
  b[6] = static_cast<uint8_t>(0x40 | ((a >> 8) & 0x0F));
  b[7] = static_cast<uint8_t>(a);
  const uint64_t m = std::rotr(a * 0x9E3779B97F4A7C15ull, 33);
  // Six bits of m stay and the top two are forced to 10, the variant mark, so this byte prints as
  // 80 to bf.
  b[8] = static_cast<uint8_t>(0x80 | ((m >> 56) & 0x3F));
  for (int k = 0; k < 7; ++k) b[9 + k] = static_cast<uint8_t>(m >> (48 - 8 * k));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    out += kHex[b[k] >> 4];
    out += kHex[b[k] & 0x0F];
    if (k == 3 || k == 5 || k == 7 || k == 9) out += '-';
  }
  return out;
}

std::string generate_uuid_v4(const marrowby_lib::common::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const uint64_t n = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  const uint64_t c = COUNTER.fetch_add(1);
  return uuid_v4_from(n, static_cast<uint64_t>(::getpid()), c);
}

}  // namespace marrowby_lib::session
