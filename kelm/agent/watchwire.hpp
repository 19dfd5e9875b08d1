#pragma once
// The watch engine as the background agent builds it: its multiplexer runner,
// its files under the kelm home, the agent's log; and the keep-awake control
// following its events.

#include <functional>
#include <memory>
#include <mutex>

#include "kelm/awake/service.hpp"
#include "kelm/hooks/cache.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/watch/sender.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::agent {

// The one runner the agent drives its multiplexer with (the watch engine,
// chat and orchestration take it from the Watcher, with the pane listing its
// pollers share): tmux on the agent's own server, psmux's, or one failing
// every call with "no tmux".
std::shared_ptr<watch::Tmux> WatchRunner(const std::shared_ptr<mux::Multiplexer>& m);

// Who files a settled gate as a document: the documents service is made
// after the Watcher whose gates it files. Until it is filled, filing fails
// with "kelm keeps no documents yet".
class GateSettledCell {
 public:
  using File = std::function<Result<std::string>(const Json& gate)>;
  void fill(File f);
  Result<std::string> operator()(const Json& gate) const;

 private:
  mutable std::mutex mu_;
  File file_;
};

// One Watcher for the share, wired for the multiplexer m.
std::shared_ptr<watch::Watcher> NewWatcher(const std::shared_ptr<mux::Multiplexer>& m,
                                           std::shared_ptr<hooks::HookCache> hooks = nullptr,
                                           std::shared_ptr<watch::Sink> sink = nullptr,
                                           std::shared_ptr<GateSettledCell> settled = nullptr);

// The sender of sealed events for the account's devices: it calls the control
// plane with the account's token, sends while enabled says so, and names the
// devices attached to a session; its loop runs for the life of the process.
std::shared_ptr<watch::Sender> StartSender(std::function<bool()> enabled,
                                           std::function<std::vector<std::string>(const std::string&)> attached);

// Starts the watch loop for tmux and psmux (no other multiplexer has panes
// to discover); it runs for the life of the process.
void StartWatchLoop(std::shared_ptr<watch::Watcher> w, const mux::Multiplexer& m);

// Keeps the awake control applying its mode at every change the watch
// engine publishes, subscribing again when it fell behind. Runs for the
// life of the process.
void FollowAwake(std::shared_ptr<watch::Watcher> w, std::shared_ptr<awake::Control> control);

}  // namespace kelm::agent
