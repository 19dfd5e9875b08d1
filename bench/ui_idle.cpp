// The idle CPU of kelm ui: the real program in an 80 by 24 tmux pane over a
// real share, its processor time over 60 s (it redraws at least every 250 ms).
// Usage: kelm_ui_idle [seconds]

#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace kelm;

// utime + stime of a process, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a ')', so only the last
  // ')' marks its end: "12 (a) b) S 1" must be cut before the S.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Skipping ") " makes the state the first field read, which is field 3 in the kernel's
  // numbering; hence i starts at 3 and the two times are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/kelm-ui-idle-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string home = dir + "/home", sock = dir + "/tmux";
  std::filesystem::create_directories(sock);
  std::map<std::string, std::optional<std::string>> env = {{"VARLITH_HOME", home},
                                                           {"TMUX_TMPDIR", sock},
                                                           {"HOME", dir},
                                                           {"TMUX", std::nullopt},
                                                           {"VARLITH_TOKEN", "0123456789abcdef0123456789abcdef"}};
  RunOptions o;
  // Port 0 lets the kernel choose a free port, so the real one has to be read from the agent's
  // output below.
  o.argv = {KELM_BIN, "__agent", "--port", "0", "--session", "work"};
  o.env = env;
  auto agent = start(o);
  if (!agent) return std::fprintf(stderr, "agent: %s\n", agent.error().message().c_str()), 1;
  std::string out, port;
  static const RE2 web(R"(web\s+http://127\.0\.0\.1:(\d+))");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!RE2::PartialMatch(out, web, &port) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{agent->output_fd(), POLLIN, 0};
    // Waking every 500 ms lets the deadline be checked even while the agent prints nothing.
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(agent->output_fd(), buf, sizeof buf);
    // End of output means that no more can come; the empty port then leads to the error below.
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  if (port.empty()) return std::fprintf(stderr, "the agent did not start:\n%s\n", out.c_str()), 1;
  // The record carries the port just read and the same token the agent got in its environment;
  // mode 0600 keeps that token to the owner.
  Json rec{{"pid", agent->pid()},
           {"port", std::stoi(port)},
           {"token", "0123456789abcdef0123456789abcdef"},
           {"session", "work"},
           {"startedAt", 1}};
  (void)write_json(home + "/agent.json", rec, 0600);

  // Gives the command's output, or an empty string on failure, so a failed pid query becomes pid
  // 0, for which cpuTicks gives -1 and the program exits with 1.
  auto tmux = [&](std::vector<std::string> args) {
    RunOptions t;
    t.argv = {"tmux", "-L", "kelm-ui-idle"};
    t.argv.insert(t.argv.end(), args.begin(), args.end());
    t.env = env;
    auto r = run(t);
    return r && r->ok() ? r->out : std::string();
  };
  // exec replaces the pane's shell with env, which in turn becomes the program, so pane_pid is the
  // process to measure and not a shell waiting for it.
  std::string line = "exec env -u TMUX VARLITH_HOME='" + home + "' TMUX_TMPDIR='" + sock + "' '" KELM_BIN "' ui usage";
  tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "ui", line});
  // Five seconds for start-up, whose processor time would otherwise count as idle time.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  int pid = std::atoi(tmux({"display-message", "-p", "-t", "=ui:", "#{pane_pid}"}).c_str());
  long before = cpuTicks(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long after = cpuTicks(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Ticks become seconds: at 100 ticks a second, 30 ticks are 0.30 s, or 0.50 % of a core over 60
  // s.
  double cpu = double(after - before) / double(::sysconf(_SC_CLK_TCK));
  std::printf("kelm ui idle over %.0f s: %.2f s of CPU, %.2f %% of one core\n", wall, cpu, 100 * cpu / wall);
  tmux({"kill-server"});
  agent->kill(SIGTERM);
  agent->wait();
  RunOptions k;
  // Without -L this reaches the default socket under the same TMUX_TMPDIR, a different server from
  // the one stopped above.
  k.argv = {"tmux", "kill-server"};
  k.env = env;
  (void)run(k);
  std::filesystem::remove_all(dir);
  return before < 0 || after < 0 ? 1 : 0;
}
