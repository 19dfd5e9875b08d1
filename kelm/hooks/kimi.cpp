// Kimi Code: kelm's [[hooks]] tables in config.toml, edited as text.
#include <re2/re2.h>

#include <set>

#include "kelm/base/format.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/hooks/internal.hpp"

namespace kelm::hooks {

using namespace internal;

namespace {

const std::vector<std::string> kKimiEvents = {
    "SessionStart",     "UserPromptSubmit", "TurnStarted",  "Stop",         "StopFailure",
    "Interrupt",        "PermissionRequest", "PermissionResult", "SubagentStart", "SubagentStop",
    "PreToolUse",       "PostToolUse",      "PostToolUseFailure", "SessionEnd"};

std::string kimiCommand(const Env& e) { return quoteCommand(e.Kelm) + " hook kimi --hv 1"; }

std::string kimiWant(const Env& e) {
  std::string out;
  for (std::size_t i = 0; i < kKimiEvents.size(); ++i) {
    if (i) out += "\n";
    out += "[[hooks]]\nevent = " + tomlQuote(kKimiEvents[i]) + "\ncommand = " + tomlQuote(kimiCommand(e)) +
           "\ntimeout = 10\n";
  }
  return out;
}

std::string tomlString(const std::string& v) {
  if (v.empty()) return {};
  if (v[0] == '"') {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
        continue;
      }
      if (v[i] == '"') {
        auto u = tomlUnquote(v.substr(0, i + 1));
        return u ? *u : std::string();
      }
    }
    return {};
  }
  if (v[0] == '\'') {
    auto end = v.find('\'', 1);
    return end == std::string::npos ? std::string() : v.substr(1, end - 1);
  }
  return {};
}

struct Rule {
  std::size_t start = 0, end = 0;
  std::string event, command, timeout, mat;
  bool hasMat = false;
  int version = 0;
};

std::vector<Rule> kimiRules(const std::vector<std::string>& lines) {
  static const RE2 start(R"(^\s*\[\[\s*hooks\s*\]\]\s*(?:#.*)?$)");
  static const RE2 key(R"(^\s*(event|command|matcher|timeout)\s*=\s*(.*?)\s*$)");
  std::vector<Rule> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!RE2::FullMatch(lines[i], start)) {
      ++i;
      continue;
    }
    Rule r;
    r.start = i;
    r.end = i + 1;
    std::size_t j = i + 1;
    for (; j < lines.size() && !isTableHeader(lines[j]); ++j) {
      std::string k, v;
      if (!RE2::FullMatch(lines[j], key, &k, &v)) continue;
      if (k == "event") r.event = tomlString(v);
      else if (k == "command") r.command = tomlString(v);
      else if (k == "timeout") r.timeout = v;
      else {
        r.mat = v;
        r.hasMat = true;
      }
      r.end = j + 1;
    }
    auto hv = hookVersion(r.command);
    if (!hv.ours || r.command.find(" hook kimi") == std::string::npos) {
      ++i;
      continue;
    }
    r.version = hv.version;
    if (r.end < lines.size() && trim(lines[r.end]).empty()) ++r.end;
    out.push_back(r);
    i = j;
  }
  return out;
}

std::pair<std::string, bool> withoutKimi(const std::string& text) {
  auto lines = splitLines(text);
  auto rules = kimiRules(lines);
  if (rules.empty()) return {text, false};
  std::vector<std::string> kept;
  std::size_t from = 0;
  for (const auto& r : rules) {
    for (std::size_t k = from; k < r.start; ++k) kept.push_back(lines[k]);
    from = r.end;
  }
  for (std::size_t k = from; k < lines.size(); ++k) kept.push_back(lines[k]);
  return {joinLines(kept), true};
}

bool kimiUpToDate(const std::string& text, const Env& e) {
  auto rules = kimiRules(splitLines(text));
  if (rules.size() != kKimiEvents.size()) return false;
  std::set<std::string> events;
  for (const auto& r : rules) {
    if (!events.insert(r.event).second) return false;
    if (r.command != kimiCommand(e) || r.timeout != "10" || r.hasMat) return false;
  }
  for (const auto& ev : kKimiEvents)
    if (!events.count(ev)) return false;
  return true;
}

Outcome kimiFailed(const std::string& file, Error e) { return Outcome{Result{file, false, "", ""}, std::move(e)}; }

Outcome checkedSave(const std::string& file, const std::optional<std::string>& old, const std::string& text,
                    const Env& e) {
  if (auto bad = tomlBreaks(old, text))
    return Outcome{Result{file, false, "", "kelm's edit would not be valid TOML (" + *bad + "); nothing was written"},
                   std::nullopt};
  return saveText(file, old, text, e, old && !old->empty());
}

}  // namespace

Outcome InstallKimi(const Env& e) {
  std::string file = e.KimiConfig();
  FileLock lock(file);
  auto old = readMaybe(file);
  if (!old) return kimiFailed(file, old.error());
  std::string text = old->value_or("");
  static const RE2 other(R"(^\s*(?:hooks\s*=|\[\s*hooks\s*\]))");
  for (const auto& l : splitLines(text))
    if (RE2::PartialMatch(l, other))
      return Outcome{Result{file, false, "", "its hooks are not written as [[hooks]] tables; left alone"}, std::nullopt};
  if (kimiUpToDate(text, e)) return Outcome{Result{file, false, "", ""}, std::nullopt};
  std::string next = withoutKimi(text).first;
  while (!next.empty() && next.back() == '\n') next.pop_back();
  if (!next.empty()) next += "\n\n";
  next += kimiWant(e);
  return checkedSave(file, *old, next, e);
}

Outcome UninstallKimi(const Env& e) {
  std::string file = e.KimiConfig();
  auto exists = readMaybe(file);
  if (exists && (!*exists || (*exists)->empty())) return Outcome{Result{file, false, "", ""}, std::nullopt};
  FileLock lock(file);
  auto old = readMaybe(file);
  if (!old) return kimiFailed(file, old.error());
  if (!*old || (*old)->empty()) return Outcome{Result{file, false, "", ""}, std::nullopt};
  auto [next, found] = withoutKimi(**old);
  if (!found) return Outcome{Result{file, false, "", ""}, std::nullopt};
  if ((*old)->back() == '\n') {
    while (!next.empty() && next.back() == '\n') next.pop_back();
    next += "\n";
  }
  return checkedSave(file, *old, next, e);
}

kelm::Result<SetInfo> KimiInfo(const Env& e) {
  SetInfo si;
  si.required = 1;
  auto text = readMaybe(e.KimiConfig());
  if (!text || !*text) return si;
  auto rules = kimiRules(splitLines(**text));
  if (rules.empty()) return si;
  std::set<std::string> events;
  for (const auto& r : rules) {
    events.insert(r.event);
    if (si.version == 0 || r.version < si.version) si.version = r.version;
  }
  for (const auto& ev : kKimiEvents)
    if (!events.count(ev)) si.missing.push_back(ev);
  si.state = si.version == 0 ? "outdated" : !si.missing.empty() ? "partial" : "installed";
  return si;
}

}  // namespace kelm::hooks
