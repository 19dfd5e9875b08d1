// Claude Code's permission and stop questions: which files a worker may edit,
// which tmux servers a shell command may stop, and whether a turn may end.

#include <dirent.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/hookclient/hookclient.hpp"
#include "kelm/orch/owns.hpp"
#include "kelm/restore/socket.hpp"
#include "kelm/usage/guard.hpp"
#include "kelm/base/files.hpp"

namespace kelm::hookclient {

namespace {

// tmuxGuard puts "kelm: " before these texts. The process test looks for the opening words of the
// two below, so a change there has to be made in both places.
const char* const kPkillReason =
    "pkill/killall of tmux stops every tmux server of this user, the one holding all of this machine's sessions "
    "included. Stop a test server by its socket instead: tmux -S <socket> kill-server.";
const char* const kUnnamedReason =
    "tmux kill-server without -S or -L stops the default server -- when TMUX_TMPDIR names a directory that does not "
    "exist, tmux falls back to /tmp, which is the server holding all of this machine's sessions, this agent's "
    "included. Name the server to stop: tmux -S <socket> kill-server (or -L <name>, with its TMUX_TMPDIR made first).";
const char* const kOwnReason =
    "that is the tmux server this agent runs in, holding all of this machine's sessions: it is not stopped from here.";

// A missing key and a value that is not a string both give "", so callers treat a malformed field
// like an absent one.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Strips every quote at either end without pairing them, so "'tmux'" with both kinds around it
// still gives tmux.
std::string unquote(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return std::string(w);
}

// Matches by suffix so that /usr/bin/tmux counts too. A word starting with $ counts because the
// shell may expand it to tmux.
bool tmuxish(std::string_view w) {
  std::string u = unquote(w);
  return u.ends_with("tmux") || u.starts_with("$");
}

// The shell alone knows what such a word becomes, so no socket path can be worked out from it.
bool unresolved(std::string_view s) { return s.find_first_of("$`") != std::string_view::npos; }

std::string deny(const std::string& reason) {
  Json j = Json::object();
  j["hookSpecificOutput"] = {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"},
                             {"permissionDecisionReason", reason}};
  return compact(j, true);
}

std::string kelmCommand() {
  return own_program().value_or("kelm");
}

}  // namespace

// Reads several pane options with a single tmux call. Two names become the format
// "#{@kelm-owns}\t#{@kelm-root}", and the printed line is split at the tabs back into one value
// per name, in the order asked. Any failure gives nullopt.
std::optional<std::vector<std::string>> paneOptions(const std::string& socket, const std::string& pane,
                                                    const std::vector<std::string>& names) {
  if (socket.empty() || pane.empty() || names.empty()) return std::nullopt;
  std::string bin;
  if (auto p = look_path("tmux")) bin = *p;
  else if (const char* v = std::getenv("VARLITH_TMUX_BIN"); v && *v) bin = v;
  else bin = "tmux";
  std::string format;
  for (const auto& n : names) format += (format.empty() ? "#{" : "\t#{") + n + "}";
  RunOptions o;
  o.argv = {bin, "-S", socket, "display-message", "-p", "-t", pane, format};
  // The hook's answer waits for this call, so a tmux server that hangs may cost half a second and
  // no more.
  o.timeout = std::chrono::milliseconds(500);
  o.max_output = 1 << 20;
  auto r = run(o);
  if (!r || !r->ok()) return std::nullopt;
  // Only line ends are cut. A trailing tab must stay, since it marks an empty last value:
  // "src/api\t" splits into "src/api" and "".
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    auto tab = out.find('\t', from);
    parts.push_back(out.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  // A value that itself holds a tab yields too many parts. The whole answer is then refused, as
  // the values could no longer be matched to their names.
  if (parts.size() != names.size()) return std::nullopt;
  return parts;
}

// No answer from tmux and an empty pattern list look the same to the caller: the pane has no
// ownership rule.
std::optional<Owns> paneOwnsOf(const std::string& socket, const std::string& pane) {
  auto v = paneOptions(socket, pane, {"@kelm-owns", "@kelm-root"});
  if (!v) return std::nullopt;
  Owns o{orch::ParseOwns((*v)[0]), (*v)[1]};
  if (o.patterns.empty()) return std::nullopt;
  return o;
}

// Reads at most 64 KiB; anything after that is ignored. A file that cannot be opened counts as no
// goal.
std::string ReadGoal(const std::string& path) {
  if (path.empty()) return "";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text(65536, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return std::string(trim(text));
}

// Any entry besides . and .. counts, whichever pane it belongs to. This only decides whether
// asking tmux is worth a process start.
bool anyGoalFile(const std::string& home) {
  DIR* d = ::opendir((home + "/goals").c_str());
  // A folder that cannot be read says nothing: tmux is asked.
  if (!d) return errno != ENOENT && errno != ENOTDIR;
  bool any = false;
  while (dirent* e = ::readdir(d))
    if (std::string_view name = e->d_name; name != "." && name != "..") {
      any = true;
      break;
    }
  ::closedir(d);
  return any;
}

// The pane option holds the path of the goal file, not its text, so the text is read from disk at
// each stop.
std::string paneGoalOf(const std::string& home, const std::string& socket, const std::string& pane) {
  if (!anyGoalFile(home)) return "";
  auto v = paneOptions(socket, pane, {"@kelm-goal"});
  return v ? ReadGoal((*v)[0]) : "";
}

// Gives nullopt when the guard is off, and a verdict with stop unset when it is on but has no
// objection. stopDecision carries on in both cases.
std::optional<Verdict> homeGuardOf(const std::string& home) {
  auto env = usage::DefaultEnv(home);
  auto cfg = usage::ReadGuard(env);
  if (!cfg.On) return std::nullopt;
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  std::string profile = dir && *dir ? base_name(dir) : "";
  auto v = usage::GuardFor(cfg, "claude", profile, env);
  return Verdict{v.Stop, v.Reason};
}

// Returns the deny answer, or "" for no objection. The checks on the payload come first because
// owns() may start a tmux process, which is worth it only for an edit with a known path.
std::string ownsCheck(std::string_view agent, std::string_view event, const Json& payload, const PaneOwns& owns) {
  if (agent != "claude" || event != "PreToolUse") return "";
  std::string tool = str(payload, "tool_name");
  const char* key = tool == "Edit" || tool == "MultiEdit" || tool == "Write" ? "file_path"
                    : tool == "NotebookEdit"                                 ? "notebook_path"
                                                                             : nullptr;
  if (!key) return "";
  auto input = payload.find("tool_input");
  if (input == payload.end() || !input->is_object()) return "";
  std::string path = str(*input, key);
  if (path.empty()) return "";
  auto o = owns();
  if (!o || o->patterns.empty()) return "";
  std::string cwd = str(payload, "cwd");
  // Without a root of its own, the pane's patterns are taken relative to the folder the agent
  // works in.
  std::string root = o->root.empty() ? cwd : o->root;
  if (!path.starts_with("/") && !cwd.empty()) path = cwd + "/" + path;
  // The reason from MayEdit already starts with "kelm: ", as the process test shows, so no prefix
  // is added here.
  auto [ok, why] = orch::MayEdit(o->patterns, root, path);
  return ok ? "" : deny(why);
}

std::string tmuxGuard(std::string_view agent, std::string_view event, const Json& payload, const std::string& socket) {
  if (agent != "claude" || event != "PreToolUse" || str(payload, "tool_name") != "Bash") return "";
  auto input = payload.find("tool_input");
  if (input == payload.end() || !input->is_object()) return "";
  std::string command = str(*input, "command");
  if (command.empty()) return "";
  std::string why = tmuxKillReason(command, socket);
  return why.empty() ? "" : deny("kelm: " + why);
}

// Chooses between letting the turn end (""), stopping the loop for good, and keeping the turn
// going with the goal as the reason. The guard comes before the goal, so a spent allowance ends
// the loop even while the goal is unmet.
std::string stopDecision(std::string_view agent, std::string_view event, const Json& payload, const PaneGoal& goal,
                         const HomeGuard& guard) {
  if (agent != "claude" || event != "Stop") return "";
  bool active = false;
  if (auto it = payload.find("stop_hook_active"); it != payload.end() && it->is_boolean()) active = it->get<bool>();
  std::string text = goal();
  // With stop_hook_active set, a stop hook has already kept this turn going. The guard is
  // therefore still consulted, even if this pane has no goal.
  if (text.empty() && !active) return "";
  if (auto v = guard(); v && v->stop) {
    Json j = Json::object();
    j["continue"] = false;
    j["stopReason"] = "kelm usage guard: " + v->reason + ". The loop is stopped: kelm usage guard off to go on anyway.";
    return compact(j, true);
  }
  if (text.empty()) return "";
  Json j = Json::object();
  j["decision"] = "block";
  j["reason"] = text +
                "\n\n(kelm goal: this pane has a goal, so kelm kept the turn going. When the goal is met, or cannot be "
                "met, run `" +
                kelmCommand() + " goal clear` and stop.)";
  return compact(j, true);
}

// Drops the bodies of here-documents, whose lines are data and not commands. "cat <<EOF", "tmux
// kill-server", "EOF", "ls" on four lines becomes "cat <<EOF" and "ls": the opening line stays,
// the closing one goes with the body.
std::string commandWords(std::string_view command) {
  if (command.find("<<") == std::string_view::npos) return std::string(command);
  static const RE2 heredoc(R"(<<-?\s*['"]?([A-Za-z_][A-Za-z0-9_]*)['"]?)");
  std::string out, delim;
  bool inBody = false, first = true;
  while (true) {
    auto nl = command.find('\n');
    std::string_view line = command.substr(0, nl);
    if (inBody) {
      // Trimmed because <<- allows tabs before the closing word.
      if (trim(line) == delim) inBody = false;
    } else {
      out += (first ? "" : "\n") + std::string(line);
      first = false;
      std::string d;
      if (RE2::PartialMatch(line, heredoc, &d)) {
        delim = d;
        inBody = true;
      }
    }
    if (nl == std::string_view::npos) break;
    command.remove_prefix(nl + 1);
  }
  return out;
}

// Splits shell text into simple commands, each a list of words with its quotes removed. "echo
// 'tmux kill-server'; ls" gives {echo, _} and {ls}. Doubled separators such as && only produce an
// empty command, which is not stored.
std::vector<std::vector<std::string>> segments(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> seg;
  std::string word;
  // hasWord tells an empty quoted word from no word at all: in "-L '' x" the '' must keep its
  // place, or x would be taken as the value of -L.
  bool hasWord = false, spaced = false;
  auto endWord = [&] {
    // A quoted phrase with blanks is an argument such as a message. The placeholder keeps its
    // position without letting its text match a command name.
    if (hasWord) seg.push_back(spaced ? "_" : word);
    word.clear();
    hasWord = spaced = false;
  };
  auto endSeg = [&] {
    endWord();
    if (!seg.empty()) out.push_back(std::move(seg));
    seg.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\n': case ';': case '|': case '&': case '(': case ')':
        endSeg();
        break;
      case ' ': case '\t':
        endWord();
        break;
      case '\'': case '"': {
        auto close = text.find(c, i + 1);
        std::string_view part = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        if (part.find_first_of(" \t\n") != std::string_view::npos) spaced = true;
        word += part;
        hasWord = true;
        // Lands on the closing quote, which the loop's increment then steps over. An unclosed
        // quote takes the rest of the text.
        i = close == std::string_view::npos ? text.size() : close;
        break;
      }
      case '\\':
        // The escaped character joins the word without its usual meaning, so \; does not end the
        // command. A backslash at the very end stands for itself.
        if (i + 1 < text.size()) ++i;
        word += text[i];
        hasWord = true;
        break;
      default:
        word += c;
        hasWord = true;
    }
  }
  // The last command has no separator after it.
  endSeg();
  return out;
}

// Returns why the command may not run, or "". Each simple command is judged by itself, but tmpdir
// carries over from one to the next, so "export TMUX_TMPDIR=/x; tmux -L a kill-server" is resolved
// under /x.
std::string tmuxKillReason(std::string_view command, const std::string& socket) {
  std::string own = socket.empty() ? "" : restore::canonical(socket);
  const char* t = std::getenv("TMUX_TMPDIR");
  std::string tmpdir = t ? t : "";
  for (const auto& words : segments(commandWords(command))) {
    for (const auto& w : words)
      if (w.starts_with("TMUX_TMPDIR=")) tmpdir = unquote(std::string_view(w).substr(12));
    std::size_t i = 0;
    // Steps over assignments and wrappers to the real program: in "A=1 sudo pkill tmux" i ends at
    // 2, on pkill.
    while (i < words.size() &&
           (words[i].find('=') != std::string::npos || words[i] == "env" || words[i] == "sudo" ||
            words[i] == "command" || words[i] == "exec"))
      ++i;
    if (i < words.size()) {
      std::string cmd = unquote(words[i]);
      if (cmd == "pkill" || cmd == "killall")
        for (std::size_t j = i + 1; j < words.size(); ++j)
          if (unquote(words[j]).find("tmux") != std::string::npos) return kPkillReason;
    }
    std::size_t kill = words.size();
    // Searches from the end, so that the flags before the last kill-server are all looked at.
    for (std::size_t j = words.size(); j-- > 0;)
      if (words[j] == "kill-server") {
        kill = j;
        break;
      }
    if (kill == words.size()) continue;
    bool tmux = false;
    // Without a tmux-like word in front, kill-server is just text, as in "echo kill-server".
    for (std::size_t j = 0; j < kill; ++j) tmux = tmux || tmuxish(words[j]);
    if (!tmux) continue;
    enum { none, known, unknown } target = none;
    std::string path;
    // The flag's value must also lie before kill-server. In "tmux -S kill-server" the flag has no
    // value, so target stays none and the command is refused as unnamed.
    for (std::size_t j = 0; j + 1 < kill; ++j) {
      std::string next = unquote(words[j + 1]);
      if (words[j] == "-L") {
        // A name given with -L is looked up under tmpdir, so an expansion in either one leaves the
        // path open. -S carries the full path and does not depend on tmpdir.
        if (unresolved(next) || unresolved(tmpdir)) target = unknown;
        else target = known, path = restore::socketIn(tmpdir, next);
      } else if (words[j] == "-S") {
        if (unresolved(next)) target = unknown;
        else target = known, path = restore::canonical(next);
      }
    }
    if (target == none) return kUnnamedReason;
    // Both sides went through the restore helpers, so two spellings of one socket can be compared
    // as strings. own is empty when TMUX is not set, and then there is nothing to compare with.
    if (target == known && !own.empty() && path == own) return kOwnReason;
  }
  return "";
}

}  // namespace kelm::hookclient
