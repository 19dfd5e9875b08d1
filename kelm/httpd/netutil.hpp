#pragma once
// Small checks of addresses and secrets that the router, the gate and the
// route to the outside share.

#include <string>
#include <string_view>

namespace kelm::httpd {

// The host part of "host:port" or "[v6]:port"; the text itself without a port.
std::string hostOf(std::string_view addr);
// A literal loopback address (127.0.0.0/8 or ::1).
bool isLoopbackAddr(const std::string& ip);
// A Host header that names this machine by a loopback name, with or without a port.
bool isLoopbackHost(std::string_view host);
// Equality of secrets in time that does not depend on where they differ.
bool constantEq(std::string_view a, std::string_view b);

}  // namespace kelm::httpd
