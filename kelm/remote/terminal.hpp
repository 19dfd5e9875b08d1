#pragma once
// Another machine's terminal stream: its agent's /ws (ttyd's protocol,
// subprotocol "tty"), over TLS for https agents. Messages arrive on a thread
// of the connection's own and wait in an inbox.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::remote {

struct TerminalMessage {
  bool binary = false;
  std::string data;
};

class TerminalConn {
 public:
  struct Impl;
  explicit TerminalConn(std::unique_ptr<Impl> impl);
  ~TerminalConn();
  TerminalConn(const TerminalConn&) = delete;
  TerminalConn& operator=(const TerminalConn&) = delete;
  Result<> send(std::string_view data, bool binary = true);
  // The next message; an error once the connection has ended or none came in time.
  Result<TerminalMessage> read(std::chrono::milliseconds timeout);
  // The close code the other side sent, once it has.
  std::optional<int> closedWith() const;
  void close(int code = 1000);

 private:
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string subprotocol;
  std::chrono::milliseconds timeout{15000};
};
// The handshake's refusal status, when the other side answered one.
struct DialError {
  Error error;
  int status = 0;
};
std::expected<std::unique_ptr<TerminalConn>, DialError> dialTerminal(const DialOptions& o);

// One binary message: "1" and {"columns":c,"rows":r}.
Result<> Resize(TerminalConn& conn, int columns, int rows);

}  // namespace kelm::remote
