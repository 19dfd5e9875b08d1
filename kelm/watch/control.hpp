#pragma once
// The control-mode connection to tmux, which tells of pane output as it
// happens: its lines escape what they carry.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::watch {

// Control-mode data: \ooo octal escapes and doubled backslashes.
std::string unescape(std::string_view s);

// One control-mode client per followed session, each on a thread of its
// own. A tmux without control mode's size flag turns them all off for good.
class ControlClients {
 public:
  // Takes the lines of one client; empty when there is no one to take them
  // any more. Asked as each client starts, and held while it runs.
  using Line = std::function<void(std::string_view line)>;
  using Open = std::function<Line()>;

  // A client that keeps failing is started again no sooner than every retry.
  ControlClients(std::chrono::milliseconds retry, Open open);
  // Stops what still runs without waiting for it.
  ~ControlClients();
  ControlClients(const ControlClients&) = delete;
  ControlClients& operator=(const ControlClients&) = delete;

  // Follows just these sessions: a client for each new one or one whose
  // client ended, and the others stopped. cmd is the tmux program and the
  // arguments before the client's own; stop ends every client too.
  void follow(const std::vector<std::string>& sessions, std::stop_token stop, const std::vector<std::string>& cmd);
  // Stops every client and waits for them to end.
  void stop();

 private:
  struct State;
  std::chrono::milliseconds retry_;
  Open open_;
  std::shared_ptr<State> st_;
};

}  // namespace kelm::watch
