/*
 * Reads one status-line message, stores the rate-limit windows it holds, then hands the same bytes
 * to the command the user had before. The input is read whole first because both the parser and
 * that command need it. Storing comes before the command runs, and its result is dropped, so a
 * failed write never keeps the user's status line from showing. The exit code is the command's, or
 * 0 when none is set up.
 */
#include "kelm/usage/statusline.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/usage/chain.hpp"
#include "kelm/usage/internal.hpp"

extern char** environ;

namespace kelm::usage {

namespace {

// Longer input is cut here. The chained command then gets the cut text, and JSON cut short no
// longer parses and gives no windows.
constexpr std::size_t kInputLimit = 1 << 20;

// A member's number: absent or null is none; another type fails the window.
bool numberMember(const Json& w, const char* key, std::optional<double>& out) {
  auto it = w.find(key);
  if (it == w.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}
bool textMember(const Json& w, const char* key, std::string& out) {
  auto it = w.find(key);
  if (it == w.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct StatusWindow {
  std::optional<double> used;
  // Points into the parsed document, so it must not outlive it.
  const Json* resets = nullptr;
  std::string period, displayName;
};

std::optional<StatusWindow> decodeWindow(const Json& w) {
  if (!w.is_object()) return std::nullopt;
  StatusWindow s;
  std::optional<double> usedPct, util;
  // Both use members are type-checked even if one would do: a text in either drops the whole
  // window.
  if (!numberMember(w, "used_percentage", usedPct) || !numberMember(w, "utilization", util) ||
      !textMember(w, "period", s.period) || !textMember(w, "display_name", s.displayName))
    return std::nullopt;
  // used_percentage wins when both are given, so 50 and 10 give 50.
  s.used = usedPct ? usedPct : util;
  if (auto it = w.find("resets_at"); it != w.end()) s.resets = &*it;
  return s;
}

int64_t resetsOfNumber(double v) {
  // Written as a negation so that NaN is refused as well.
  if (!(v > 0) || !std::isfinite(v)) return 0;
  // Tells seconds from milliseconds by size: 1700000000 is below the bound and is multiplied to
  // 1700000000000, while 1700000000000 is above it and kept.
  return v > 1e10 ? int64_t(v) : int64_t(v * 1000);
}

// A month counts as 30 days, 43200 minutes. An absent or unknown period gives 0, a window of no
// known length.
int64_t spendMinutes(const std::string& period) {
  if (period == "daily") return 1440;
  if (period == "weekly") return 10080;
  if (period == "monthly") return 43200;
  return 0;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readInput(int fd) {
  std::string in;
  char buf[65536];
  while (in.size() < kInputLimit) {
    // A pipe may hand over its data in pieces, so reading goes on to the end of input or the
    // limit. A read error other than an interruption ends it too, keeping what has arrived.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kInputLimit - in.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
  }
  return in;
}

// /bin/sh -c command with input on its standard input; its exit code as the
// entry gives it on.
int runChained(const std::string& command, const std::string& input, int out, int err) {
  int fds[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held one, a command such as
  // cat would never see the end of its input. The copy made onto descriptor 0 does not carry the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  if (out != 1) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err != 2) posix_spawn_file_actions_adddup2(&fa, err, 2);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return 1;
  }
  // A command that does not read its input must not stop us: its end of the
  // pipe closes and the write fails instead of killing this process.
  struct sigaction ign{}, old{};
  // Set after the spawn on purpose: an ignored signal stays ignored across exec, and the command
  // should start with the usual handling. The old action is put back once writing is done.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  std::size_t off = 0;
  while (off < input.size()) {
    // The child is already running, as input larger than the pipe holds needs a reader. The
    // parent's own read end was closed above; were it open, a command that reads nothing would
    // leave this write blocked forever.
    ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += std::size_t(n);
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The write end is closed by now, which gives the command its end of input. Waiting before that
  // could leave both processes waiting for each other.
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  // A command ended by a signal has no exit code and gives -1.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

}  // namespace

std::optional<ClaudeWindowKind> claudeWindow(std::string_view name) {
  if (name == "five_hour") return ClaudeWindowKind{300, "session", ""};
  if (name == "seven_day") return ClaudeWindowKind{10080, "weekly", ""};
  if (name == "spend_limit") return ClaudeWindowKind{0, "spend", ""};
  constexpr std::string_view prefix = "seven_day_";
  if (name.starts_with(prefix)) {
    // Model windows are kept for the known words alone; another suffix gives none, and the caller
    // skips it.
    std::string_view word = name.substr(prefix.size());
    for (const char* known : {"opus", "sonnet", "fable", "haiku"})
      if (word == known) {
        std::string label(word);
        label[0] = char(label[0] - 'a' + 'A');
        return ClaudeWindowKind{10080, "weekly", label};
      }
  }
  return std::nullopt;
}

int64_t parseResets(const Json* raw) {
  if (!raw || raw->is_null()) return 0;
  if (raw->is_number()) return resetsOfNumber(raw->get<double>());
  if (!raw->is_string()) return 0;
  const std::string& text = raw->get_ref<const std::string&>();
  std::string t(trim(text));
  if (t.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The number must use up the whole text. On a date such as 2023-11-14T22:13:20Z strtod stops at
  // the first dash, so the text goes on to the RFC 3339 parser.
  if (end && *end == '\0' && end != t.c_str() && std::isfinite(v) && v > 0) return resetsOfNumber(v);
  if (auto at = parse_rfc3339(text)) return unix_millis(*at);
  return 0;
}

std::vector<Window> ParseStatusline(std::string_view input) {
  std::vector<Window> out;
  // A cheap search that spares a full parse when the message carries no limits.
  if (input.find("\"rate_limits\"") == std::string_view::npos) return out;
  Json doc = Json::parse(input, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto rl = doc.find("rate_limits");
  if (rl == doc.end() || !rl->is_object()) return out;
  std::vector<std::string> names;
  for (auto it = rl->begin(); it != rl->end(); ++it) names.push_back(it.key());
  // The five-hour window comes first, then the weekly one, then the rest by name, which puts
  // model_scoped ahead of seven_day_opus and spend_limit.
  auto rank = [](const std::string& n) { return n == "five_hour" ? 0 : n == "seven_day" ? 1 : 2; };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a < b;
  });
  for (const auto& name : names) {
    const Json& value = (*rl)[name];
    if (name == "model_scoped") {
      if (!value.is_array()) continue;
      for (const auto& entry : value) {
        auto s = decodeWindow(entry);
        if (!s) continue;
        std::string label(trim(s->displayName));
        if (label.empty() || !s->used) continue;
        std::string id = "seven_day_";
        bool gap = false, any = false;
        for (char c : label) {
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // Set once a first character is in, so a run of blanks becomes a single underscore:
            // "Big  Model" gives seven_day_big_model.
            gap = any;
            continue;
          }
          if (gap) id += '_';
          gap = false;
          any = true;
          id += c;
        }
        out.push_back(Window{to_lower(id), "weekly", label, 10080, clampPercent(*s->used), parseResets(s->resets), false});
      }
      continue;
    }
    auto kind = claudeWindow(name);
    if (!kind) continue;
    auto s = decodeWindow(value);
    if (!s || !s->used) continue;
    // The table holds 0 for spend, whose length comes from the message's period.
    int64_t minutes = kind->kind == "spend" ? spendMinutes(s->period) : kind->minutes;
    out.push_back(Window{name, kind->kind, kind->label, minutes, clampPercent(*s->used), parseResets(s->resets), false});
  }
  return out;
}

Result<> Keep(const std::string& stateDir, const std::string& configDir, const std::vector<Window>& windows,
              const std::function<std::optional<AccountInfo>()>& account, Clock::time_point now) {
  if (windows.empty()) return {};
  std::string path = claudeFile(stateDir, configDir);
  int64_t nowMs = unix_millis(now);
  if (auto j = readRecord(path)) {
    int64_t at = numOf<int64_t>(*j, "observedAt");
    // Unchanged windows are written again once the reading is 300 s old, to keep observedAt fresh.
    // The account is not compared, so a change of account alone waits for the next write.
    if (windowsFrom(j->value("windows", Json())) == windows && nowMs - at < 300 * 1000) return {};
  }
  Json rec = Json::object();
  if (!configDir.empty()) rec["configDir"] = configDir;
  rec["observedAt"] = nowMs;
  Json list = Json::array();
  for (const auto& w : windows) list.push_back(toJSON(w));
  rec["windows"] = std::move(list);
  if (account)
    if (auto a = account()) rec["account"] = toJSON(*a);
  if (auto m = make_dirs(stateDir + "/usage", 0700); !m) return m;
  return writeFile(path, rec.dump());
}

int RunStatusline(const std::string& kelmHome, int in, int out, int err) {
  std::string input = readInput(in);
  std::string configDir = envText("CLAUDE_CONFIG_DIR");
  std::string home = userHome();
  auto windows = ParseStatusline(input);
  (void)Keep(kelmHome, configDir, windows, [&] { return ClaudeAccount(home, configDir); }, Clock::now());
  // Chains are looked up by cleaned folder path, so differing spellings of one folder find the
  // same entry.
  std::string folder = clean_path(configDir.empty() ? join_path(home, ".claude") : configDir);
  auto chains = ReadChains(kelmHome);
  auto it = chains.find(folder);
  if (it == chains.end() || it->second.command.empty()) return 0;
  return runChained(it->second.command, input, out, err);
}

}  // namespace kelm::usage
