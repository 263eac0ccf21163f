#include "common/run_token.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace marrowby_lib::common {
namespace {

uint64_t draw() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without the system's random source, the clock and the process still set this run apart.
  if (got < sizeof value)
    value ^= (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              static_cast<uint64_t>(::getpid())) *
             0x9E3779B97F4A7C15ull;
  return value;
}

// The token and the process it was drawn in: a process made by fork() is a run of its own and
// draws its own token at its first use.
std::atomic<pid_t> g_drawn_in{0};
char g_token[17];

}  // namespace

std::string_view run_token() {
  const pid_t self = ::getpid();
  if (g_drawn_in.load(std::memory_order_acquire) != self) {
    static std::mutex drawing;
    const std::lock_guard lock(drawing);
    if (g_drawn_in.load(std::memory_order_relaxed) != self) {
      fmt::format_to_n(g_token, sizeof g_token, "{:016x}", draw());
      g_token[16] = '\0';
      g_drawn_in.store(self, std::memory_order_release);
    }
  }
  return {g_token, 16};
}

bool is_run_token(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace marrowby_lib::common
