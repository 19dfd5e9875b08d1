#include "kelm/restore/resume.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"

namespace kelm::restore {

namespace {

enum class Kind { Flag, Value, KeyValue, Path, Paths, PathOrJson, PathsOrJson, Tools };

struct Keep {
  std::string canonical;
  Kind kind;
};

struct Tables {
  std::map<std::string, int, std::less<>> drop;  // option → further words it takes (-1: one, when not an option)
  std::map<std::string, Keep, std::less<>> keep;
};

const Tables& claudeTables() {
  static const Tables t = [] {
    Tables t;
    for (const char* o : {"-c", "--continue", "--fork-session", "-p", "--print"}) t.drop[o] = 0;
    t.drop["--session-id"] = 1;
    t.drop["-r"] = t.drop["--resume"] = -1;
    for (const char* o : {"--model", "--effort", "--fallback-model", "--permission-mode", "--agent",
                          "--setting-sources", "--autocompact"})
      t.keep[o] = {o, Kind::Value};
    t.keep["--add-dir"] = {"--add-dir", Kind::Paths};
    t.keep["--plugin-dir"] = {"--plugin-dir", Kind::Path};
    t.keep["--settings"] = {"--settings", Kind::PathOrJson};
    t.keep["--mcp-config"] = {"--mcp-config", Kind::PathsOrJson};
    for (const char* o : {"--allowedTools", "--allowed-tools", "--disallowedTools", "--disallowed-tools", "--tools"})
      t.keep[o] = {o, Kind::Tools};
    for (const char* o : {"--dangerously-skip-permissions", "--allow-dangerously-skip-permissions",
                          "--strict-mcp-config", "--disable-slash-commands", "--bare", "--safe-mode", "--restricted",
                          "--brief", "--chrome", "--no-chrome", "--ide", "--verbose"})
      t.keep[o] = {o, Kind::Flag};
    return t;
  }();
  return t;
}

const Tables& codexTables() {
  static const Tables t = [] {
    Tables t;
    for (const char* o : {"--last", "--all", "--include-non-interactive"}) t.drop[o] = 0;
    t.keep["-m"] = t.keep["--model"] = {"--model", Kind::Value};
    t.keep["-s"] = t.keep["--sandbox"] = {"--sandbox", Kind::Value};
    t.keep["-a"] = t.keep["--ask-for-approval"] = {"--ask-for-approval", Kind::Value};
    t.keep["-p"] = t.keep["--profile"] = {"--profile", Kind::Value};
    t.keep["-c"] = t.keep["--config"] = {"--config", Kind::KeyValue};
    for (const char* o : {"--enable", "--disable", "--local-provider"}) t.keep[o] = {o, Kind::Value};
    t.keep["--add-dir"] = {"--add-dir", Kind::Path};
    for (const char* o : {"--oss", "--search", "--approve-for-me", "--dangerously-bypass-approvals-and-sandbox",
                          "--dangerously-bypass-hook-trust", "--no-alt-screen", "--no-daemon", "--strict-config"})
      t.keep[o] = {o, Kind::Flag};
    return t;
  }();
  return t;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isOption(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

std::string lastElement(std::string_view w) {
  auto slash = w.rfind('/');
  std::string last = to_lower(slash == std::string_view::npos ? w : w.substr(slash + 1));
  if (last.ends_with(".exe")) last.resize(last.size() - 4);
  return last;
}

// The position just after the agent's program among the words, or -1.
int agentAt(std::string_view kind, const std::vector<std::string>& ws) {
  for (std::size_t i = 0; i < ws.size(); ++i) {
    std::string last = lastElement(ws[i]);
    bool is = last == kind;
    if (kind == "claude" && ws[i].find("claude-code/cli") != std::string::npos) is = true;
    if (kind == "codex" && ws[i].find("@openai/codex/") != std::string::npos && last.ends_with(".js")) is = true;
    if (is) return int(i + 1);
  }
  return -1;
}

bool exists(const std::string& path) {
  std::string p = path;
  if (p.starts_with("~/")) p = internal::userHome() + p.substr(1);
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The shortest runs of leading words that name something that exists (or,
// with json, a JSON object); one run unless many.
std::vector<std::string> rejoin(const std::vector<std::string>& ws, bool many, bool json) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at < ws.size()) {
    bool found = false;
    std::string text;
    for (std::size_t end = at; end < ws.size(); ++end) {
      text += (end > at ? " " : "") + ws[end];
      if (exists(text) || (json && text.starts_with("{") && Json::accept(text))) {
        kept.push_back(text);
        at = end + 1;
        found = true;
        break;
      }
    }
    if (!found || !many) break;
  }
  return kept;
}

bool balanced(std::string_view s) { return std::count(s.begin(), s.end(), '(') == std::count(s.begin(), s.end(), ')'); }

}  // namespace

namespace internal {

std::string userHome() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string clockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace internal

std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool validConversationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string ClaudeDir() {
  if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && *d) return d;
  return internal::userHome() + "/.claude";
}

std::string CodexDir() {
  if (const char* d = std::getenv("CODEX_HOME"); d && *d) return d;
  return internal::userHome() + "/.codex";
}

std::string RecordPath(const Agent& agent) {
  if (!validConversationID(agent.id)) return "";
  std::vector<std::string> patterns;
  if (agent.kind == "codex") {
    patterns.push_back(CodexDir() + "/sessions/*/*/*/rollout-*" + agent.id + ".jsonl");
  } else if (agent.kind == "claude") {
    if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && *d)
      patterns.push_back(std::string(d) + "/projects/*/" + agent.id + ".jsonl");
    patterns.push_back(internal::userHome() + "/.claude/projects/*/" + agent.id + ".jsonl");
  }
  std::string best;
  struct timespec bestAt{};
  for (const auto& pattern : patterns) {
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st{};
        if (::stat(g.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        bool newer = best.empty() || st.st_mtim.tv_sec > bestAt.tv_sec ||
                     (st.st_mtim.tv_sec == bestAt.tv_sec && st.st_mtim.tv_nsec > bestAt.tv_nsec);
        if (newer) {
          best = g.gl_pathv[i];
          bestAt = st.st_mtim;
        }
      }
    }
    ::globfree(&g);
  }
  return best;
}

bool HasRecord(const Agent& agent) { return !RecordPath(agent).empty(); }

std::string ResumeLine(std::string_view kind, std::string_view id) {
  if (kind == "claude") return id.empty() ? "claude --continue" : "claude --resume " + std::string(id);
  if (kind == "codex") return id.empty() ? "codex resume --last" : "codex resume " + std::string(id);
  return "";
}

Carried resumeOptions(std::string_view kind, std::string_view args) {
  Carried c;
  const Tables* t = kind == "claude" ? &claudeTables() : kind == "codex" ? &codexTables() : nullptr;
  if (!t) return c;
  auto ws = words(args);
  int at = agentAt(kind, ws);
  if (at < 0) return c;
  std::size_t i = std::size_t(at);
  if (kind == "codex" && i < ws.size() && ws[i] == "resume") ++i;
  // Written options, for leaving out exact repeats.
  std::vector<std::pair<std::string, std::vector<std::string>>> written;
  while (i < ws.size()) {
    const std::string& w = ws[i];
    if (!isOption(w)) {
      ++i;
      continue;
    }
    auto eq = w.find('=');
    std::string name = w.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = w.substr(eq + 1);
    ++i;
    if (auto d = t->drop.find(name); d != t->drop.end()) {
      if (attached) continue;
      if (d->second == 1 && i < ws.size()) ++i;
      if (d->second == -1 && i < ws.size() && !isOption(ws[i])) ++i;
      continue;
    }
    std::vector<std::string> values;
    if (attached) values.push_back(*attached);
    while (i < ws.size() && !isOption(ws[i])) values.push_back(ws[i++]);
    auto k = t->keep.find(name);
    if (k == t->keep.end()) {
      c.leftOut.push_back(name);
      continue;
    }
    std::vector<std::string> out;
    bool valid = false;
    switch (k->second.kind) {
      case Kind::Flag:
        valid = true;
        if (attached) c.leftOut.push_back(name);
        break;
      case Kind::Value:
        valid = !values.empty();
        if (valid) out.push_back(shq(values[0]));
        break;
      case Kind::KeyValue:
        valid = !values.empty() && values[0].find('=') != std::string::npos &&
                values[0].find_first_of("\"'") == std::string::npos;
        if (valid) out.push_back(shq(values[0]));
        break;
      case Kind::Path:
      case Kind::Paths:
      case Kind::PathOrJson:
      case Kind::PathsOrJson: {
        bool many = k->second.kind == Kind::Paths || k->second.kind == Kind::PathsOrJson;
        bool json = k->second.kind == Kind::PathOrJson || k->second.kind == Kind::PathsOrJson;
        auto items = rejoin(values, many, json);
        valid = !items.empty();
        for (const auto& it : items) out.push_back(shq(it));
        break;
      }
      case Kind::Tools:
        valid = !values.empty() && std::all_of(values.begin(), values.end(), balanced);
        if (valid)
          for (const auto& v : values) out.push_back(shq(v));
        break;
    }
    if (!valid) {
      c.leftOut.push_back(name);
      continue;
    }
    const std::string& canon = k->second.canonical;
    bool repeat = std::any_of(written.begin(), written.end(),
                              [&](const auto& p) { return p.first == canon && p.second == out; });
    if (repeat) continue;
    written.emplace_back(canon, out);
    c.kept.push_back(canon);
    c.kept.insert(c.kept.end(), out.begin(), out.end());
  }
  return c;
}

Resumed resumeWith(const std::optional<Agent>& agent, std::string_view args) {
  if (!agent) return {};
  // An id that is not one of ours could carry shell text to a prompt.
  std::string id = validConversationID(agent->id) ? agent->id : "";
  std::string line = ResumeLine(agent->kind, id);
  if (line.empty()) return {};
  auto c = resumeOptions(agent->kind, args);
  for (const auto& w : c.kept) line += " " + w;
  // The line is typed at a prompt and printed: what the snapshot carried
  // must not steer the line editor or the terminal.
  for (auto& w : c.leftOut) w = printable(w);
  return {printable(line), c.leftOut};
}

Decision Decide(const Pane& pane, const ApplyOptions& options) {
  Decision d;
  auto r = resumeWith(pane.agent, pane.args);
  if (!r.line.empty()) {
    d.Line = r.line;
    d.LeftOut = r.leftOut;
    const RecordTest& has = options.HasRecord;
    if (!validConversationID(pane.agent->id)) {
      d.Action = "type";
      d.Reason = "no conversation id in the snapshot";
    } else if (!options.Resume) {
      d.Action = "type";
      d.Reason = "resuming agents is off";
    } else if (has ? has(*pane.agent) : HasRecord(*pane.agent)) {
      d.Action = "run";
    } else {
      d.Action = "type";
      d.Reason = "no record of conversation " + pane.agent->id + " on this machine";
      d.NoRecord = true;
    }
    return d;
  }
  if (pane.agent) return d;
  if (pane.args.empty() && (pane.command.empty() || IsShell(pane.command))) return d;
  d.Action = "command";
  return d;
}

void Counts::add(const Decision& d) {
  if (d.Action == "run") ++Resumes;
  else if (d.Action == "type") {
    ++Typed;
    if (d.NoRecord) ++NoRecord;
  } else if (d.Action == "command")
    ++Commands;
}

Counts CountPanes(const Snapshot& snap, const std::set<std::string>* sessions, const ApplyOptions& options) {
  Counts c;
  for (const auto& se : snap.sessions) {
    if (sessions && !sessions->contains(se.name)) continue;
    for (const auto& w : se.windows)
      for (const auto& p : w.panes) c.add(Decide(p, options));
  }
  return c;
}

StartDir dir(const std::string& folder, const std::string& home) {
  if (folder.empty()) return {home, ""};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {folder, ""};
  return {home, "(" + folder + " is gone; this pane starts in " + home + ")"};
}

std::string paneCommand(const std::string& note, const Pane& pane, const ApplyOptions& options) {
  std::vector<std::string> notes;
  std::string first = "restored by kelm";
  if (options.Stopped) first += " — tmux stopped around " + internal::clockText(*options.Stopped);
  notes.push_back(first);
  if (!note.empty()) notes.push_back(note);
  Decision d = Decide(pane, options);
  std::string kind = pane.agent ? pane.agent->kind : "";
  if (d.Action == "run") notes.push_back(kind + " was running here; resuming it: " + d.Line);
  else if (d.Action == "type")
    notes.push_back(kind + " was running here; its resume line is typed below — Enter runs it (" + d.Reason + ")");
  else if (pane.agent)
    notes.push_back(kind + " was running here");
  else if (!pane.args.empty())
    notes.push_back("was running: " + pane.args + "  (not started again)");
  else if (!pane.command.empty() && !IsShell(pane.command))
    notes.push_back("was running: " + pane.command + "  (not started again)");

  std::string line;
  if (!pane.scrollback.empty()) line += "cat -- " + shq(pane.scrollback) + " 2>/dev/null; ";
  line += "printf '\\033[2m%s\\033[0m\\n'";
  // The notes are the snapshot's texts (a folder, a command line), printed
  // in the pane: none of them may steer its terminal.
  for (const auto& n : notes) line += " " + shq(printable(n));
  line += "; exec \"${SHELL:-/bin/sh}\" -l";
  return line;
}

}  // namespace kelm::restore
