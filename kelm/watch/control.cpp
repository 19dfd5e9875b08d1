// Live output through tmux control mode, and reading a pane's screen once
// its output settles.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/connect_gate.hpp"
#include "kelm/mux/ctlread.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/watch/prompt_parser.hpp"
#include "kelm/watch/psmux.hpp"
#include "kelm/watch/control.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto oct = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out.push_back(char(v > 255 ? 255 : v));
      i += 3;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// A tmux control-mode child: its pid and our ends of its pipes.
struct Child {
  int pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts bin with args, its standard input a pipe we hold; the child gets
// SIGTERM when we die. Everything it needs is made before the fork.
std::optional<Child> spawnChild(const std::vector<std::string>& all) {
  const std::string& bin = all.at(0);
  auto path = bin.find('/') == std::string::npos ? look_path(bin) : std::optional<std::string>(bin);
  if (!path) return std::nullopt;
  std::vector<std::string> copy = all;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(pout, O_CLOEXEC) != 0) {
    ::close(pin[0]), ::close(pin[1]);
    return std::nullopt;
  }
  if (::pipe2(perr, O_CLOEXEC) != 0) {
    ::close(pin[0]), ::close(pin[1]), ::close(pout[0]), ::close(pout[1]);
    return std::nullopt;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path->c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pin[0]), ::close(pout[1]), ::close(perr[1]);
  if (pid < 0) {
    ::close(pin[1]), ::close(pout[0]), ::close(perr[0]);
    return std::nullopt;
  }
  return Child{pid, pin[1], pout[0], perr[0]};
}

// The words the restore subsystem recognises leftover clients by.
std::vector<std::string> controlArgs(const std::string& session) {
  return {"-C", "attach-session", "-f", "ignore-size", "-t", "=" + session};
}

}  // namespace

// The clients and whether control mode works here; guarded by its own lock.
struct ControlClients::State {
  struct Client {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread task;
  };
  std::mutex mu;
  bool enabled = true;
  std::map<std::string, std::unique_ptr<Client>> clients;
  std::once_flag fallback;
};

namespace {

// Runs one client to its end; false only when this tmux lacks control mode
// with the size flag.
bool runControl(const ControlClients::Line& take, std::stop_token stop, const std::vector<std::string>& cmd,
                const std::string& session) {
  std::vector<std::string> all = cmd;
  for (auto& a : controlArgs(session)) all.push_back(a);
  // Until tmux has answered the attach (its first block), a notice sent to
  // the client crashes the server: see ConnectGate.
  if (stop.stop_requested()) return true;
  auto& gate = mux::ConnectGate::Get();
  mux::ConnectGate::Hold connecting = gate.Connecting();
  if (stop.stop_requested()) return true;
  auto c = spawnChild(all);
  if (!c) return true;
  proc::GuardChild(c->pid);
  std::mutex inMu;
  int in = c->in;
  // Its going is a notice to the other control clients: a change until it
  // has been reaped.
  mux::ConnectGate::Hold going;
  // Control mode ends when its standard input closes; the stop kills it too.
  // Once reaped (its input closed then too) the pid is no longer its own.
  // A stop met while the callback is made runs it on this thread, whose own
  // connect would hold the change back: it does not wait then.
  const auto self = std::this_thread::get_id();
  std::stop_callback onStop(stop, [&] {
    {
      std::lock_guard lk(inMu);
      if (in < 0) return;
    }
    auto change = std::this_thread::get_id() == self ? gate.Changing(std::chrono::milliseconds(0)) : gate.Changing();
    std::lock_guard lk(inMu);
    if (in < 0) return;
    going = std::move(change);
    ::close(in), in = -1;
    ::kill(c->pid, SIGTERM);
  });
  uint64_t count = mux::ReadControlLines(c->out, [&take, &connecting](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("%end ") || line.starts_with("%error ")) connecting.Release();
    take(line);
  });
  connecting.Release();
  std::vector<char> buf(64 * 1024);
  std::string err;
  ::fcntl(c->err, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(c->err, buf.data(), buf.size())) > 0;) err.append(buf.data(), std::size_t(n));
  int status = 0;
  while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(inMu);
    if (in >= 0) ::close(in), in = -1;
    going.Release();
  }
  ::close(c->out);
  ::close(c->err);
  if (count > 0) return true;
  return err.find("unknown flag") == std::string::npos;
}

}  // namespace

ControlClients::ControlClients(std::chrono::milliseconds retry, Open open)
    : retry_(retry), open_(std::move(open)), st_(std::make_shared<State>()) {}

// The last owner of the watch engine may be one of the clients' threads:
// what has not been stopped yet is told to stop and left to end on its own.
ControlClients::~ControlClients() {
  std::lock_guard lk(st_->mu);
  for (auto& [_, c] : st_->clients) {
    c->stop.request_stop();
    if (c->task.joinable()) c->task.detach();
  }
}

void ControlClients::follow(const std::vector<std::string>& sessions, std::stop_token stop,
                            const std::vector<std::string>& bin) {
  auto keeper = st_;
  auto& k = *keeper;
  std::lock_guard lk(k.mu);
  if (!k.enabled) return;
  std::set<std::string> want(sessions.begin(), sessions.end());
  for (auto it = k.clients.begin(); it != k.clients.end();) {
    bool ended = it->second->done->load();
    if (!want.contains(it->first) || ended) {
      it->second->stop.request_stop();
      if (it->second->task.joinable()) it->second->task.detach();
      it = k.clients.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& s : want) {
    if (k.clients.contains(s)) continue;
    auto c = std::make_unique<State::Client>();
    std::stop_token mine = c->stop.get_token();
    auto done = c->done;
    c->task = std::thread([open = open_, mine, stop, bin, s, done, keeper, retry = retry_] {
      auto& k = *keeper;
      auto started = std::chrono::steady_clock::now();
      bool supported = true;
      if (auto take = open()) supported = runControl(take, mine, bin, s);
      if (!supported) {
        std::call_once(k.fallback, [&] {
          std::fprintf(stderr,
                       "  agent watch: this tmux has no control-mode -f ignore-size (tmux 3.2+); reading screens only\n");
          std::fflush(stderr);
        });
        std::lock_guard lk(k.mu);
        k.enabled = false;
      }
      // A client that keeps failing is started again no sooner than every 2 s.
      auto least = started + retry;
      while (std::chrono::steady_clock::now() < least && !mine.stop_requested() && !stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done->store(true);
    });
    k.clients.emplace(s, std::move(c));
  }
}

void ControlClients::stop() {
  std::map<std::string, std::unique_ptr<State::Client>> clients;
  {
    std::lock_guard lk(st_->mu);
    clients.swap(st_->clients);
  }
  for (auto& [_, c] : clients) c->stop.request_stop();
  for (auto& [_, c] : clients)
    if (c->task.joinable()) c->task.join();
}

void Watcher::controlLine(std::string_view line) {
  if (line.starts_with("%output ")) {
    std::string_view rest = line.substr(8);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    Output(std::string(rest.substr(0, sp)), unescape(rest.substr(sp + 1)));
    return;
  }
  if (line.starts_with("%extended-output ")) {
    std::string_view rest = line.substr(17);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view after = rest.substr(sp + 1);
    auto colon = after.find(" : ");
    if (colon == std::string_view::npos) return;
    Output(std::string(rest.substr(0, sp)), unescape(after.substr(colon + 3)));
    return;
  }
  for (std::string_view p : {"%sessions-changed", "%session-renamed", "%window-add", "%window-close",
                             "%unlinked-window-close", "%layout-change"})
    if (line.starts_with(p)) return askPoll();
}

std::optional<std::string> Watcher::capture(const std::string& pane) { return screens_->capture(pane); }

void Watcher::Output(const std::string& pane, std::string_view bytes) { screens_->output(pane, bytes); }

}  // namespace kelm::watch
