#include "desktop/core/start.hpp"

#include <sys/stat.h>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/process.hpp"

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

}  // namespace

Task<Result<ProbeAnswer>> start_local_agent(ProgressSender progress) {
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
