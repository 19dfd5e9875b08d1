// kelm as Claude Code's status line, running the user's own after it.
#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/usage/chain.hpp"

namespace kelm::hooks {

namespace {

std::string statusCommand(const Env& e) { return quoteCommand(e.Kelm) + " statusline"; }

bool isOurStatus(const Value& v) {
  static const RE2 re(R"((?:^|[/\\'"])kelm(?:\.exe)?['"]? statusline$)");
  if (!v.isObject()) return false;
  const Value* c = v.get("command");
  return c && c->isString() && RE2::PartialMatch(std::string(trim(c->text)), re);
}

std::string previousCommand(const Value& v) {
  if (!v.isObject()) return {};
  const Value* t = v.get("type");
  if (t && !(t->isString() && t->text == "command")) return {};
  const Value* c = v.get("command");
  return c && c->isString() ? std::string(trim(c->text)) : std::string();
}

Outcome statuslineFailed(const std::string& file, Error e) { return Outcome{Result{file, false, "", ""}, std::move(e)}; }

}  // namespace

bool StatuslineOn(const Env& e) {
  auto st = loadSettings(e.ClaudeSettings());
  if (!st) return false;
  const Value* cur = st->doc.get("statusLine");
  return cur && isOurStatus(*cur);
}

Outcome InstallStatusline(const Env& e) {
  std::string file = e.ClaudeSettings();
  FileLock lock(file);
  auto st = loadSettings(file);
  if (!st) return statuslineFailed(file, st.error());
  if (auto d = refuseDoubled(file, st->doc, {"statusLine"}, "")) return statuslineFailed(file, *d);
  auto chains = usage::ReadChains(e.StateDir);
  std::string key = e.ClaudeHome();
  Value* cur = st->doc.get("statusLine");
  std::string cmd = statusCommand(e);
  int64_t now = unix_millis(e.now());
  if (cur && isOurStatus(*cur)) {
    if (cur->get("command")->text == cmd) {
      if (chains.count(key)) return Outcome{Result{file, false, "", ""}, std::nullopt};
      chains[key] = usage::Chain{"null", "", now};
      auto w = usage::WriteChains(e.StateDir, chains);
      return Outcome{Result{file, false, "", ""}, w ? std::nullopt : std::optional<Error>(w.error())};
    }
    cur->set("command", Value::string(cmd));
    return saveSettings(file, st->doc, st->raw, e);
  }
  std::string previous = "null";
  if (cur) {
    previous.clear();
    writeValue(previous, *cur, "  ", 0);
  }
  Value ours = Value::object();
  ours.set("type", Value::string("command"));
  ours.set("command", Value::string(cmd));
  if (cur && cur->isObject())
    for (const auto& m : cur->members)
      if (m.key != "type" && m.key != "command") ours.set(m.key, m.val);
  std::string prevCmd = cur ? previousCommand(*cur) : std::string();
  chains[key] = usage::Chain{previous, prevCmd, now};
  if (auto w = usage::WriteChains(e.StateDir, chains); !w) return statuslineFailed(file, w.error());
  bool had = cur != nullptr;
  st->doc.set("statusLine", std::move(ours));
  auto o = saveSettings(file, st->doc, st->raw, e);
  if (o.ok() && had && !prevCmd.empty()) {
    std::string shown = prevCmd.size() > 60 ? prevCmd.substr(0, 57) + "..." : prevCmd;
    o.res.Note = "kept your status line (" + shown + "); kelm runs it";
  }
  return o;
}

Outcome UninstallStatusline(const Env& e) {
  std::string file = e.ClaudeSettings();
  FileLock lock(file);
  auto st = loadSettings(file);
  if (!st) return statuslineFailed(file, st.error());
  if (auto d = refuseDoubled(file, st->doc, {"statusLine"}, "")) return statuslineFailed(file, *d);
  auto chains = usage::ReadChains(e.StateDir);
  std::string key = e.ClaudeHome();
  auto it = chains.find(key);
  Value* cur = st->doc.get("statusLine");
  if (!cur || !isOurStatus(*cur)) {
    if (it != chains.end()) {
      chains.erase(it);
      (void)usage::WriteChains(e.StateDir, chains);
    }
    return Outcome{Result{file, false, "", "kelm is not Claude's status line"}, std::nullopt};
  }
  bool restored = false;
  if (it == chains.end() || it->second.previous.empty() || it->second.previous == "null") {
    st->doc.del("statusLine");
  } else {
    auto prev = parseAny(it->second.previous);
    if (!prev)
      return statuslineFailed(file, Error("the status line kelm kept in " + e.StateDir + "/statusline.json" +
                                " is not valid JSON; settings.json was left alone"));
    st->doc.set("statusLine", std::move(*prev));
    restored = true;
  }
  auto o = saveSettings(file, st->doc, st->raw, e);
  if (!o.ok()) return o;
  if (it != chains.end()) chains.erase(it);
  if (auto w = usage::WriteChains(e.StateDir, chains); !w) {
    o.err = w.error();
    return o;
  }
  if (restored) o.res.Note = "put your status line back";
  return o;
}

}  // namespace kelm::hooks
