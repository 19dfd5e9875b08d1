// The shipped dial check and address map of the guarded fetch, weak so that a
// test program may link its own (fetch.hpp). Kept apart from fetch.cpp so the
// compiler never folds them into their callers.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "kelm/docs/fetch.hpp"

namespace kelm::docs::seam {

__attribute__((weak)) bool dialAllowed(const sockaddr* addr, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in)))
    return ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text) &&
           publicIP(text);
  if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6)))
    return ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text) &&
           publicIP(text);
  return false;
}

__attribute__((weak)) std::vector<std::string> connectTo() { return {}; }

}  // namespace kelm::docs::seam
