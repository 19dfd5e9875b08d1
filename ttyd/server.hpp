#pragma once
// The terminal server: HTTP on one port, a pseudo-terminal per WebSocket.

#include <cstdint>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::ttyd {

struct ServerConfig {
  std::string address;  // IP address to bind
  uint16_t port = 0;    // 0: any free port
  bool writable = false;
  bool check_origin = false;
  int ping_interval = 0;  // seconds; 0 sends no pings
  bool url_args = false;
  std::vector<std::string> command;
  std::string credential;  // empty: /token answers "" and terminals take any AuthToken
  std::string title;       // window title sent to every client
};

// Listens, prints "Listening on port: N" on standard error, and serves until
// SIGTERM or SIGINT, when every terminal is hung up. Fails when it cannot listen.
Result<void> serve(const ServerConfig& config);

}  // namespace kelm::ttyd
