#pragma once
// The terminal WebSocket on /ws: each client terminal is proxied to a ttyd
// WebSocket whose command attaches to the client's own view of the session.
// Messages pass both ways unchanged; the proxy adds the command line, ttyd's
// Origin, pings, bounded writes and close codes that say why a terminal
// ended. Beside it: the registry of live terminals and the diagnostic
// WebSocket on /api/diag/ws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::httpd {
class Lane;
}

namespace kelm::mux {
class Multiplexer;
}

namespace kelm::terminal {

using httpd::Request;
using httpd::ResponseWriter;
using httpd::Routes;
using httpd::Table;

// The live terminals, for /api/clients.
class LiveClients {
 public:
  virtual ~LiveClients() = default;
  // Every live terminal, oldest first.
  virtual Json Clients() const = 0;
  // Closes the terminal; false when no such terminal lives.
  virtual bool Drop(const std::string& id) = 0;
};

// One live terminal as GET /api/clients lists it.
struct ConnectedClient {
  std::string id;
  std::string session;
  std::string client;
  int64_t since = 0;  // Unix milliseconds
  std::string address;
  std::string device;
  std::string userAgent;
  std::string deviceId;
  Json to_json() const;
};

// Close codes sent to terminal clients.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseUnavailable = 1011;  // "session unavailable"
inline constexpr int kCloseRestarting = 1012;   // "restarting"
inline constexpr int kCloseNotReady = 1013;     // "terminal not ready", "terminal not responding"
inline constexpr int kCloseDisconnected = 4001;
inline constexpr int kCloseUnresponsive = 4002;
inline constexpr int kCloseSignedOut = 4003;
inline constexpr int kCloseNoPty = 4004;

struct TerminalSettings {
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds pingTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};  // one message write, either leg
  std::chrono::milliseconds closeGrace{3000};
  std::chrono::milliseconds dialTimeout{10000};   // ttyd's WebSocket accepted
  // Whether a new pseudo-terminal can be opened now (the multiplexer layer's
  // PtyFree); replaceable for tests.
  std::function<Result<>()> ptyFree;
};

// Where the terminals attach, and the router's own rules they follow.
struct TerminalOptions {
  int TtydPort = 0;
  std::shared_ptr<mux::Multiplexer> Mux;
  // The session a client's name asks for, and whether it may be used.
  std::function<std::pair<std::string, bool>(const std::string& name)> Session;
  // The caller's address.
  std::function<std::string(const Request& r)> ClientIP;
};

// The close frame's code and reason a terminal's socket ends with.
struct CloseCode {
  int code = 0;
  std::string reason;
  bool operator==(const CloseCode&) const = default;
};

class Terminals final : public Routes, public LiveClients {
 public:
  explicit Terminals(TerminalOptions o, TerminalSettings s = {});
  ~Terminals() override;

  // "/ws" and "/api/diag/ws"; false for every other path.
  // Both are answered on the server's loop: nothing before their hand-over waits.
  void routes(Table& t) override;

  Json Clients() const override;
  std::vector<ConnectedClient> List() const;
  // Takes the terminal out of the registry at once and closes it with 4001
  // "disconnected" in a task of its own.
  bool Drop(const std::string& id) override;
  // Live terminals on the session.
  std::size_t Count(const std::string& session) const;
  // The distinct device ids of the live terminals on the session, sorted.
  std::vector<std::string> AttachedDevices(const std::string& session) const;
  // Marks the proxy as leaving and closes every terminal with the code and
  // reason; returns when all are closed or after 1 s. Never call it on the
  // server's loop thread.
  void closeAll(int code, const std::string& reason);
  // 1012 "restarting" while leaving, else 1000 with no reason.
  CloseCode ending() const;
  // No new pseudo-terminal can be opened now (logged when so).
  bool noPty() const;
  bool leaving() const;

  struct State;

 private:
  void socket(ResponseWriter& w, Request& r);
  void diagSocket(ResponseWriter& w, Request& r);
  std::shared_ptr<State> st_;
  // Makes the sessions of terminals being opened; last, so it goes first.
  std::unique_ptr<httpd::Lane> lane_;
};

// 8 lower-case hexadecimal digits from 4 cryptographically random bytes.
std::string shortID();
// Keeps A-Z a-z 0-9 and -_.!~*'(); every other byte becomes %XX.
std::string encodeURIComponent(std::string_view s);

namespace internal {
// The first refusal of a /ws query, as its 400 text; empty when it passes.
// The session parameter is the router's check and is not looked at here.
std::string queryRefusal(const httpd::Query& q);
// The ttyd address for the attach arguments: ws://127.0.0.1:<port>/ws?arg=...
std::string ttydAddress(int port, const std::vector<std::string>& args);
}  // namespace internal

}  // namespace kelm::terminal
