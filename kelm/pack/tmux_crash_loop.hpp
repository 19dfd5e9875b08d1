#pragma once
// The loop that crashes tmux 3.3a from outside, for the pack's tmux test and
// the benchmark that sets it beside the machine's: control clients come and
// go on two threads, each killed a few milliseconds after it starts, while a
// third makes and kills a session grouped with theirs. A client killed while
// it identifies itself, or one told of the new session in that moment, is
// what takes an unmended server down.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::pack {

struct CrashLoop {
  int rounds = 0;          // sessions made and killed
  bool up = false;         // the server still answers at the end
  std::string failure;     // why the loop could not start; empty when it ran
  std::chrono::milliseconds took{0};
};

namespace internal {

// Running, not a zombie: a crashed server is reaped only by whoever adopted it.
inline bool running(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

}  // namespace internal

// Runs the loop on a server of tmux of its own (socket name socket, in the
// folder tmpdir) for the given rounds or until limit passes, whichever comes
// first, or until the server is gone. The server is killed at the end.
inline CrashLoop RunCrashLoop(const std::string& tmux, const std::string& tmpdir, const std::string& socket,
                              int rounds, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMUX_TMPDIR", tmpdir}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
  auto tmuxRun = [&](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {tmux, "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout = seconds(10);
    return kelm::run(o);
  };
  CrashLoop out;
  auto made = tmuxRun({"-f", "/dev/null", "new-session", "-d", "-s", "base", "-x", "80", "-y", "24", "sleep", "3600"});
  if (!made || !made->ok()) {
    out.failure = "no server: " + (made ? describe_failure(*made) : made.error().message());
    return out;
  }
  auto pidText = tmuxRun({"display-message", "-p", "#{pid}"});
  const int pid = pidText && pidText->ok() ? std::atoi(std::string(trim(pidText->out)).c_str()) : 0;
  if (pid <= 0) {
    out.failure = "the server's pid is not known";
    (void)tmuxRun({"kill-server"});
    return out;
  }

  const auto start = steady_clock::now();
  std::atomic<bool> stop = false;
  auto clients = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> micros(0, 4000);
    while (!stop) {
      RunOptions o;
      o.argv = {tmux, "-L", socket, "-C", "attach-session", "-t", "=base"};
      o.env = env;
      // An open input keeps it attached until it is killed.
      o.pipe_input = true;
      auto p = kelm::start(o);
      if (!p) continue;
      std::this_thread::sleep_for(microseconds(micros(rng)));
      p->kill(SIGKILL);
      (void)p->wait();
    }
  };
  std::thread a(clients, std::random_device{}()), b(clients, std::random_device{}());
  while (out.rounds < rounds && steady_clock::now() - start < limit) {
    (void)tmuxRun({"new-session", "-d", "-t", "=base", "-s", "grouped"});
    (void)tmuxRun({"kill-session", "-t", "=grouped"});
    ++out.rounds;
    if (!internal::running(pid)) break;
  }
  stop = true;
  a.join();
  b.join();
  out.took = duration_cast<milliseconds>(steady_clock::now() - start);
  auto has = tmuxRun({"has-session", "-t", "=base"});
  out.up = internal::running(pid) && has && has->ok();
  if (out.up) (void)tmuxRun({"kill-server"});
  return out;
}

}  // namespace kelm::pack
