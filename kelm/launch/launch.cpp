/*
 * Looks up which coding agents are installed, and starts one in a tmux pane with an optional first
 * prompt. Finder searches the disk first and asks the login shell only about programs it did not
 * find there; mu_ is held through that search, while last_ has its own lock so that an earlier
 * answer can be read meanwhile. internal::start types the command at a shell, waits until the
 * agent's screen stands still, checks that no question is shown, pastes the prompt and sends
 * Enter. ShellOnly and PaneProcess ask what the pane runs, since that can change between two
 * steps.
 */
#include "kelm/launch/launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/restore/typing.hpp"
#include "kelm/watch/prompt_parser.hpp"

namespace kelm::launch {

namespace {

using Clock = std::chrono::steady_clock;

// Counted from the end of a search, since at_ is set after find returns.
constexpr std::chrono::minutes kCacheLife{5};
constexpr std::chrono::seconds kShellLimit{5};
constexpr std::size_t kMaxPrompt = 4000;

bool isSpace(char32_t c) {
  static constexpr std::u32string_view spaces = U"\t\n\v\f\r \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000";
  return (c >= 0x2000 && c <= 0x200a) || spaces.find(c) != std::u32string_view::npos;
}

// The text as code points; every byte that is not part of valid UTF-8
// becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a stray continuation byte or one from 0xF8 up gives 0 and is
    // rejected.
    std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xc0) == 0x80;
      c = (c << 6) | (cb & 0x3f);
    }
    // The smallest code point that needs n bytes, to refuse overlong forms: C0 80 decodes to 0,
    // below 0x80.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))) ok = false;
    if (!ok) {
      out += U'\ufffd';
      // Only one byte is skipped, so the next is tried as a new start: C3 28 becomes U+FFFD and
      // '('.
      ++i;
      continue;
    }
    out += c;
    i += n;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// stat follows links, so a link counts by its target; any one of the three execute bits is enough.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The foreground process group of the terminal that the process pid has,
// from /proc/<pid>/stat; 0 when unknown.
int foregroundGroup(int pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // After the command name in parentheses: state ppid pgrp session tty_nr tpgid.
  auto close = stat->rfind(')');
  // The search runs from the end because a command name may itself contain parentheses and spaces.
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 0; field < 6; ++field) {
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return 0;
    rest.remove_prefix(b);
    auto e = rest.find(' ');
    std::string_view value = rest.substr(0, e);
    if (field == 5) {
      int v = 0;
      for (char ch : value) {
        // Without a terminal the field is -1, and the minus sign gives 0.
        if (ch < '0' || ch > '9') return 0;
        v = v * 10 + (ch - '0');
        // Stops before the multiplication by ten could overflow.
        if (v > 1 << 24) return 0;
      }
      return v;
    }
    if (e == std::string_view::npos) return 0;
    rest.remove_prefix(e);
  }
  return 0;
}

// The pane's own process, asked once per start.
class PaneProcess {
 public:
  PaneProcess(const restore::Tmux& tmux, std::string pane) : tmux_(tmux), pane_(std::move(pane)) {}

  // Whether the program in the pane's foreground is the agent: the one that
  // typing its command at the pane's shell started.
  bool runsAgent(const Ctx& ctx, const Agent& agent) {
    // Kept once known; after a failed or empty answer pid_ is still 0 and the next call asks
    // again.
    if (pid_ <= 0) {
      auto answer = tmux_.Run(ctx, {"display-message", "-p", "-t", pane_, "#{pane_pid}"});
      if (!answer) return false;
      std::string_view t = trim(*answer);
      int v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9' || v > 1 << 24) return false;
        v = v * 10 + (ch - '0');
      }
      pid_ = v;
    }
    int group = pid_ > 0 ? foregroundGroup(pid_) : 0;
    if (group <= 0) return false;
    // A process group bears its leader's pid, so the group id names the process whose arguments
    // are read.
    auto argv = proc::Args(group);
    return argv && internal::isAgentProcess(*argv, agent.Command);
  }

 private:
  const restore::Tmux& tmux_;
  std::string pane_;
  int pid_ = 0;
};

// Passes every command on, except that it refuses to send keys unless the
// pane runs a shell at that moment: the start line is meant for a shell and
// for nothing the shell (or its start-up files) may have started instead.
class ShellOnly : public restore::Tmux {
 public:
  ShellOnly(const restore::Tmux& inner, std::string pane) : inner_(inner), pane_(std::move(pane)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override {
    // Asked anew before each send-keys, as the program in front can change between two. The empty
    // answer has its own test because isShell takes an empty name for a shell.
    if (!args.empty() && args[0] == "send-keys") {
      auto command = inner_.Run(ctx, {"display-message", "-p", "-t", pane_, "#{pane_current_command}"});
      // An empty answer: tmux no longer knows the pane.
      if (!command || trim(*command).empty() || !internal::isShell(trim(*command)))
        return fail("the pane does not run a shell");
    }
    return inner_.Run(ctx, args);
  }

 private:
  const restore::Tmux& inner_;
  std::string pane_;
};

// "-zsh" gives "zsh" and "C:\Tools\CMD.EXE" gives "cmd"; lower-casing comes before the ".exe" test
// so that its spelling does not matter.
std::string baseName(std::string_view word) {
  std::string w(trim(word));
  for (auto& c : w)
    if (c == '\\') c = '/';
  if (auto slash = w.rfind('/'); slash != std::string::npos) w = w.substr(slash + 1);
  if (w.starts_with('-')) w.erase(0, 1);
  w = to_lower(w);
  if (w.ends_with(".exe")) w.resize(w.size() - 4);
  return w;
}

}  // namespace

const std::vector<Agent>& Agents() {
  static const std::vector<Agent> agents = {
      {"claude", "Claude Code", "claude"},
      {"codex", "Codex", "codex"},
      {"gemini", "Gemini CLI", "gemini"},
  };
  return agents;
}

void to_json(Json& j, const Agent& a) {
  j = Json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
}

// Line ends are settled first: a lone CR would otherwise be dropped below as a control character
// and join two lines. Trimming follows the dropping, so spaces hidden behind control characters go
// too.
std::string CleanPrompt(std::string_view prompt) {
  std::string lf;
  lf.reserve(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != '\r') {
      lf += prompt[i];
      continue;
    }
    lf += '\n';
    if (i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
  }
  std::u32string kept;
  for (char32_t c : decode(lf)) {
    bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    if (!control || c == '\n' || c == '\t') kept += c;
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && isSpace(kept[b])) ++b;
  while (e > b && isSpace(kept[e - 1])) --e;
  std::u32string_view t = std::u32string_view(kept).substr(b, e - b);
  // Cut by code points, so no multi-byte character is split: 5000 two-byte letters leave 4000, or
  // 8000 bytes.
  return encode(t.substr(0, kMaxPrompt));
}

// Made shared because lookSoon's thread needs a share in the finder; an unset variable leaves its
// field empty.
std::shared_ptr<Finder> NewFinder() {
  auto f = std::make_shared<Finder>();
  if (const char* home = std::getenv("HOME")) f->Home = home;
  if (const char* shell = std::getenv("SHELL")) f->Shell = shell;
  return f;
}

// mu_ stays locked through the search, so callers that arrive meanwhile wait and then get its
// answer from the cache. lastMu_ is taken either alone or after mu_; the reverse order could
// deadlock.
std::vector<std::string> Finder::Installed() {
  std::lock_guard lock(mu_);
  if (found_ && Clock::now() - at_ < kCacheLife) return *found_;
  found_ = find();
  at_ = Clock::now();
  {
    std::lock_guard last(lastMu_);
    last_ = found_;
  }
  return *found_;
}

void Finder::lookSoon() {
  if (looking_.exchange(true)) return;
  // The detached thread owns a share, so the finder outlives the look. A finder not held by a
  // shared_ptr, such as one on the stack, cannot give one and looks on the caller's thread.
  if (auto self = weak_from_this().lock()) {
    std::thread([self] {
      self->Installed();
      self->looking_ = false;
    }).detach();
  } else {
    Installed();
    looking_ = false;
  }
}

std::vector<std::string> Finder::Current() {
  if (auto known = Known()) return *known;
  lookSoon();
  {
    std::lock_guard last(lastMu_);
    if (last_) return *last_;
  }
  std::vector<std::string> ids;
  for (const auto& a : Agents())
    if (onDisk(a.Command)) ids.push_back(a.ID);
  // Until the first look ends, what the disk showed is the last answer: the
  // version answer asks on every request, and must not look again each time.
  std::lock_guard last(lastMu_);
  // The look may have ended since last_ was read; its fuller answer is then kept.
  if (!last_) last_ = ids;
  return *last_;
}

std::optional<std::vector<std::string>> Finder::CurrentNow() {
  if (auto known = Known()) return known;
  {
    std::lock_guard last(lastMu_);
    // Returns before lookSoon, so this call starts no first look by itself.
    if (!last_) return std::nullopt;
  }
  lookSoon();
  std::lock_guard last(lastMu_);
  return last_;
}

std::optional<std::vector<std::string>> Finder::Known() {
  // A search in progress holds mu_; try_to_lock makes that count as no answer instead of waiting
  // for it.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !found_ || Clock::now() - at_ >= kCacheLife) return std::nullopt;
  return *found_;
}

bool Finder::Has(std::string_view id) {
  for (const auto& have : Installed())
    if (have == id) return true;
  return false;
}

bool Finder::onDisk(const std::string& program) const {
  if (look_path(program)) return true;
  std::string home = Home.empty() ? "" : Home + "/";
  std::vector<std::string> folders = {home + ".local/bin", home + ".claude/local", home + ".npm-global/bin",
                                      home + ".bun/bin",   home + ".volta/bin",    home + ".cargo/bin"};
  if (system.empty())
    folders.insert(folders.end(), {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"});
  else
    folders.insert(folders.end(), system.begin(), system.end());
  for (const auto& dir : folders)
    if (executableFile(dir + "/" + program)) return true;
  return false;
}

std::vector<std::string> Finder::askShell(const std::vector<std::string>& programs) const {
  if (Shell.empty()) return {};
  // The names come from the agent table only, never from outside.
  std::string script;
  for (const auto& p : programs) script += "command -v " + p + " >/dev/null 2>&1 && echo " + p + "\n";
  RunOptions o;
  o.argv = {Shell, "-lc", script};
  o.timeout = kShellLimit;
  o.max_output = 64 << 10;
  auto r = run(o);
  // A non-zero status is no failure when names were printed: if the last program is missing, its
  // line ends the script with such a status.
  if (!r || r->timed_out || (!r->ok() && r->out.empty())) return {};
  std::vector<std::string> names;
  std::string_view out = r->out;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = trim(out.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return names;
}

std::vector<std::string> Finder::find() const {
  std::set<std::string> installed;
  std::vector<std::string> missing;
  for (const auto& a : Agents()) {
    if (onDisk(a.Command))
      installed.insert(a.ID);
    else
      missing.push_back(a.Command);
  }
  // Starting a login shell is slow, so it is asked only when something is missing. Only lines that
  // equal a command count, which drops any greeting a profile prints.
  if (!missing.empty()) {
    auto confirmed = askShell(missing);
    for (const auto& a : Agents())
      if (std::find(confirmed.begin(), confirmed.end(), a.Command) != confirmed.end()) installed.insert(a.ID);
  }
  // Rebuilt from the table, because the set is sorted by id.
  std::vector<std::string> ids;
  for (const auto& a : Agents())
    if (installed.contains(a.ID)) ids.push_back(a.ID);
  return ids;
}

namespace internal {

bool isShell(std::string_view command) {
  static const std::set<std::string, std::less<>> shells = {
      "sh", "bash",   "zsh",   "fish", "dash",  "ksh",  "tcsh",       "csh",
      "nu", "elvish", "xonsh", "env",  "login", "pwsh", "powershell", "cmd",
  };
  std::string c = baseName(command);
  return c.empty() || shells.contains(c);
}

// command is compared with a lower-cased name without path, so it must be written that way. Only
// the first argument after a runner is looked at: in "node server.js claude" the script is
// server.js, so the answer is false.
bool isAgentProcess(const std::vector<std::string>& argv, std::string_view command) {
  static const std::set<std::string, std::less<>> runners = {"node", "nodejs", "bun", "deno", "python", "python3"};
  if (argv.empty() || command.empty()) return false;
  if (baseName(argv[0]) == command) return true;
  if (argv.size() < 2 || !runners.contains(baseName(argv[0]))) return false;
  std::string script = baseName(argv[1]);
  std::string_view name = script;
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".py"})
    if (name.ends_with(ext)) name.remove_suffix(ext.size());
  return name == command;
}

void sleep(const Ctx& ctx, std::chrono::milliseconds d) {
  auto until = Clock::now() + ctx.bound(d);
  std::mutex m;
  // Nothing notifies cv; only the time or a stop request ends the wait.
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, ctx.stop(), until, [] { return false; });
}

Ready waitReady(const Ctx& ctx, const restore::Tmux& tmux, const std::string& pane, const Agent& agent,
                const Timing& timing) {
  const auto deadline = Clock::now() + timing.readyLimit;
  PaneProcess process(tmux, pane);
  // The last screen seen; seenAt tells when it last changed. With the default timing it must stay
  // the same for 1200 ms, about six further polls of 200 ms.
  std::optional<std::string> seen;
  Clock::time_point seenAt;
  while (true) {
    if (Clock::now() >= deadline) return {"", "timeout"};
    if (ctx.done()) return {"", "gone"};
    auto state =
        tmux.Run(ctx, {"display-message", "-p", "-t", pane, "#{pane_current_command}\t#{pane_dead}\t#{pane_tty}"});
    if (!state) return {"", "gone"};
    std::string_view answer = *state;
    while (answer.ends_with('\n')) answer.remove_suffix(1);
    std::vector<std::string> f;
    while (f.size() < 2) {
      auto tab = answer.find('\t');
      if (tab == std::string_view::npos) break;
      f.emplace_back(answer.substr(0, tab));
      answer.remove_prefix(tab + 1);
    }
    f.emplace_back(answer);
    // Fills up to three fields so that the tests below can index them after a short answer.
    f.resize(3);
    // tmux answers a pane it cannot find with the bare separators: every
    // live pane has a terminal.
    if (f[2].empty() || f[1] == "1") return {"", "gone"};
    auto mode = restore::Editing(f[2]);
    // A shell in front, or a terminal known not to be editing, starts the settling time over.
    if (isShell(f[0]) || (mode.known && !mode.editing)) {
      seen.reset();
    } else {
      auto screen = tmux.Run(ctx, {"capture-pane", "-p", "-t", pane});
      if (!screen) return {"", "gone"};
      auto now = Clock::now();
      if (!seen || *seen != *screen) {
        seen = *screen;
        seenAt = now;
      } else if (trim(*screen).empty()) {
        seenAt = now;  // a blank screen never counts as settled
      } else if (now - seenAt >= timing.settle && process.runsAgent(ctx, agent)) {
        // A settled screen of some other program is no reason to type: keep
        // waiting for the agent, up to the limit.
        return {*screen, ""};
      }
    }
    sleep(ctx, timing.poll);
  }
}

Outcome start(const Ctx& ctx, const restore::Tmux& tmux, const Paste& paste, const std::string& pane,
              const std::string& prompt, const Agent& agent, const Timing& timing) {
  // The outcome of the typing is not looked at here, and started is true in each return below.
  // ShellOnly refuses the keys if the pane has left its shell.
  restore::typeWhenReady(ctx.with_timeout(timing.typeLimit), ShellOnly(tmux, pane), {{pane, agent.Command, true}});
  if (prompt.empty()) return {true, false, ""};

  auto ready = waitReady(ctx, tmux, pane, agent, timing);
  if (!ready.reason.empty()) return {true, false, ready.reason};
  // An agent that opens with a question waits for an answer, not a prompt.
  if (watch::ParseScreen(ready.screen, agent.ID)) return {true, false, "asking"};

  // An empty paste function counts as a failed paste.
  if (!paste || !paste(ctx.with_timeout(timing.pasteLimit), pane, prompt)) return {true, false, "gone"};
  sleep(ctx, timing.pause);
  // The Enter goes only to the agent: in the pause it may have ended and
  // left the shell (or another program) to read the key.
  PaneProcess process(tmux, pane);
  if (!process.runsAgent(ctx, agent)) return {true, false, "gone"};
  (void)tmux.Run(ctx.with_timeout(timing.pasteLimit), {"send-keys", "-t", pane, "Enter"});
  return {true, true, ""};
}

}  // namespace internal

Outcome Start(const Ctx& ctx, const restore::Tmux& tmux, const Paste& paste, const std::string& pane,
              const std::string& prompt, const Agent& agent) {
  return internal::start(ctx, tmux, paste, pane, prompt, agent, internal::Timing{});
}

}  // namespace kelm::launch
