#pragma once
// The keep-awake control: holds the machine awake exactly while the watch
// engine reports agents in the states the chosen mode names; the mode is
// shown and set on /api/awake and kept in awake.json.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <map>

#include "kelm/awake/awake.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/stamp.hpp"
#include "kelm/mux/records.hpp"

namespace kelm::awake {

using httpd::Request;
using httpd::ResponseWriter;
using httpd::Table;

// The watch engine's agent and state per pane.
using PaneStates = std::function<std::map<std::string, mux::AgentState>()>;

class Control final : public httpd::Routes,
                      public httpd::InfoAbility,
                      public httpd::InfoNowAbility,
                      public httpd::StampNowAbility {
 public:
  Control(std::string home, PaneStates states, std::shared_ptr<awake::Keeper> keeper);

  std::string Mode() const;
  // Saved first; an unknown mode or a failed write changes nothing.
  Result<> SetMode(const std::string& mode);
  // Holds or releases by the mode and the panes' states now.
  void Apply();
  // Applies the mode at every notice until stop or until next gives false
  // (the queue closed), then releases the hold. next blocks for one notice.
  void Watch(std::stop_token stop, const std::function<bool(std::stop_token)>& next);
  // {"can", "holding", "mode", "modes"}.
  Json Info() const override;
  // Info when it needs no trial hold now.
  std::optional<Json> InfoNow() const override;
  // What InfoNow's record is made of, in one number.
  std::optional<uint64_t> InfoStampNow() const override;
  // Only /api/awake.
  void routes(Table& t) override;
  // GET and POST /api/awake: the keep-awake state, and a new mode.
  void state(ResponseWriter& w, Request& r);
  bool setState(ResponseWriter& w, Request& r);

  const std::string Home;
  const PaneStates States;
  const std::shared_ptr<awake::Keeper> Keeper;

 private:
  mutable std::mutex mu_;
  std::string mode_;
  uint64_t modeChanges_ = 0;
};

// Loads the saved mode and applies it at once.
std::shared_ptr<Control> NewControl(std::string home, PaneStates states, std::shared_ptr<Keeper> keeper);

}  // namespace kelm::awake
