// Codex: kelm's handlers in hooks.json, their trust tables and the notify
// line in config.toml (edited as text, line by line).
#include <fmt/format.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <filesystem>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/hooks/internal.hpp"

namespace kelm::hooks {

using namespace internal;

namespace {

const std::vector<std::string> kCodexEvents = {"SessionStart",  "UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                               "PostToolUse",   "SubagentStart",    "SubagentStop", "Stop",
                                               "Interrupt",     "SessionEnd"};
const std::map<std::string, std::string> kSnake = {
    {"SessionStart", "session_start"},   {"UserPromptSubmit", "user_prompt_submit"},
    {"PreToolUse", "pre_tool_use"},      {"PermissionRequest", "permission_request"},
    {"PostToolUse", "post_tool_use"},    {"SubagentStart", "subagent_start"},
    {"SubagentStop", "subagent_stop"},   {"Stop", "stop"},
    {"Interrupt", "interrupt"},          {"SessionEnd", "session_end"},
    {"PreCompact", "pre_compact"},       {"PostCompact", "post_compact"}};
constexpr int kCodexVersion = 3;

int codexTimeout(const std::string& ev) { return ev == "Interrupt" || ev == "SessionEnd" ? 3 : 10; }
bool isCodexEvent(const std::string& ev) {
  return std::find(kCodexEvents.begin(), kCodexEvents.end(), ev) != kCodexEvents.end();
}

Outcome codexFailed(const std::string& file, Error e) { return Outcome{Result{file, false, "", ""}, std::move(e)}; }

kelm::Result<Value*> codexHooksObject(Value& doc, bool create) {
  Value* h = doc.get("hooks");
  if (h) {
    if (!h->isObject()) return fail("\"hooks\" in Codex's hooks.json is not an object; it was left alone");
    return h;
  }
  if (!create) return static_cast<Value*>(nullptr);
  doc.members.push_back({"hooks", Value::object()});
  return &doc.members.back().val;
}

std::string keySource(const Env& e) {
  std::error_code ec;
  auto c = std::filesystem::canonical(e.CodexHome(), ec);
  return (ec ? e.CodexHome() : c.string()) + "/hooks.json";
}

struct Entry {
  std::string event;
  std::size_t group;
};

std::vector<Entry> codexEntries(const Value& hooks) {
  std::vector<Entry> out;
  for (const auto& m : hooks.members) {
    if (!kSnake.count(m.key) || !m.val.isList()) continue;
    for (std::size_t i = 0; i < m.val.items.size(); ++i) {
      const Value& g = m.val.items[i];
      const Value* hs = g.isObject() ? g.get("hooks") : nullptr;
      if (hs && hs->isList() && !hs->items.empty() && ourVersion(hs->items[0]).ours) {
        out.push_back({m.key, i});
        break;
      }
    }
  }
  return out;
}

struct HooksStep {
  Outcome o;
  std::vector<Entry> entries;
};

HooksStep installCodexHooks(const Env& e) {
  std::string file = e.CodexHooksFile();
  FileLock lock(file);
  auto st = loadSettings(file);
  if (!st) return {codexFailed(file, st.error()), {}};
  if (auto d = refuseDoubled(file, st->doc, {"hooks"}, "")) return {codexFailed(file, *d), {}};
  auto ho = codexHooksObject(st->doc, true);
  if (!ho) return {codexFailed(file, ho.error()), {}};
  Value& hooks = **ho;
  for (const auto& ev : kCodexEvents) {
    if (auto d = refuseDoubled(file, hooks, {ev}, "hooks.")) return {codexFailed(file, *d), {}};
    if (const Value* v = hooks.get(ev); v && !v->isList())
      return {codexFailed(file, Error(fmt::format("\"hooks.{}\" in Codex's hooks.json is not a list; it was left alone", ev))),
              {}};
  }
  std::string cmd = codexHookCommand(e);
  std::set<std::string> kept;
  std::vector<Member> snapshot = hooks.members;
  for (const auto& m : snapshot) {
    if (!m.val.isList()) continue;
    auto r = rebuildGroups(m.val, [&](Value& h) {
      if (!isCodexEvent(m.key) || kept.count(m.key)) return false;
      kept.insert(m.key);
      h.set("command", Value::string(cmd));
      h.set("timeout", Value::number(std::to_string(codexTimeout(m.key))));
      return true;
    });
    putBack(hooks, m.key, std::move(r));
  }
  for (const auto& ev : kCodexEvents) {
    if (kept.count(ev)) continue;
    Value h = Value::object();
    h.set("type", Value::string("command"));
    h.set("command", Value::string(cmd));
    h.set("timeout", Value::number(std::to_string(codexTimeout(ev))));
    Value g = Value::object();
    g.set("hooks", Value::list({h}));
    Value list = hooks.get(ev) ? *hooks.get(ev) : Value::list();
    list.items.push_back(std::move(g));
    hooks.set(ev, std::move(list));
  }
  auto entries = codexEntries(hooks);
  return {saveSettings(file, st->doc, st->raw, e), entries};
}

std::string trustBlock(const std::string& key, const std::string& hash) {
  return "[hooks.state." + tomlQuote(key) + "]\ntrusted_hash = " + tomlQuote(hash);
}

std::string hookStateKey(const std::string& line) {
  static const RE2 re(R"re(^\s*\[\s*hooks\.state\.("(?:[^"\\]|\\.)*"|'[^']*')\s*\]\s*(?:#.*)?$)re");
  std::string k;
  if (!RE2::FullMatch(line, re, &k)) return {};
  if (k[0] == '\'') return k.substr(1, k.size() - 2);
  auto u = tomlUnquote(k);
  return u ? *u : std::string();
}

std::string removeTrust(const std::string& text, const std::set<std::string>& keys) {
  std::vector<std::string> kept;
  bool dropping = false;
  for (auto& line : splitLines(text)) {
    if (dropping && isTableHeader(line)) dropping = false;
    std::string k = hookStateKey(line);
    if (!k.empty() && keys.count(k)) dropping = true;
    if (!dropping) kept.push_back(line);
  }
  return joinLines(kept);
}

// Checks a TOML result of ours before it is written.
Outcome saveToml(const std::string& path, const std::optional<std::string>& old, const std::string& text, const Env& e) {
  if (old && text == *old) return Outcome{Result{path, false, "", ""}, std::nullopt};
  if (auto bad = tomlBreaks(old, text))
    return Outcome{Result{path, false, "", "kelm's edit would not be valid TOML (" + *bad + "); nothing was written"},
                   std::nullopt};
  return saveText(path, old, text, e, old.has_value());
}

struct TrustStep {
  Outcome o;
  std::vector<std::string> keys;
};

TrustStep writeCodexTrust(const std::vector<Entry>& entries, const std::vector<std::string>& previous, const Env& e) {
  std::string file = e.CodexConfig();
  FileLock lock(file);
  auto old = readMaybe(file);
  if (!old) return {codexFailed(file, old.error()), {}};
  std::string src = keySource(e), cmd = codexHookCommand(e);
  std::vector<std::string> keys, tables;
  for (const auto& en : entries) {
    std::string key = fmt::format("{}:{}:{}:{}", src, kSnake.at(en.event), en.group, 0);
    keys.push_back(key);
    tables.push_back(trustBlock(key, codexHookHash(en.event, cmd, codexTimeout(en.event))));
  }
  std::set<std::string> clear(previous.begin(), previous.end());
  clear.insert(keys.begin(), keys.end());
  std::string text = removeTrust(old->value_or(""), clear);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!tables.empty()) {
    if (!text.empty()) text += "\n\n";
    for (std::size_t i = 0; i < tables.size(); ++i) text += (i ? "\n\n" : "") + tables[i];
  }
  if (!text.empty()) text += "\n";
  return {saveToml(file, *old, text, e), keys};
}

const RE2& notifyKey() {
  static const RE2 re(R"(^\s*notify\s*=)");
  return re;
}

int topLevelNotify(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isTableHeader(lines[i])) return -1;
    if (RE2::PartialMatch(lines[i], notifyKey())) return int(i);
  }
  return -1;
}

std::pair<bool, int> codexLineVersion(const std::string& line) {
  static const RE2 ours(R"re(kelm(?:\.exe)?", "hook", "codex"(?:, "--hv", "([0-9]{1,4})")?\])re");
  std::string hv;
  if (!RE2::PartialMatch(line, notifyKey()) || !RE2::PartialMatch(line, ours, &hv)) return {false, 0};
  int v = hv.empty() ? 0 : std::atoi(hv.c_str());
  return {true, v == 0 ? 1 : v};
}

std::string codexLine(const Env& e) { return "notify = [" + tomlQuote(e.Kelm) + ", \"hook\", \"codex\"]"; }

Outcome installCodexNotify(const Env& e) {
  std::string file = e.CodexConfig();
  FileLock lock(file);
  auto old = readMaybe(file);
  if (!old) return codexFailed(file, old.error());
  std::string text = old->value_or("");
  auto lines = splitLines(text);
  int at = topLevelNotify(lines);
  std::string want = codexLine(e);
  std::string next;
  if (at >= 0 && codexLineVersion(lines[std::size_t(at)]).first) {
    if (lines[std::size_t(at)] == want) return Outcome{Result{file, false, "", ""}, std::nullopt};
    lines[std::size_t(at)] = want;
    next = joinLines(lines);
  } else if (at >= 0) {
    return Outcome{Result{file, false, "", "Codex already has a notify program; left alone"}, std::nullopt};
  } else {
    next = want + "\n" + text;
  }
  return saveToml(file, *old, next, e);
}

Outcome uninstallCodexNotify(const Env& e) {
  std::string file = e.CodexConfig();
  FileLock lock(file);
  auto old = readMaybe(file);
  if (!old) return codexFailed(file, old.error());
  if (!*old) return Outcome{Result{file, false, "", ""}, std::nullopt};
  auto lines = splitLines(**old);
  int at = topLevelNotify(lines);
  if (at < 0 || !codexLineVersion(lines[std::size_t(at)]).first) return Outcome{Result{file, false, "", ""}, std::nullopt};
  lines.erase(lines.begin() + at);
  return saveToml(file, *old, joinLines(lines), e);
}

Outcome removeCodexHooks(const Env& e) {
  std::string file = e.CodexHooksFile();
  auto exists = readMaybe(file);
  if (exists && !*exists) return Outcome{Result{file, false, "", ""}, std::nullopt};
  FileLock lock(file);
  auto st = loadSettings(file);
  if (!st) return codexFailed(file, st.error());
  if (auto d = refuseDoubled(file, st->doc, {"hooks"}, "")) return codexFailed(file, *d);
  auto ho = codexHooksObject(st->doc, false);
  if (!ho) return codexFailed(file, ho.error());
  if (!*ho) return Outcome{Result{file, false, "", ""}, std::nullopt};
  Value& hooks = **ho;
  bool dropped = false;
  std::vector<Member> snapshot = hooks.members;
  for (const auto& m : snapshot) {
    if (!m.val.isList()) continue;
    auto r = rebuildGroups(m.val, [](Value&) { return false; });
    if (!r.dropped) continue;
    dropped = true;
    Rebuilt rr{std::move(r.list), true};
    putBack(hooks, m.key, std::move(rr));
  }
  if (!dropped) return Outcome{Result{file, false, "", ""}, std::nullopt};
  if (hooks.members.empty() && st->doc.members.size() == 1) {
    Outcome o{Result{file, true, "", ""}, std::nullopt};
    auto b = backup(linkTarget(file), *st->raw, e);
    if (!b) return codexFailed(file, b.error());
    o.res.Backup = *b;
    if (std::remove(linkTarget(file).c_str()) != 0) o.err = Error::sys(errno, "remove " + file);
    return o;
  }
  return saveSettings(file, st->doc, st->raw, e);
}

struct HooksInfo {
  std::set<std::string> found;
  int version = 0;
};

HooksInfo codexHooksInfo(const Env& e) {
  HooksInfo out;
  auto st = loadSettings(e.CodexHooksFile());
  if (!st) return out;
  auto ho = codexHooksObject(st->doc, false);
  if (!ho || !*ho) return out;
  forEachOurs(**ho, [&](const std::string& ev, const Value&, int version) {
    bool first = out.found.empty();
    out.found.insert(ev);
    if (first || version < out.version) out.version = version;
    return true;
  });
  return out;
}

}  // namespace

bool isTableHeader(std::string_view line) { return trim(line).starts_with("["); }

std::string codexHookCommand(const Env& e) {
  return quoteCommand(e.Kelm) + " hook codex --hv " + std::to_string(kCodexVersion);
}

std::string codexHookHash(const std::string& event, const std::string& command, int timeout) {
  auto it = kSnake.find(event);
  Json j = Json::object();
  j["event_name"] = it == kSnake.end() ? event : it->second;
  Json h = Json::object();
  h["async"] = false;
  h["command"] = command;
  h["timeout"] = timeout;
  h["type"] = "command";
  j["hooks"] = Json::array({h});
  std::string text = j.dump();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return "sha256:" + hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

Outcome InstallCodex(const Env& e) {
  if (!e.CodexInstalled) return Outcome{Result{e.CodexHooksFile(), false, "", "Codex is not installed"}, std::nullopt};
  auto step = installCodexHooks(e);
  if (!step.o.ok()) return step.o;
  Outcome out = step.o;
  auto trust = writeCodexTrust(step.entries, ReadPrefs(e).codexTrust, e);
  if (!trust.o.ok()) {
    out.err = trust.o.err;
    return out;
  }
  Prefs p = ReadPrefs(e);
  p.codexTrust = trust.keys;
  if (auto w = WritePrefs(e, p); !w) {
    out.err = w.error();
    return out;
  }
  auto notify = installCodexNotify(e);
  if (!notify.ok()) {
    out.err = notify.err;
    return out;
  }
  out.res.Changed = step.o.res.Changed || trust.o.res.Changed || notify.res.Changed;
  out.res.Note = !notify.res.Note.empty() ? notify.res.Note : trust.o.res.Note;
  return out;
}

Outcome UninstallCodex(const Env& e) {
  Outcome out = removeCodexHooks(e);
  if (!out.ok()) return out;
  Prefs p = ReadPrefs(e);
  bool changed = out.res.Changed;
  if (!p.codexTrust.empty()) {
    auto t = writeCodexTrust({}, p.codexTrust, e);
    if (!t.o.ok()) {
      out.err = t.o.err;
      return out;
    }
    changed = changed || t.o.res.Changed;
    Prefs again = ReadPrefs(e);
    again.codexTrust.clear();
    if (auto w = WritePrefs(e, again); !w) {
      out.err = w.error();
      return out;
    }
  }
  auto n = uninstallCodexNotify(e);
  out.res.Changed = changed || n.res.Changed;
  out.err = n.err;
  return out;
}

kelm::Result<SetInfo> CodexInfo(const Env& e) {
  SetInfo si;
  si.required = kCodexVersion;
  auto hi = codexHooksInfo(e);
  if (!hi.found.empty()) {
    si.version = hi.version;
    for (const auto& ev : kCodexEvents)
      if (!hi.found.count(ev)) si.missing.push_back(ev);
    si.state = si.version < kCodexVersion ? "outdated" : !si.missing.empty() ? "partial" : "installed";
    return si;
  }
  auto text = readMaybe(e.CodexConfig());
  if (!text || !*text) return si;
  auto lines = splitLines(**text);
  int at = topLevelNotify(lines);
  if (at < 0) return si;
  auto [ours, v] = codexLineVersion(lines[std::size_t(at)]);
  if (!ours) return si;
  si.version = v;
  si.state = v >= kCodexVersion ? "installed" : "outdated";
  return si;
}

bool CodexStatus(const Env& e) {
  if (!codexHooksInfo(e).found.empty()) return true;
  auto text = readMaybe(e.CodexConfig());
  if (!text || !*text) return false;
  auto lines = splitLines(**text);
  int at = topLevelNotify(lines);
  return at >= 0 && codexLineVersion(lines[std::size_t(at)]).first;
}

}  // namespace kelm::hooks
