#include "kelm/cli/preflight.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"

namespace kelm::cli {
namespace {

using Clock = std::chrono::steady_clock;


// What the check learns from ttyd while it starts, shared by its tasks.
struct TtydWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;  // the last 20
  std::optional<int> port;        // a one-place queue: later ports are dropped
  bool exited = false;
  bool output_done = false;

  // A child of ttyd can hold the output open after ttyd ended; the wait for
  // the last lines never passes the check's own deadline.
  std::string summary(Clock::time_point until) {
    // Give the reader a moment for the last lines; when ttyd has ended its
    // output ends too, so wait for that rather than guess.
    std::unique_lock lk(mu);
    cv.wait_until(lk, std::min(until, Clock::now() + (exited ? std::chrono::milliseconds(1000)
                                                               : std::chrono::milliseconds(50))),
                  [&] { return output_done; });
    std::string out;
    for (const auto& l : lines) {
      if (l.find(" E: ") != std::string::npos || to_lower(l).find("fail") != std::string::npos) {
        if (!out.empty()) out += "; ";
        out += trim(l);
      }
    }
    if (!out.empty()) return out;
    if (!lines.empty()) return std::string(trim(lines.back()));
    return "it said nothing";
  }
};

// Owns fd and closes it when the output ends.
void readOutput(int fd, std::shared_ptr<TtydWatch> shared) {
  TtydWatch& w = *shared;
  static const RE2 kListening("Listening on port: (\\d+)");
  std::string pending;
  char buf[8192];
  bool by_lines = true;
  auto take = [&](std::string line) {
    int port = 0;
    bool match = RE2::PartialMatch(line, kListening, &port);
    std::lock_guard lk(w.mu);
    w.lines.push_back(std::move(line));
    if (w.lines.size() > 20) w.lines.pop_front();
    if (match && !w.port) w.port = port;
    w.cv.notify_all();
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!by_lines) continue;  // a line over 64 KiB ended the reading by lines
    pending.append(buf, std::size_t(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      take(std::move(line));
    }
    if (pending.size() > 64 * 1024) {
      by_lines = false;
      pending.clear();
    }
  }
  if (by_lines && !pending.empty()) take(pending);
  ::close(fd);
  std::lock_guard lk(w.mu);
  w.output_done = true;
  w.cv.notify_all();
}

}  // namespace

const Error& ErrNoSelfCheck() {
  static const Error e = Error::sentinel("that version has no self-check");
  return e;
}

Result<> checkTtydAt(const std::string& ttyd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  RunOptions o;
  o.argv = {ttyd, "-i", "lo", "-p", "0", "-O", "/bin/sh"};
  auto started = start(o);
  if (!started) return fail("ttyd does not start: " + started.error().message());
  Process p = std::move(*started);
  const int pid = p.pid();
  auto shared = std::make_shared<TtydWatch>();
  TtydWatch& w = *shared;

  std::thread waiter([&] {
    siginfo_t si{};
    while (::waitid(P_PID, id_t(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(w.mu);
      w.exited = true;
      w.cv.notify_all();
    }
    p.wait();
  });
  // The reader is the one task that may outlive the check: it ends when the
  // last holder of ttyd's output lets go, which a child of ttyd can delay.
  if (int fd = ::dup(p.output_fd()); fd >= 0) std::thread(readOutput, fd, shared).detach();

  auto finish = [&](Result<> r) -> Result<> {
    {
      // Under the lock: the waiter marks the exit before it reaps, so the pid
      // signalled here is still ttyd's.
      std::lock_guard lk(w.mu);
      if (!w.exited) ::kill(pid, SIGKILL);
    }
    waiter.join();
    return r;
  };

  std::unique_lock lk(w.mu);
  w.cv.wait_until(lk, deadline, [&] { return w.port || w.exited; });
  std::optional<int> port = w.port;
  bool exited = w.exited;
  lk.unlock();
  if (port) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/";
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    auto res = http::send(req);
    if (!res) return finish(fail("ttyd listens but does not answer: " + res.error().message()));
    if (res->status != 200) return finish(fail("ttyd answered " + std::to_string(res->status)));
    return finish({});
  }
  if (exited) return finish(fail("ttyd exited at start: " + w.summary(deadline)));
  return finish(fail("ttyd did not start listening: " + w.summary(deadline)));
}

Result<> preflight(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string ttyd = env("VARLITH_TTYD_BIN");
  if (ttyd.empty()) return {};
  std::string dist = env("VARLITH_DIST");
  if (!dist.empty()) {
    struct stat st {};
    if (::stat((dist + "/terminal.html").c_str(), &st) != 0) return fail("the web assets are missing (" + dist + ")");
  }
  std::string tmux = env("VARLITH_TMUX_BIN");
  if (!tmux.empty()) {
    RunOptions o;
    o.argv = {tmux, "-V"};
    o.timeout = limit;
    auto r = run(o);
    if (!r) return fail("tmux does not run: " + r.error().message() + " ");
    if (!r->ok()) {
      std::string said(trim(r->out + r->err));
      return fail("tmux does not run: " + status_text(*r) + " " + said);
    }
  }
  // One bound for the whole check: ttyd has what tmux left of it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return checkTtydAt(ttyd, std::max(left, std::chrono::milliseconds(1)));
}

Result<> preflightOf(const std::string& path) {
  RunOptions o;
  o.argv = {path, "__preflight"};
  o.timeout = std::chrono::seconds(60);
  auto r = run(o);
  if (!r) return fail(r.error());
  if (r->ok()) return {};
  std::string said = r->out + r->err;
  if (said.find("kelm upgrade") != std::string::npos) return fail(ErrNoSelfCheck());
  std::string t(trim(said));
  if (!t.empty()) return fail(t);
  return fail(describe_failure(*r));
}

int preflightCommand() {
  auto r = preflight(std::chrono::seconds(15));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("ok %s\n", version().c_str());
  return 0;
}

}  // namespace kelm::cli
