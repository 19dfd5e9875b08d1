#include "desktop/core/start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/process.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::core {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::optional<std::chrono::system_clock::duration> starting_marker_age() {
  struct stat st {};
  if (::stat((varlith_home() / "starting").c_str(), &st) != 0) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto now = std::chrono::system_clock::now();
  if (mtime > now) return std::chrono::system_clock::duration::zero();
  return now - mtime;
}

namespace {

constexpr auto kMarkerYouth = seconds(90);

bool young(const std::optional<std::chrono::system_clock::duration>& age) {
  return age && std::chrono::duration_cast<seconds>(*age) < kMarkerYouth;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string_view l = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.emplace_back(l);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

// A program of that name in the folders of a PATH text; relative
// entries are passed over, as the working folder is no place to run from.
std::optional<std::string> program_on_path(std::string_view name, std::string_view path_text) {
  std::size_t i = 0;
  while (i <= path_text.size()) {
    std::size_t j = path_text.find(':', i);
    if (j == std::string_view::npos) j = path_text.size();
    std::string_view folder = path_text.substr(i, j - i);
    if (folder.starts_with('/')) {
      std::string candidate = std::string(folder) + "/" + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    i = j + 1;
  }
  return std::nullopt;
}

bool kelm_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The session of kelm's tmux server that the user was on last, asked in
// the environment the kelm command gets (so of the server that kelm will
// reach) with the tmux kelm last ran, else the one on its PATH. None when
// no server runs or it has no session kelm can take.
Task<std::optional<std::string>> user_tmux_session(const Command& kelm, const std::optional<std::string>& path_text) {
  std::optional<std::string> tmux;
  if (auto rec = load_agent_record())
    if (auto p = runtime_tmux_path(rec->runtime)) tmux = p->string();
  const char* own_path = std::getenv("PATH");
  if (!tmux) tmux = program_on_path("tmux", path_text ? *path_text : own_path ? own_path : "");
  if (!tmux) co_return std::nullopt;
  Command c;
  c.program = *tmux;
  c.args = {"list-sessions", "-F", std::string(kUserSessionFormat)};
  c.env = kelm.env;
  c.capture_err = false;
  c.capture_limit = std::size_t(1) << 20;
  auto r = co_await run_command(std::move(c), seconds(5));
  if (!r.finished || !r.finished->status.success()) co_return std::nullopt;
  co_return pick_user_session(utf8_lossy(r.finished->out));
}

}  // namespace

std::optional<std::string> pick_user_session(std::string_view listed) {
  struct Row {
    long long attached = 0, active = 0;
    std::string group, name;
  };
  std::vector<Row> rows;
  std::set<std::string, std::less<>> names;
  for (auto& line : split_lines(listed)) {
    std::string_view l = line;
    Row r;
    auto field = [&](long long* n, std::string* text) {
      auto bar = l.find('|');
      if (bar == std::string_view::npos) return false;
      std::string part(l.substr(0, bar));
      l.remove_prefix(bar + 1);
      if (n) *n = std::strtoll(part.c_str(), nullptr, 10);
      if (text) *text = std::move(part);
      return true;
    };
    if (!field(&r.attached, nullptr) || !field(&r.active, nullptr) || !field(nullptr, &r.group)) continue;
    r.name = std::string(l);
    if (r.name.empty()) continue;
    names.insert(r.name);
    rows.push_back(std::move(r));
  }
  const Row* best = nullptr;
  std::string best_name;
  for (const Row& r : rows) {
    std::string name = !r.group.empty() && names.contains(r.group) ? r.group : r.name;
    if (!kelm_session_name(name)) continue;
    if (best && std::pair(r.attached, r.active) <= std::pair(best->attached, best->active)) continue;
    best = &r;
    best_name = std::move(name);
  }
  if (!best) return std::nullopt;
  return best_name;
}

Task<Result<ProbeAnswer>> start_local_agent(ProgressSender progress, std::optional<std::string> session) {
  auto send = [&](const std::string& line) {
    if (progress) progress(line);
  };
  if (auto a = co_await probe_local_agent()) co_return std::move(*a);

  if (young(starting_marker_age())) {
    const std::string line = "kelm is already starting; waiting for it";
    log_line(Level::Info, kLocalTarget, line);
    send(line);
    // A marker dated in the future reads as age 0 for ever; the wait is
    // bounded by the youth period from now instead.
    const auto waited_until = std::chrono::steady_clock::now() + kMarkerYouth;
    for (;;) {
      if (!young(starting_marker_age()) || std::chrono::steady_clock::now() >= waited_until) {
        if (auto a = co_await probe_local_agent()) co_return std::move(*a);
        break;
      }
      co_await sleep_ms(milliseconds(500));
      if (auto a = co_await probe_local_agent()) co_return std::move(*a);
    }
  }

  auto path = co_await login_shell_path();
  auto choice = co_await resolve_kelm(path);
  if (!choice) co_return fail("kelm was not found: install it, or use a build of the app that carries it");
  std::string line = "starting kelm " + choice->program.version + " (" + choice->program.path + ")";
  if (choice->passed_over)
    line += "; kelm " + choice->passed_over->version + " at " + choice->passed_over->path + " is older and was passed over";
  log_line(Level::Info, kLocalTarget, line);
  send(line);

  Command cmd = kelm_command(choice->program.path, path);
  // A share started from the window serves this machine only: a public
  // route is for the user to ask for (`kelm restart` from a terminal), not
  // a side effect of a click.
  cmd.args = {"--no-tunnel"};
  // The session the user's last share or window named is the one to share
  // again; else the user's own session on kelm's tmux server, when there is
  // one; without either kelm opens its default session.
  if (session && !kelm_session_name(*session)) session.reset();
  if (!session) session = co_await user_tmux_session(cmd, path);
  if (session) {
    log_line(Level::Info, kLocalTarget, "kelm starts on the tmux session " + *session);
    cmd.args.insert(cmd.args.end(), {"--session", *session});
  }
  // The started kelm outlives this job; it is reaped whenever it ends.
  cmd.kill_on_timeout = false;
  auto run = co_await run_command(std::move(cmd), seconds(120));
  if (run.start_error) co_return fail(error_with_cause("could not run " + choice->program.path, *run.start_error));
  if (!run.finished) co_return fail("kelm did not return within two minutes");

  for (int i = 0; i < 40; ++i) {
    if (auto a = co_await probe_local_agent()) co_return std::move(*a);
    co_await sleep_ms(milliseconds(250));
  }
  auto lines = split_lines(utf8_lossy(run.finished->out) + utf8_lossy(run.finished->err));
  std::string tail;
  for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
    if (!tail.empty()) tail += '\n';
    tail += lines[i];
  }
  co_return fail("kelm exited (" + run.finished->status.text() + ") without an agent answering:\n" + tail);
}

Task<std::optional<std::string>> codesign_verify() { co_return std::nullopt; }

std::optional<std::string> find_env_assignment(std::string_view text, std::string_view name) {
  for (auto& l : split_lines(text)) {
    std::string_view line = l;
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      auto v = line.substr(name.size() + 1);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace varlith::core
