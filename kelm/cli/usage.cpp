#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/tooling.hpp"
#include "kelm/home/home.hpp"
#include "kelm/hooks/env.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/usage/guard.hpp"
#include "kelm/usage/service.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::cli {

namespace {

constexpr auto kPollPeriod = std::chrono::minutes(5);

void usageOut(const std::string& s) { std::fputs(s.c_str(), stdout); }
void usageErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

usage::Env usageEnv() {
  usage::Env env = usage::DefaultEnv(home::Dir());
  env.ClaudeFeed = [] { return hooks::StatuslineOn(hooks::DefaultEnv()); };
  return env;
}

std::string agentName(const std::string& agent) {
  if (agent == "claude") return "Claude";
  if (agent == "codex") return "Codex";
  return printable(agent);
}
std::string shownName(const std::string& agent, const std::string& profile) {
  std::string name = agentName(agent);
  if (!profile.empty()) name += " (" + printable(profile) + ")";
  return name;
}

void pollingLine(const usage::Env& env) {
  if (usage::PollOff(env))
    usageOut(fmt::format("  {:<12} off — kelm reads only what the agents hand over, and the heartbeat carries no usage "
                    "(kelm usage poll on)\n",
                    "poll"));
  else
    usageOut(fmt::format("  {:<12} on — kelm asks Anthropic and OpenAI every {} with the logins Claude Code and codex keep "
                    "here, and the heartbeat carries the limits (kelm usage poll off)\n",
                    "poll", duration_text(kPollPeriod)));
}

std::string windowName(const usage::Window& w) {
  if (w.kind == "spend") return "spend";
  std::string name = usage::WindowName(w.minutes);
  if (!w.label.empty()) name += " " + printable(w.label);
  return name;
}

std::string sourceText(const usage::Agent& a) {
  if (a.source == "poll") return a.agent == "codex" ? ", asked OpenAI" : ", asked Anthropic";
  if (a.source == "statusline") return ", from the status line";
  if (a.source == "session-file") return ", from its session file";
  return "";
}

void report(const usage::Env& env) {
  usage::Report rep = usage::Read(env);
  if (rep.agents.empty()) return usageOut("  " + D + "neither Claude Code nor Codex is on this machine" + R + "\n");
  for (const auto& a : rep.agents) {
    std::string name = shownName(a.agent, a.profile);
    if (a.account) {
      std::string who(trim(a.account->label + " " + a.account->plan));
      if (!who.empty()) usageOut("  " + D + name + " · " + printable(who) + R + "\n");
    }
    if (a.state == "setup") {
      usageOut(fmt::format("  {:<12} {}not given to kelm — kelm hooks install --usage{}\n", name, D, R));
      continue;
    }
    if (a.state == "waiting") {
      usageOut(fmt::format("  {:<12} {}nothing yet: shows after its next message (a plan login only, not an API key){}\n",
                      name, D, R));
      continue;
    }
    bool first = true;
    for (const auto& w : a.windows) {
      std::string reset = w.reset ? "reset since" : w.resetsAt > 0 ? "resets " + localText(w.resetsAt, "%a %H:%M") : "";
      usageOut(fmt::format("  {:<12} {:<14} {} {:5.1f}%  {}{}{}\n", first ? name : "", windowName(w), meter(w.usedPercent),
                      w.usedPercent, D, reset, R));
      first = false;
    }
    if (a.observedAt >= 1) {
      std::string day = localText(a.observedAt, "%d");
      if (day.starts_with("0")) day.erase(0, 1);
      std::string when = localText(a.observedAt, "%b ") + day + localText(a.observedAt, " %H:%M");
      usageOut(fmt::format("  {:<12} {}as of {}{}{}\n", "", D, when, sourceText(a), R));
    }
  }
}

double usageNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}
std::string usageText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int usageGuard(const Args& words, const usage::Env& env) {
  std::string word = words.empty() ? "status" : words[0];
  if (word == "on" || word == "off") {
    if (auto s = usage::SetGuard(word == "on", env); !s) {
      usageErr(fmt::format("kelm usage guard: {}\n", s.error().message()));
      return 1;
    }
  } else if (word != "status") {
    usageErr("usage: kelm usage guard [on|off|status]\n");
    return 2;
  }
  usage::GuardConfig cfg = usage::ReadGuard(env);
  if (cfg.On)
    usageOut(fmt::format("  {:<12} on — a loop's turn (kelm goal, Claude's /goal) is stopped when the weekly limit runs too "
                    "fast (kelm usage guard off)\n",
                    "guard"));
  else
    usageOut(fmt::format("  {:<12} off — loops are not stopped for usage (kelm usage guard on)\n", "guard"));
  Json status = usage::GuardStatus(cfg, usage::Read(env), env.now());
  for (const auto& v : status["agents"]) {
    std::string state = usageText(v, "state"), reason = printable(usageText(v, "reason"));
    std::string verdict;
    if (state == "stop") verdict = Rd + "would stop: " + reason + R;
    else if (state == "nodata") verdict = Y + "no data: " + reason + " — a loop is let go on" + R;
    else
      verdict = fmt::format("goes on: {:.0f}% of the week left, {:.0f}% of its time", usageNumber(v, "left") * 100,
                            usageNumber(v, "timeLeft") * 100);
    std::string agent = usageText(v, "agent");
    usageOut(fmt::format("  {:<12} {}\n", shownName(agent, usageText(v, "profile")), verdict));
    usageOut(fmt::format("  {:<12} {}stops when left < time left − {:.0f}% or left < {:.0f}%{}\n", "", D,
                    usageNumber(v, "m") * 100, usageNumber(v, "floor") * 100, R));
    if (!(v.contains("guarded") && v["guarded"] == true))
      usageOut(fmt::format("  {:<12} {}{} does not stop for a Stop hook: not guarded{}\n", "", D, agentName(agent), R));
  }
  usageOut(fmt::format("  {}settings: {} (\"agents\": {{\"claude\": {{\"m\": 0.1, \"floor\": 0.1}}}}){}\n", D,
                  usage::guardPath(env), R));
  return 0;
}

}  // namespace

std::string meter(double percent) {
  double cells = std::trunc(percent / 10 + 0.5);
  int full = int(std::clamp(cells, 0.0, 10.0));
  std::string colour = percent >= 95 ? Rd : percent >= 80 ? Y : "";
  std::string bar = colour;
  for (int i = 0; i < full; ++i) bar += "█";
  bar += R + D;
  for (int i = full; i < 10; ++i) bar += "░";
  return bar + R;
}

bool usageGuardOn() { return usage::ReadGuard(usage::DefaultEnv(home::Dir())).On; }

int usageCommand(const Args& words) {
  usage::Env env = usageEnv();
  std::string first = words.empty() ? "" : words[0];
  if (first == "guard") return usageGuard(Args(words.begin() + 1, words.end()), env);
  if (first != "poll") {
    report(env);
    return 0;
  }
  if (words.size() == 1) {
    pollingLine(env);
    return 0;
  }
  if (words[1] != "on" && words[1] != "off") {
    usageErr("usage: kelm usage poll [on|off]\n");
    return 2;
  }
  if (auto s = usage::SetPoll(words[1] == "on", env); !s) {
    usageErr(fmt::format("kelm usage poll: {}\n", s.error().message()));
    return 1;
  }
  pollingLine(env);
  usageOut("  " + D + "a running kelm picks it up within " + duration_text(kPollPeriod) + R + "\n");
  return 0;
}

}  // namespace kelm::cli
