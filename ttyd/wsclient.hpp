#pragma once
// A small blocking WebSocket client (and a one-shot HTTP GET) for tests and
// tools: every call has a deadline, messages arrive on a background thread and
// wait in an inbox. Plain ws:// and http:// only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::ttyd {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsDialOptions {
  std::string url;                        // ws://host:port/path?query
  std::vector<std::string> subprotocols;  // offered in this order
  Headers headers;                        // extra handshake headers, such as Origin
  std::chrono::milliseconds timeout{5000};
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct WsClose {
  int code = 0;  // 1005 when the close frame carried none
  std::string reason;
};

class WsClient {
 public:
  // Connects and completes the handshake. A server that refuses the upgrade
  // gives an error naming its status, as in "handshake refused with status 403".
  static Result<std::unique_ptr<WsClient>> dial(const WsDialOptions& options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The subprotocol the server chose; empty when none.
  const std::string& subprotocol() const;
  Result<void> send(std::string_view data, bool binary = true);
  // The next message; an error when none comes within the timeout or the
  // connection has ended (closed() then tells how, for a close frame).
  Result<WsMessage> read(std::chrono::milliseconds timeout);
  // Waits for the connection to end; messages not read yet stay readable.
  // The close frame's code and reason, or an error when none came in time or
  // the connection broke without one.
  Result<WsClose> wait_closed(std::chrono::milliseconds timeout);
  std::optional<WsClose> closed() const;
  // Sends a close frame and waits for the server's answer.
  Result<WsClose> close(int code = 1000, std::string_view reason = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Pings received so far (each already answered).
  int pings() const;

 private:
  struct Impl;
  WsClient();
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One GET with its own connection; fails on transport errors only.
Result<HttpReply> http_get(const std::string& url, const Headers& headers = {},
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace kelm::ttyd
