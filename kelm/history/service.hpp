#pragma once
// The agent's history service: GET /api/history lists past sessions, and
// POST /api/history/resume opens a window of a shared tmux session in the
// session's folder and types the agent's resume line into it.

#include <functional>
#include <memory>
#include <string>

#include "kelm/history/history.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/runner.hpp"

namespace kelm::history {

struct ServiceOptions {
  std::shared_ptr<Lister> lister;
  // Without a runner resuming is off.
  std::shared_ptr<const mux::Runner> Tmux;
  std::function<std::string(const std::string& session, const std::string& client)> ViewName;
  // Absent: every name is refused.
  std::function<bool(const std::string&)> ValidSession;
  std::function<bool(const std::string&)> ValidClient;
  // Types the line into the pane and presses Enter once the pane is ready;
  // run on a thread of its own that outlives the request.
  std::function<void(const mux::Ctx&, const std::string& pane, const std::string& line)> Type;
  std::function<void()> Changed;
  std::function<std::string(const std::string& session, const std::string& pane)> PaneID;
  // Where a window goes when the session's folder is gone; empty: $HOME.
  std::string Home;
};

class Service final : public httpd::Routes, public httpd::ResumableAbility {
 public:
  explicit Service(ServiceOptions o);
  bool Resumable() const override { return o_.Tmux != nullptr; }
  void routes(httpd::Table& t) override;
  void versionLevels(nlohmann::json& v) const override {
    v["history"] = 1;
    if (Resumable()) v["historyResume"] = 1;
  }

 private:
  void list(httpd::ResponseWriter& w, httpd::Request& r);
  void resume(httpd::ResponseWriter& w, httpd::Request& r);
  ServiceOptions o_;
};

std::shared_ptr<Service> NewService(ServiceOptions o);

}  // namespace kelm::history
