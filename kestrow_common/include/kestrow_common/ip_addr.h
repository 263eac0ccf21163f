// An IPv6 address (IPv4 addresses are held in their IPv4-mapped form ::ffff:a.b.c.d), as documents
// carry it and as the columnar store keeps it (the 16 octets read as one big-endian 128-bit
// number, so the order of addresses is the order of those numbers).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow_common {

struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};

  static Ipv6Addr loopback() {
    Ipv6Addr a;
    a.octets[15] = 1;
    return a;
  }
  // Textual IPv6 (or dotted IPv4, mapped); none when the text is neither.
  static std::optional<Ipv6Addr> parse(std::string_view text);

  // The usual textual form: "::1", "2001:db8::1", "::ffff:1.2.3.4".
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

}  // namespace kestrow_common
