// Claude Code's, Gemini's and Qwen's hooks object in settings.json.
#include <fmt/format.h>

#include <set>

#include "kelm/hooks/hooks.hpp"
#include "kelm/hooks/internal.hpp"

namespace kelm::hooks {

Json SetInfo::toJson() const {
  Json j{{"state", state}};
  if (version) j["version"] = version;
  j["required"] = required;
  if (!missing.empty()) j["missing"] = missing;
  return j;
}

namespace {

using internal::putBack;
using internal::rebuildGroups;

struct SettingsSet {
  std::string file;
  std::vector<std::string> events;
  std::string command;
  std::string timeout;
  int version = 0;
  std::map<int, std::vector<std::string>> required;
};

const std::vector<std::string> kClaudeEvents = {
    "UserPromptSubmit", "Stop",          "StopFailure",  "PermissionRequest", "Notification",
    "SubagentStart",    "SubagentStop",  "SessionStart", "SessionEnd",        "TeammateIdle",
    "TaskCreated",      "TaskCompleted", "PreToolUse",   "PostToolUse"};

SettingsSet claudeSet(const Env& e) {
  SettingsSet s{e.ClaudeSettings(), kClaudeEvents, quoteCommand(e.Kelm) + " hook claude --hv 2", "10", 2, {}};
  s.required[1] = std::vector<std::string>(kClaudeEvents.begin(), kClaudeEvents.begin() + 12);
  s.required[2] = kClaudeEvents;
  return s;
}
SettingsSet geminiSet(const Env& e) {
  std::vector<std::string> ev = {"SessionStart", "BeforeAgent", "AfterAgent", "Notification",
                                 "SessionEnd",   "BeforeTool",  "AfterTool"};
  return {e.GeminiSettings(), ev, quoteCommand(e.Kelm) + " hook gemini --hv 1", "10000", 1, {{1, ev}}};
}
SettingsSet qwenSet(const Env& e) {
  std::vector<std::string> ev = {"SessionStart",  "UserPromptSubmit", "Stop",        "StopFailure",
                                 "PermissionRequest", "Notification", "SubagentStart", "SubagentStop",
                                 "PreToolUse",    "PostToolUse",      "PostToolUseFailure", "SessionEnd"};
  return {e.QwenSettings(), ev, quoteCommand(e.Kelm) + " hook qwen --hv 1", "10", 1, {{1, ev}}};
}

const char* kNotObject = "\"hooks\" in settings.json is not an object; it was left alone";

kelm::Result<Value*> hooksObject(Value& doc, bool create) {
  Value* h = doc.get("hooks");
  if (h) {
    if (!h->isObject()) return fail(kNotObject);
    return h;
  }
  if (!create) return static_cast<Value*>(nullptr);
  doc.members.push_back({"hooks", Value::object()});
  return &doc.members.back().val;
}

Outcome failed(const std::string& file, Error e) { return Outcome{Result{file, false, "", ""}, std::move(e)}; }

std::optional<Error> doubled(const SettingsSet& s, const Value& doc, const Value* hooks) {
  if (auto d = refuseDoubled(s.file, doc, {"hooks"}, "")) return d;
  if (hooks)
    for (const auto& ev : s.events)
      if (auto d = refuseDoubled(s.file, *hooks, {ev}, "hooks.")) return d;
  return std::nullopt;
}

Outcome install(const SettingsSet& s, const Env& e) {
  FileLock lock(s.file);
  auto st = loadSettings(s.file);
  if (!st) return failed(s.file, st.error());
  Value& doc = st->doc;
  if (auto d = refuseDoubled(s.file, doc, {"hooks"}, "")) return failed(s.file, *d);
  auto ho = hooksObject(doc, true);
  if (!ho) return failed(s.file, ho.error());
  Value& hooks = **ho;
  if (auto d = doubled(s, doc, &hooks)) return failed(s.file, *d);
  for (const auto& ev : s.events)
    if (const Value* v = hooks.get(ev); v && !v->isList())
      return failed(s.file, Error(fmt::format("\"hooks.{}\" in settings.json is not a list; it was left alone", ev)));
  std::set<std::string> wanted(s.events.begin(), s.events.end()), kept;
  std::vector<Member> snapshot = hooks.members;
  for (const auto& m : snapshot) {
    if (!m.val.isList()) continue;
    auto r = rebuildGroups(m.val, [&](Value& h) {
      if (!wanted.count(m.key) || kept.count(m.key)) return false;
      kept.insert(m.key);
      h.set("command", Value::string(s.command));
      return true;
    });
    putBack(hooks, m.key, std::move(r));
  }
  for (const auto& ev : s.events) {
    if (kept.count(ev)) continue;
    Value handler = Value::object();
    handler.set("type", Value::string("command"));
    handler.set("command", Value::string(s.command));
    handler.set("timeout", Value::number(s.timeout));
    Value group = Value::object();
    group.set("hooks", Value::list({handler}));
    Value list = hooks.get(ev) ? *hooks.get(ev) : Value::list();
    list.items.push_back(std::move(group));
    hooks.set(ev, std::move(list));
  }
  return saveSettings(s.file, doc, st->raw, e);
}

Outcome uninstall(const SettingsSet& s, const Env& e) {
  auto exists = readMaybe(s.file);
  if (exists && !*exists) return Outcome{Result{s.file, false, "", ""}, std::nullopt};
  FileLock lock(s.file);
  auto st = loadSettings(s.file);
  if (!st) return failed(s.file, st.error());
  Value& doc = st->doc;
  if (auto d = refuseDoubled(s.file, doc, {"hooks"}, "")) return failed(s.file, *d);
  auto ho = hooksObject(doc, false);
  if (!ho) return failed(s.file, ho.error());
  if (!*ho) return Outcome{Result{s.file, false, "", ""}, std::nullopt};
  Value& hooks = **ho;
  // Every member is edited here, so no event may stand twice.
  std::set<std::string> seen;
  for (const auto& m : hooks.members)
    if (!seen.insert(m.key).second)
      if (auto d = refuseDoubled(s.file, hooks, {m.key}, "hooks.")) return failed(s.file, *d);
  std::vector<Member> snapshot = hooks.members;
  for (const auto& m : snapshot) {
    if (!m.val.isList()) continue;
    auto r = rebuildGroups(m.val, [](Value&) { return false; });
    if (r.dropped) putBack(hooks, m.key, std::move(r));
  }
  if (hooks.members.empty()) doc.del("hooks");
  return saveSettings(s.file, doc, st->raw, e);
}

kelm::Result<SetInfo> info(const SettingsSet& s, const Env&) {
  SetInfo si;
  si.required = s.version;
  auto st = loadSettings(s.file);
  if (!st) return std::unexpected(st.error());
  auto ho = hooksObject(st->doc, false);
  if (!ho || !*ho) {
    si.missing = s.events;
    return si;
  }
  std::set<std::string> found;
  bool unversioned = false, any = false;
  int smallest = 0;
  internal::forEachOurs(**ho, [&](const std::string& ev, const Value&, int version) {
    any = true;
    found.insert(ev);
    if (version == 0) unversioned = true;
    else if (smallest == 0 || version < smallest) smallest = version;
    return true;
  });
  for (const auto& ev : s.events)
    if (!found.count(ev)) si.missing.push_back(ev);
  if (!any) return si;
  int version = smallest;
  if (unversioned) {
    int v = 0;
    for (const auto& [ver, evs] : s.required) {
      bool all = true;
      for (const auto& ev : evs) all = all && found.count(ev);
      if (all && ver > v) v = ver;
    }
    version = version == 0 ? v : std::min(version, v);
  }
  si.version = version;
  si.state = version < s.version ? "outdated" : !si.missing.empty() ? "partial" : "installed";
  return si;
}

kelm::Result<std::vector<std::string>> status(const SettingsSet& s) {
  auto st = loadSettings(s.file);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  auto ho = hooksObject(st->doc, false);
  if (!ho || !*ho) return out;
  for (const auto& ev : s.events) {
    const Value* list = (*ho)->get(ev);
    if (!list || !list->isList()) continue;
    bool has = false;
    for (const Value& g : list->items) {
      const Value* hs = g.isObject() ? g.get("hooks") : nullptr;
      if (!hs || !hs->isList()) continue;
      for (const Value& h : hs->items) has = has || ourVersion(h).ours;
    }
    if (has) out.push_back(ev);
  }
  return out;
}

}  // namespace

Outcome InstallClaude(const Env& e) { return install(claudeSet(e), e); }
Outcome UninstallClaude(const Env& e) { return uninstall(claudeSet(e), e); }
kelm::Result<SetInfo> ClaudeInfo(const Env& e) { return info(claudeSet(e), e); }
kelm::Result<std::vector<std::string>> ClaudeStatus(const Env& e) { return status(claudeSet(e)); }
Outcome InstallGemini(const Env& e) { return install(geminiSet(e), e); }
Outcome UninstallGemini(const Env& e) { return uninstall(geminiSet(e), e); }
kelm::Result<SetInfo> GeminiInfo(const Env& e) { return info(geminiSet(e), e); }
Outcome InstallQwen(const Env& e) { return install(qwenSet(e), e); }
Outcome UninstallQwen(const Env& e) { return uninstall(qwenSet(e), e); }
kelm::Result<SetInfo> QwenInfo(const Env& e) { return info(qwenSet(e), e); }

}  // namespace kelm::hooks
