// kelm worker brief and kelm worker about: the brief an adopted worker leaves
// of what it had done when it was adopted, and the role its coordinator gives
// it; both kept on the worker's pane and mirrored in its run records.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/orch/membership.hpp"

namespace kelm::cli {
namespace {

bool workerID(const std::string& s) {
  if (s.starts_with("%")) return orch::ValidPaneID(s);
  auto slash = s.find('/');
  return slash != std::string::npos && slash > 0 && orch::ValidPaneID(s.substr(slash + 1));
}

}  // namespace

std::string unavailableLine(const std::string& reason, int64_t since, const std::string& cause) {
  if (reason == "no-transcript") return "this agent's conversation file was not found";
  if (reason != "not-recording") return "";
  std::string line = "this agent has not written its conversation down";
  if (since > 0) {
    std::time_t t = std::time_t(since / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    line += std::string(" since ") + buf;
  }
  if (!cause.empty()) line += " (it runs with " + cause + ")";
  return line + ": nothing after that can be shown";
}

int workerBrief(const Args& all, bool json) {
  Here h = here(json);
  std::string summary = flagValue(all, "--summary").value_or("");
  if (trim(summary).empty())
    die(json, Json::object(), "kelm worker brief --summary \"<what you have done so far, and what you are doing now>\"");
  if (paneOpt(h.pane, "@kelm-role") != "worker")
    die(json, Json::object(), "this pane is no one's worker: there is no one to brief");
  std::string brief = orch::CleanBrief(summary);
  int64_t at = int64_t(std::time(nullptr));
  if (auto s = setPaneOpts(h.pane, {"@kelm-brief", brief, "@kelm-brief-state", "answered", "@kelm-brief-at",
                                    std::to_string(at)});
      !s)
    die(json, Json::object(), s.error().message());
  if (std::string run = workRun(h.pane); !run.empty())
    (void)orch::Update(run, [&](orch::Run& r) -> Result<> {
      orch::Worker* w = r.FindWorker(h.pane);
      if (!w) return fail("no such worker");
      w->brief = brief;
      w->briefState = "answered";
      w->briefAt = at;
      return {};
    });
  if (json) printJSON(sortedKeys(Json{{"id", h.pane}, {"ok", true}}));
  else std::printf("  brief left; go on with what you were doing\n");
  return 0;
}

int workerAbout(const Args& rest, bool json) {
  bool clear = false;
  std::vector<std::string> pos;
  for (const auto& a : rest) {
    if (a == "--clear") clear = true;
    else if (a != "--json") pos.push_back(a);
  }
  if (pos.empty() || !workerID(pos[0]) || (pos.size() < 2 && !clear))
    die(json, Json::object(), "kelm worker about <id> \"<role>\" | --clear");
  const std::string& id = pos[0];
  Fields f{{"id", id}};
  std::string role;
  if (!clear) {
    std::string words;
    for (std::size_t i = 1; i < pos.size(); ++i) words += (i > 1 ? " " : "") + pos[i];
    role = orch::CleanAbout(words);
  }
  // A worker on another machine keeps its role there, through that machine's agent.
  if (!id.starts_with("%")) die(json, f, "setting the role of a worker on another machine is not available yet");
  Here h = here(json, f);
  if (paneOpt(id, "@kelm-role") != "worker") die(json, f, id + " is no one's worker");
  if (role.empty()) {
    if (auto u = tx({"set-option", "-p", "-u", "-t", id, "@kelm-about"}); !u) die(json, f, u.error().message());
  } else if (auto s = setPaneOpts(id, {"@kelm-about", role}); !s) {
    die(json, f, s.error().message());
  }

  std::string fromName = paneName(h.pane);
  for (const auto& run : orch::Runs()) {
    if (!run.FindWorker(id)) continue;
    (void)orch::Update(run.id, [&](orch::Run& r) -> Result<> {
      orch::Worker* w = r.FindWorker(id);
      if (!w) return fail("no such worker");
      if (w->about != role) {
        orch::Event e;
        e.run = r.id;
        e.kind = "about";
        e.from = h.pane;
        e.fromName = fromName;
        e.to = id;
        e.toName = w->name;
        e.toKey = w->key;
        e.machine = w->machine;
        e.was = w->about;
        e.now = role;
        orch::AppendTreeEvent(std::move(e));
      }
      w->about = role;
      return {};
    });
  }
  if (json) printJSON(sortedKeys(Json{{"about", role}, {"id", id}, {"ok", true}}));
  else if (role.empty()) std::printf("  %s has no role now\n", id.c_str());
  else std::printf("  %s: %s\n", id.c_str(), role.c_str());
  return 0;
}

}  // namespace kelm::cli
