// kelm worker brief and kelm worker about: the brief an adopted worker leaves
// of what it had done when it was adopted, and the role its coordinator gives
// it; both kept on the worker's pane and mirrored in its run records.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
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

std::string orchBriefText(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t orchBriefNumber(const Json& j, const char* k) {
  if (!j.is_object()) return 0;
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::string orchBriefPlain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "<nil>" : v.dump(); }

std::string withoutAgo(std::string s) {
  if (s.ends_with(" ago")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

std::string askRole(const std::string& id) {
  if (!::isatty(0) || !::isatty(1)) return "";
  std::printf("  %s's role — why is it brought in? (Enter to skip) ", id.c_str());
  std::fflush(stdout);
  std::string line;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view got(buf, std::size_t(n));
    auto nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos || line.size() >= sizeof buf) break;
  }
  return std::string(trim(line));
}

void printAdopted(const std::string& id, const Json& answer) {
  std::string out = "  " + id + " (" + orchBriefPlain(answer.value("name", Json())) + ") is now a worker of " +
                    orchBriefPlain(answer.value("parent", Json())) + " in run " + orchBriefPlain(answer.value("run", Json())) + "\n";
  std::string name = orchBriefPlain(answer.value("name", Json()));
  if (std::string was = orchBriefText(answer, "was"); !was.empty())
    out += "  named " + name + " from its window; it was " + quote(was) +
           " before, from an earlier adoption (kelm worker rename " + id + " " + was + " keeps that)\n";
  std::vector<std::string> members;
  if (auto it = answer.find("members"); it != answer.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) members.push_back(m.get<std::string>());
  if (!members.empty() || !orchBriefText(answer, "team").empty())
    out += "    leads a team: " + std::to_string(members.size()) + " workers of its own" +
           (members.empty() ? "" : " (" + joined(members, " ") + ")") + ". Give work to it, not to them.\n";
  if (std::string state = orchBriefText(answer, "state"); !state.empty()) {
    out += "    " + state;
    if (int64_t since = orchBriefNumber(answer, "since"); since > 0) out += " for " + withoutAgo(ago(since));
    if (std::string asked = orchBriefText(answer, "lastAsked"); !asked.empty()) out += "; last asked: " + quote(asked);
    out += "\n";
  }
  if (std::string cwd = orchBriefText(answer, "cwd"); !cwd.empty()) {
    out += "    in " + cwd;
    if (std::string branch = orchBriefText(answer, "branch"); !branch.empty()) out += " (" + branch + ")";
    out += "\n";
  }
  if (std::string about = orchBriefText(answer, "about"); !about.empty()) out += "    role: " + about + "\n";
  else out += "    role: (none). Set it: kelm worker about " + id + " \"<why it was brought in>\"\n";
  std::string briefState = orchBriefText(answer, "briefState");
  if (briefState == "asked") out += "    brief: asked. It answers when its turn ends: kelm worker wait " + id + " --brief\n";
  else if (briefState == "skipped") out += "    brief: not asked (--no-brief)\n";
  if (auto it = answer.find("told"); it != answer.end() && it->is_object())
    for (auto t = it->begin(); t != it->end(); ++t) {
      std::string how = orchBriefPlain(t.value());
      if (how == "ok") continue;
      if (how == "at turn end") out += "    " + t.key() + " is working: it is told once its turn ends\n";
      else out += "    " + t.key() + " was not told (" + how + ")\n";
    }
  std::fputs(out.c_str(), stdout);
}

std::vector<std::string> briefLines(const Json& row) {
  std::vector<std::string> lines;
  std::string dim(kDim), reset(kReset);
  if (std::string about = orchBriefText(row, "about"); !about.empty())
    lines.push_back(about);
  else if (row.value("adopted", false))
    lines.push_back(dim + "(no role) — kelm worker about " + orchBriefText(row, "id") + " \"<why it was brought in>\"" + reset);
  std::string state = orchBriefText(row, "briefState");
  if (state == "asked") {
    std::string line = "brief: asked";
    if (int64_t at = orchBriefNumber(row, "briefAt"); at > 0) line += " " + ago(at * 1000);
    lines.push_back(dim + line + "; it answers when its turn ends" + reset);
  } else if (state == "answered") {
    // Stored with backslash-n on the pane, with line breaks once listed.
    std::string brief = orchBriefText(row, "brief");
    auto nl = std::min(brief.find("\\n"), brief.find('\n'));
    lines.push_back(dim + "brief: " + brief.substr(0, nl) + reset);
  }
  return lines;
}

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
  std::string from;
  if (!id.starts_with("%")) {
    // A worker on another machine keeps its role there, through that machine's agent.
    remoteAbout(id, role, json);
    from = selfPane();
  } else {
    Here h = here(json, f);
    from = h.pane;
    if (paneOpt(id, "@kelm-role") != "worker") die(json, f, id + " is no one's worker");
    if (role.empty()) {
      if (auto u = tx({"set-option", "-p", "-u", "-t", id, "@kelm-about"}); !u) die(json, f, u.error().message());
    } else if (auto s = setPaneOpts(id, {"@kelm-about", role}); !s) {
      die(json, f, s.error().message());
    }
  }

  std::string fromName = from.empty() ? "" : paneName(from);
  for (const auto& run : orch::Runs()) {
    if (!run.FindWorker(id)) continue;
    (void)orch::Update(run.id, [&](orch::Run& r) -> Result<> {
      orch::Worker* w = r.FindWorker(id);
      if (!w) return fail("no such worker");
      if (w->about != role) {
        orch::Event e;
        e.run = r.id;
        e.kind = "about";
        e.from = from;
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
