/*
 * Converts between address text and sixteen octets, storing dotted IPv4 input in its IPv4-mapped
 * IPv6 form.
 */
#include "kestrow_common/ip_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace kestrow_common {

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view text) {
  std::string s(text);
  Ipv6Addr a;
  if (inet_pton(AF_INET6, s.c_str(), a.octets.data()) == 1) return a;
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a.octets = {};
    a.octets[10] = 0xFF;
    a.octets[11] = 0xFF;
    std::memcpy(a.octets.data() + 12, v4, 4);
    return a;
  }
  return std::nullopt;
}

std::string Ipv6Addr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, octets.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

}  // namespace kestrow_common
