// kelm worker done: a worker reports what it did. Its pane and its run record
// say so, and a done event names the pane to be told, which the agent's mail
// loop tells between its turns. A report from a turn older than the newest
// work is written down but not counted.

#include <charconv>
#include <cstdio>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/orch/maillines.hpp"

namespace kelm::cli {
namespace {

constexpr std::string_view kTreeFormat =
    "#{pane_id}\t#{session_name}\t#{@kelm-run}\t#{@kelm-role}\t#{@kelm-parent}\t#{@kelm-name}\t#{@kelm-adopted}\t"
    "#{window_index}\t#{@kelm-in-run}\t#{window_name}";

int64_t number(const std::string& s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

std::string clockTime(int64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

Result<std::string> doneOutcome(const std::string& value, bool given, const std::string& summary) {
  if (given) {
    if (value == "succeeded" || value == "failed") return value;
    return fail("--outcome is succeeded or failed, not " + quote(value));
  }
  std::string s = to_lower(trim(summary));
  bool blocked = s.starts_with("blocked") &&
                 (s.size() == 7 || !((s[7] >= 'a' && s[7] <= 'z') || (s[7] >= '0' && s[7] <= '9') || s[7] == '_'));
  return std::string(blocked ? "failed" : "succeeded");
}

int workerDone(const Args& all, bool json) {
  Here h = here(json);
  const std::string& pane = h.pane;
  std::string summary = flagValue(all, "--summary").value_or("");
  auto outcomeArg = flagValue(all, "--outcome");
  auto outcome = doneOutcome(outcomeArg.value_or(""), outcomeArg.has_value(), summary);
  if (!outcome) die(json, Json::object(), outcome.error().message());

  int64_t gen = number(paneOpt(pane, "@kelm-gen"));
  if (gen < 1) gen = 1;
  int64_t sent = number(paneOpt(pane, "@kelm-sent"));
  int64_t submitted = 0;
  {
    auto panes = agentPanes(h.agent);
    if (auto it = panes.find(pane); it != panes.end()) submitted = it->second.submitted;
  }
  std::string name = paneOpt(pane, "@kelm-name");
  std::string run = workRun(pane);

  if (sent > 0 && submitted > 0 && submitted < sent) {
    if (!run.empty()) {
      orch::Event e;
      e.run = run;
      e.kind = "late-done";
      e.from = pane;
      e.fromName = name;
      e.title = orch::FirstLine(summary);
      e.gen = gen - 1;
      e.outcome = *outcome;
      logEvent(e);
    }
    if (json)
      printJSON(sortedKeys(Json{{"ok", true}, {"id", pane}, {"late", true}, {"gen", gen - 1}, {"outcome", *outcome}}));
    else
      std::printf(
          "  written down, not counted: this turn took its prompt before the work sent at %s (work %lld); kelm worker "
          "done again when that is done\n",
          clockTime(sent).c_str(), (long long)gen);
    return 0;
  }

  std::string oneLine = summary;
  for (char& c : oneLine)
    if (c == '\n' || c == '\r') c = ' ';
  if (auto s = setPaneOpts(pane, {"@kelm-done", "1", "@kelm-summary", oneLine, "@kelm-outcome", *outcome}); !s)
    die(json, Json::object(), s.error().message());

  std::string told;
  if (!run.empty()) {
    // The agent rewrites the same record: the worker's entry changes under the run's lock.
    (void)orch::Update(run, [&](orch::Run& r) -> Result<> {
      orch::Worker* w = r.FindWorker(pane);
      if (!w) return fail("not a worker of the run");
      w->done = true;
      w->summary = summary;
      w->ended = orch::Now();
      return {};
    });
    orch::Event e;
    e.run = run;
    e.kind = "done";
    e.from = pane;
    e.fromName = name;
    e.title = orch::FirstLine(summary);
    e.gen = gen;
    e.outcome = *outcome;
    if (auto listing = tx({"list-panes", "-a", "-F", std::string(kTreeFormat)})) e.up = orch::ChainUpFrom(*listing, pane);
    if (e.up.empty())
      if (std::string parent = paneOpt(pane, "@kelm-parent"); !parent.empty()) e.up = {parent};
    if (!e.up.empty()) {
      e.to = e.up.front();
      if (e.to.starts_with("%")) e.toName = paneName(e.to);
      orch::ParentOf parentOf = [](const std::string& p) -> std::pair<std::string, bool> {
        bool alive = paneAlive(p);
        return {alive ? paneOpt(p, "@kelm-parent") : "", alive};
      };
      told = orch::Recipient(parentOf, paneAlive, [](const std::string& p) { return paneOpt(p, "@kelm-done") == "1"; },
                             e);
      if (told.empty())
        for (const auto& u : e.up)
          if (u.find('/') != std::string::npos) {
            told = u;
            break;
          }
    }
    logEvent(e);
  }

  if (json) {
    printJSON(sortedKeys(Json{{"ok", true}, {"id", pane}, {"told", told}, {"gen", gen}, {"outcome", *outcome}}));
  } else if (!told.empty()) {
    std::string who = told.starts_with("%") ? paneName(told) : "";
    std::printf("  reported done; %s%s is told between its turns\n", who.empty() ? "" : (who + " ").c_str(),
                told.c_str());
  } else {
    std::printf("  reported done\n");
  }
  return 0;
}

}  // namespace kelm::cli
