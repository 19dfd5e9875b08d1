// The watch engine under real tmux load, on a private server: the CPU the
// engine and tmux spend per MB of pane output (a pane running cat on a large
// file), and, with 20 kelm-fakeagent panes (PANES), the CPU and captures per second
// while they sit idle and while each prints a line every 100 ms.
//
//   kelm_watch_load   (MB=100 IDLE_SECONDS=60 BUSY_SECONDS=30)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/watch/watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::watch::Watcher;

namespace {

int env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// CPU seconds of a process so far (user and system).
double cpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The process name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. Skipping the parenthesis and the space after it makes the first token field
  // 3, hence the loop's start at 3; 14 and 15 are user and system time in clock ticks.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string tok;
  long ut = 0, st = 0;
  for (int i = 3; in >> tok; ++i) {
    if (i == 14) ut = std::stol(tok);
    if (i == 15) {
      st = std::stol(tok);
      break;
    }
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

std::string sock;
// A failed command and one that prints nothing both come back as "", so a caller that polls simply
// tries again.
std::string tmux(std::vector<std::string> args) {
  kelm::RunOptions o;
  o.argv = {"tmux", "-L", sock};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = kelm::run(o);
  return r && r->ok() ? std::string(kelm::trim(r->out)) : "";
}

}  // namespace

int main() {
  std::string dir = fs::temp_directory_path() / ("kelm-watchload-" + std::to_string(getpid()));
  fs::create_directories(dir + "/tmux");
  fs::create_directories(dir + "/bin");
  // Set before the first tmux call, since children inherit it: the socket then lies in this
  // directory, and the kill-server at the end reaches only this server.
  setenv("TMUX_TMPDIR", (dir + "/tmux").c_str(), 1);
  unsetenv("TMUX");
  unsetenv("TMUX_PANE");
  sock = "watchload";
  int mb = env("MB", 100), idle = env("IDLE_SECONDS", 60), busy = env("BUSY_SECONDS", 30), n = env("PANES", 20);

  tmux({"new-session", "-d", "-s", "cat", "-x", "200", "-y", "50", "/bin/sh"});
  int server = std::atoi(tmux({"display-message", "-p", "#{pid}"}).c_str());
  kelm::watch::Options o;
  o.tmux = std::make_shared<kelm::restore::Exec>("tmux", std::vector<std::string>{"-L", sock});
  auto w = kelm::watch::New(o);
  std::jthread loop([&](std::stop_token st) { w->Run(st, "tmux", {"-L", sock}); });
  // Output sent before the engine's control-mode client is attached would not pass through it, so
  // nothing is measured until tmux lists such a client.
  while (tmux({"list-clients", "-F", "#{client_control_mode}"}).find('1') == std::string::npos)
    std::this_thread::sleep_for(50ms);

  {
    std::string file = dir + "/big.txt";
    std::ofstream f(file);
    std::mt19937 rng(1);
    std::string line;
    // Each line is 100 bytes, so MB=100 writes 104,857,600 / 100 = 1,048,576 lines; the fixed seed
    // repeats the same ones on each run.
    for (std::size_t n = 0; n < std::size_t(mb) << 20; n += line.size()) {
      line.clear();
      for (int i = 0; i < 99; ++i) line.push_back(char('a' + rng() % 26));
      line.push_back('\n');
      f << line;
    }
    f.close();
    std::string done = dir + "/cat.done";
    double a0 = cpu(getpid()), t0 = cpu(server);
    auto start = std::chrono::steady_clock::now();
    // touch runs only once cat has ended, so the file marks the moment when cat has written its
    // last byte to the pane.
    tmux({"send-keys", "-t", "cat", "cat " + file + "; touch " + done, "Enter"});
    while (!fs::exists(done)) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // the rest of the output through control mode
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double a = cpu(getpid()) - a0, t = cpu(server) - t0;
    std::printf("== cat of %d MB in %.1f s: watch engine %.1f ms CPU per MB, tmux server %.1f ms per MB (ratio %.2f)\n",
                mb, secs, 1000 * a / mb, 1000 * t / mb, t > 0 ? a / t : 0.0);
    std::fflush(stdout);
  }

  std::string agent = dir + "/bin/claude";
  fs::create_symlink(KELM_FAKEAGENT_BIN, agent);
  std::string fixture = dir + "/screen.txt";
  std::ofstream(fixture) << "╭───╮\n│ fake agent │\n╰───╯\n";
  for (int i = 0; i < n; ++i) {
    std::string cue = dir + "/cue" + std::to_string(i);
    std::ofstream(cue).close();
    tmux({"new-session", "-d", "-s", "a" + std::to_string(i), agent, "--cue", cue, fixture});
  }
  // Ended only after the agents' sessions are started, because a tmux server with no session left
  // exits.
  tmux({"kill-session", "-t", "cat"});
  while (int(w->Panes().size()) < n) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);  // the first captures of new panes

  // Both counters only grow, so a difference over the sleep gives the cost of that window: 0.6 s
  // of CPU in 60 s prints as 1.00% of one core, and 120 captures from 20 panes as 2.00 per second,
  // 0.10 per pane.
  auto measure = [&](const char* what, int seconds) {
    double c0 = cpu(getpid());
    uint64_t k0 = w->captureCount();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double c = cpu(getpid()) - c0;
    uint64_t k = w->captureCount() - k0;
    std::printf("== %d panes %s for %d s: watch engine %.2f%% of one core, %.2f captures per second (%.2f per pane)\n",
                n, what, seconds, 100 * c / seconds, double(k) / seconds, double(k) / seconds / n);
    std::fflush(stdout);
  };
  measure("idle", idle);
  for (int i = 0; i < n; ++i)
    std::ofstream(dir + "/cue" + std::to_string(i), std::ios::app) << "every 100 working on it\n";
  std::this_thread::sleep_for(1s);
  measure("printing a line every 100 ms", busy);

  // The loop is stopped and joined first, while its server still runs; the directory goes last
  // because the server's socket is in it.
  loop.request_stop();
  loop.join();
  tmux({"kill-server"});
  fs::remove_all(dir);
}
