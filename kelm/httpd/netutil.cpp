/*
 * Cuts hosts out of address text, recognises loopback names and addresses, and compares secrets.
 * The functions share no state, and text that doesn't parse gives itself back or false.
 */
#include "kelm/httpd/netutil.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "kelm/base/format.hpp"

namespace kelm::httpd {

std::string hostOf(std::string_view addr) {
  // For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1".
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    return close == std::string_view::npos ? std::string(addr) : std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

bool isLoopbackAddr(const std::string& ip) {
  in_addr a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool isLoopbackHost(std::string_view host) {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    h = h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string lower = to_lower(h);
  // "::1" can match only from the bracketed form, since the other branch cuts at the last colon.
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

bool constantEq(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads one count from both sides, so unequal lengths must leave first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelm::httpd
