#pragma once
// The agent's command line, and the small helpers that pick its ports and find
// its parts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelm::agent {

struct Options {
  std::string mux = "auto";
  std::string command;
  std::string session = "default";
  int port = 7681;
  int ttydPort = 0;
  std::string bind = "127.0.0.1";
  bool tunnel = false;
  std::string token;
  std::string accessTeam;
  std::string accessAud;
  int adoptPID = 0;
  std::string tunnelURL;
  bool takeover = false;
  uint64_t tunnelJob = 0;
};

// Never fails; prints the help and exits 0 on -h/--help.
Options parseArgs(const std::vector<std::string>& args);
const char* helpText();

// A free loopback port, or fallback when the system will not say.
int freePort(int fallback);
// A free loopback port for ttyd that is not the agent's own: the agent binds its
// port only after ttyd is up, so the system may offer that port again.
int ttydPortBeside(int agentPort, const std::function<int(int)>& pick = freePort);
// A loopback port kept from everyone but the server it is for: bound with
// SO_REUSEADDR and never listening, the system offers it to no other bind
// and to no outgoing connection, while a server that binds with
// SO_REUSEADDR itself (ttyd does) still takes it. A port picked by binding,
// reading and closing is free for anyone until the server binds it, and a
// busy machine takes it in between. Let go once the server listens.
class PortHold {
 public:
  PortHold() = default;
  // A port the system chose, or an empty hold (port 0) when it would not.
  static PortHold Any();
  PortHold(PortHold&& o) noexcept;
  PortHold& operator=(PortHold&& o) noexcept;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() { release(); }
  int port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};
// A held port for ttyd that is not the agent's own; empty when none could be held.
PortHold holdPortBeside(int agentPort);
// The ttyd program and whether it came from VARLITH_TTYD_BIN; exits 1 without one.
std::pair<std::string, bool> resolveTtyd();
std::string distDir();
// True once 127.0.0.1:port accepts a connection within the wait. With alive,
// the answer must also come while alive() holds: another program that took
// the port does not count as our ttyd listening.
bool ttydListening(int port, std::chrono::milliseconds wait, const std::function<bool()>& alive = {});
// "host:port", bracketing an IPv6 host.
std::string listenAddress(const std::string& bind, int port);

}  // namespace kelm::agent
