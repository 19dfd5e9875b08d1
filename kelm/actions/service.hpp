#pragma once
// The agent's HTTP face of GitHub Actions: every path under /api/actions
// names a pane, and answers its checkout's runs, one run, a failed log, the
// checkout's board or the boards of the pane's team; it also reruns or
// cancels a run and opens a window that follows one job's log.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelm/actions/actions.hpp"
#include "kelm/base/error.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::actions {

// A window to find by its key or open.
struct OpenWindow {
  std::string Pane, Name, Key, Dir;
  std::vector<std::string> Argv;
};

struct Opened {
  std::string Session;
  int64_t Window = 0;
  std::string Name;
};

struct ServiceOptions {
  // The pane's current folder; without it the service serves nothing.
  actions::Actions::PaneCwdFn PaneCwd;
  std::shared_ptr<actions::Actions> Actions;
  // Opens a named window; absent when the multiplexer cannot.
  std::function<kelm::Result<Opened>(const mux::Ctx&, const OpenWindow&)> Open;
  // The pane and the orchestration members below it; optional.
  std::function<std::vector<Member>(const mux::Ctx&, const std::string& pane)> Tree;
  // The kelm program the log window runs; empty: the running one.
  std::string Program;
};

// A window name for a job: "ci:<label>/<job>" with line breaks and tabs made
// spaces and every other control character dropped.
std::string WindowName(std::string_view label, std::string_view job);

struct LaneWork;

class Service final : public httpd::Routes, public httpd::ServesAbility {
 public:
  explicit Service(ServiceOptions o);
  bool Serves() const override { return bool(o_.PaneCwd); }
  void routes(httpd::Table& t) override;
  // Boards need the pane lookup: without it the paths only say so.
  void versionLevels(nlohmann::json& v) const override {
    if (Serves()) v["actions"] = 1, v["actionsBoard"] = 1, v["actionsBoards"] = 2;
  }

 private:
  // A path's work on the lane, once the request names a pane.
  bool onLane(httpd::ResponseWriter& w, httpd::Request& r, void (*work)(const LaneWork&));
  ServiceOptions o_;
  // As many threads as gh has slots (auth checks, which take none, are
  // cached); the rest wait here, holding no thread.
  httpd::Lane lane_{"ci", 4};
};

}  // namespace kelm::actions
