/*
 * Finds tmux control clients whose parent is process 1 and ends them, by two routes. ReapOrphans
 * asks a tmux server for its clients; Unstick reads the process table instead, which needs no
 * answer from the server, and matches clients to a socket path. Both accept a process only when
 * its parent is 1 and its command line carries the watch arguments, and both hand the chosen pids
 * to stop. No state is kept between calls, and a failed listing gives 0.
 */
#include "kelm/restore/stale.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/restore/env.hpp"
#include "kelm/restore/snapshot.hpp"
#include "kelm/restore/socket.hpp"

namespace kelm::restore {

namespace {

// Searched for as one piece of text, so a client counts only with these words in this order,
// parted by single spaces.
constexpr std::string_view kWatchArgs = "-C attach-session -f ignore-size";

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<int> pidOf(std::string_view s) {
  int64_t v = internal::toInt(s);
  // Pids 0 and 1 are refused, since kill with 0 would signal our own process group and 1 is init.
  // Comparing with the number printed back also refuses "12x", "+12" and "012", whatever toInt
  // makes of them.
  if (v <= 1 || v > INT32_MAX || std::string(trim(s)) != std::to_string(v)) return std::nullopt;
  return int(v);
}

}  // namespace

namespace internal {

std::string commandLineOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (in) {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!all.empty() && all.back() == '\0') all.pop_back();
    // The arguments are parted by NUL bytes: the bytes of "tmux", NUL, "-C", NUL lose the last NUL
    // above and become "tmux -C" here.
    for (auto& c : all)
      if (c == '\0') c = ' ';
    if (!all.empty()) return all;
  }
  // Reached where there is no /proc, or when the file is empty, as it is for a zombie.
  RunOptions o;
  o.argv = {"ps", "-o", "command=", "-p", std::to_string(pid)};
  o.timeout = std::chrono::seconds(2);
  auto r = run(o);
  if (!r || !r->ok()) return "";
  return std::string(trim(r->out));
}

bool isWatchClient(const std::string& commandLine) { return commandLine.find(kWatchArgs) != std::string::npos; }

}  // namespace internal

bool Stuck(const Error* err) { return err && err->message().find("server exited unexpectedly") != std::string::npos; }

int parentOf(int pid) {
  RunOptions o;
  o.argv = {"ps", "-o", "ppid=", "-p", std::to_string(pid)};
  o.timeout = std::chrono::seconds(2);
  auto r = run(o);
  if (!r || !r->ok()) return -1;
  std::string_view t = trim(r->out);
  if (t.empty()) return -1;
  int64_t v = internal::toInt(t);
  if (std::to_string(v) != t) return -1;
  return int(v);
}

void stop(const std::vector<int>& pids) {
  // All get SIGTERM before the one shared wait, so the delay is 500 ms however many there are.
  for (int p : pids) ::kill(p, SIGTERM);
  if (pids.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int p : pids)
    if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
}

int ReapOrphans(const Ctx& ctx, const Tmux& tmux) {
  auto out = tmux.Run(ctx, {"list-clients", "-F", "#{client_pid}|&|#{client_control_mode}"});
  if (!out) return 0;
  std::vector<int> taken;
  std::istringstream lines{std::string(trim(*out))};
  for (std::string line; std::getline(lines, line);) {
    auto f = internal::fields(line, 2);
    if (f.size() != 2 || f[1] != "1") continue;
    auto pid = pidOf(f[0]);
    if (!pid || parentOf(*pid) != 1) continue;
    // Only the watch engine's own clients: another program's control client
    // may be an orphan on purpose.
    if (!internal::isWatchClient(internal::commandLineOf(*pid))) continue;
    taken.push_back(*pid);
  }
  stop(taken);
  return int(taken.size());
}

std::string DefaultSocket(const std::optional<std::vector<std::string>>& env) {
  std::string tmpdir;
  // A given env replaces ours entirely: without the entry tmpdir stays empty and socketIn uses
  // /tmp, even if our own TMUX_TMPDIR is set.
  if (env) {
    for (const auto& e : *env)
      if (e.starts_with("TMUX_TMPDIR=")) {
        tmpdir = e.substr(12);
        break;
      }
  } else if (const char* t = std::getenv("TMUX_TMPDIR")) {
    tmpdir = t;
  }
  return socketIn(tmpdir, "default");
}

std::string socketOf(int pid, const std::string& commandLine) {
  auto ws = splitWords(commandLine);
  // Word 0 is the program, and the bound guarantees a word after the option. The first -L or -S
  // decides: "tmux -L work -C" gives the socket "work" in the folder from the client's own
  // TMUX_TMPDIR, not ours.
  for (std::size_t i = 1; i + 1 < ws.size(); ++i) {
    if (ws[i] == "-L") return socketIn(envOf(pid, "TMUX_TMPDIR"), ws[i + 1]);
    if (ws[i] == "-S") return canonical(ws[i + 1]);
  }
  return socketIn(envOf(pid, "TMUX_TMPDIR"), "default");
}

int Unstick(const Ctx& ctx, const std::string& socket) {
  std::string want = canonical(socket);
  auto limit = ctx.bound(std::chrono::seconds(10));
  if (limit.count() <= 0) return 0;
  RunOptions o;
  o.argv = {"ps", "-axo", "pid=,ppid=,command="};
  o.timeout = limit;
  auto r = run(o);
  if (!r || !r->ok()) return 0;
  std::vector<int> taken;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto ws = splitWords(line);
    if (ws.size() < 3 || ws[1] != "1") continue;
    auto slash = ws[2].rfind('/');
    // Only the last part of the program path counts, so "tmux" and "/usr/bin/tmux" both pass.
    if ((slash == std::string::npos ? ws[2] : ws[2].substr(slash + 1)) != "tmux") continue;
    std::string cmd;
    for (std::size_t i = 2; i < ws.size(); ++i) cmd += (i > 2 ? " " : "") + ws[i];
    if (!internal::isWatchClient(cmd)) continue;
    auto pid = pidOf(ws[0]);
    if (!pid || socketOf(*pid, cmd) != want) continue;
    taken.push_back(*pid);
  }
  stop(taken);
  if (!taken.empty()) {
    // Looks 20 times, 100 ms apart. The count is returned even if the socket is still there
    // afterwards.
    for (int i = 0; i < 20; ++i) {
      struct stat st{};
      if (::lstat(want.c_str(), &st) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return int(taken.size());
}

}  // namespace kelm::restore
