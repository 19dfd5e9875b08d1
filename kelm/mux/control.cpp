#include "kelm/mux/control.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include "kelm/base/subprocess.hpp"
#include "kelm/mux/connect_gate.hpp"
#include "kelm/mux/ctlread.hpp"

namespace kelm::mux::internal {

namespace {

using Clock = std::chrono::steady_clock;

// What a command may do on the connection. A command that names no folder
// starts in the asking client's: a process's is ours, the connection's is its
// session's, so new windows and sessions go through it only with -c. A
// message without -p goes to the asking client's status line, which the
// connection does not have. Commands that wait (run-shell, wait-for, menus)
// would hold every answer behind them; a buffer is shown escaped to a
// control client; these and everything not listed run as processes.
enum class Kind { Reads, Changes, ChangesWithFolder, ReadsWithPrint, PrintOnly };

const std::map<std::string_view, Kind>& kinds() {
  static const std::map<std::string_view, Kind> k{
      {"list-sessions", Kind::Reads},         {"list-windows", Kind::Reads},
      {"list-panes", Kind::Reads},            {"list-clients", Kind::Reads},
      {"list-buffers", Kind::Reads},          {"has-session", Kind::Reads},
      {"show-options", Kind::Reads},          {"show-window-options", Kind::Reads},
      {"show-environment", Kind::Reads},
      {"display-message", Kind::PrintOnly},   {"capture-pane", Kind::ReadsWithPrint},
      {"send-keys", Kind::Changes},           {"set-option", Kind::Changes},
      {"set-window-option", Kind::Changes},   {"set-environment", Kind::Changes},
      {"set-buffer", Kind::Changes},          {"delete-buffer", Kind::Changes},
      {"paste-buffer", Kind::Changes},        {"select-pane", Kind::Changes},
      {"select-window", Kind::Changes},       {"resize-pane", Kind::Changes},
      {"kill-session", Kind::Changes},        {"kill-window", Kind::Changes},
      {"kill-pane", Kind::Changes},           {"rename-window", Kind::Changes},
      {"rename-session", Kind::Changes},      {"copy-mode", Kind::Changes},
      {"next-window", Kind::Changes},         {"previous-window", Kind::Changes},
      {"last-window", Kind::Changes},         {"swap-pane", Kind::Changes},
      {"swap-window", Kind::Changes},         {"move-window", Kind::Changes},
      {"select-layout", Kind::Changes},       {"break-pane", Kind::Changes},
      {"join-pane", Kind::Changes},           {"clear-history", Kind::Changes},
      {"new-window", Kind::ChangesWithFolder}, {"split-window", Kind::ChangesWithFolder},
      {"new-session", Kind::ChangesWithFolder},
  };
  return k;
}

bool has(const std::vector<std::string>& cmd, std::string_view flag) {
  for (std::size_t i = 1; i < cmd.size() && cmd[i] != "--"; ++i)
    if (cmd[i] == flag) return true;
  return false;
}

// Writes all of s, without a SIGPIPE for a client that is gone.
bool writeAll(int fd, std::string_view s) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool ok = true;
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        timespec zero{0, 0};
        (void)sigtimedwait(&pipe, nullptr, &zero);
      }
      break;
    }
    s.remove_prefix(std::size_t(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The three words after %begin, %end or %error.
struct Guard {
  std::string word;  // begin, end, error
  std::string tag;   // "<time> <number>"
  std::string flags;
};

std::optional<Guard> guardOf(std::string_view line) {
  if (!line.starts_with('%')) return std::nullopt;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  Guard g;
  g.word = std::string(line.substr(1, sp - 1));
  if (g.word != "begin" && g.word != "end" && g.word != "error") return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  auto a = rest.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = rest.find(' ', a + 1);
  if (b == std::string_view::npos || rest.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
  g.tag = std::string(rest.substr(0, b));
  g.flags = std::string(rest.substr(b + 1));
  return g;
}

}  // namespace

std::string quoteWord(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"' || ch == '$' || ch == '~') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (u < 0x20 || u == 0x7f) {
      out.push_back('\\');
      out.push_back(char('0' + ((u >> 6) & 7)));
      out.push_back(char('0' + ((u >> 3) & 7)));
      out.push_back(char('0' + (u & 7)));
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// tmux splits a process's arguments into commands the way its own parser
// does: an argument ending in ";" ends a command, one ending in "\;" keeps a
// ";" in its place.
static std::vector<std::vector<std::string>> commandsOf(const std::vector<std::string>& args) {
  std::vector<std::vector<std::string>> cmds(1);
  for (const auto& a : args) {
    std::string s = a;
    bool end = false;
    if (!s.empty() && s.back() == ';') {
      s.pop_back();
      if (!s.empty() && s.back() == '\\') s.back() = ';';
      else end = true;
    }
    if (!end || !s.empty()) cmds.back().push_back(std::move(s));
    if (end) cmds.emplace_back();
  }
  if (cmds.back().empty()) cmds.pop_back();
  return cmds;
}

bool onlyReads(const std::vector<std::string>& args) {
  for (const auto& c : commandsOf(args)) {
    if (c.empty()) continue;
    auto k = kinds().find(c[0]);
    if (k == kinds().end()) return false;
    if (k->second == Kind::Reads || k->second == Kind::PrintOnly) continue;
    // Without -p a capture fills a buffer, which tmux announces.
    if (k->second == Kind::ReadsWithPrint && has(c, "-p")) continue;
    return false;
  }
  return true;
}

std::optional<ControlLine> controlLine(const std::vector<std::string>& args) {
  auto cmds = commandsOf(args);
  if (cmds.empty()) return std::nullopt;
  ControlLine line;
  for (const auto& c : cmds) {
    if (c.empty()) return std::nullopt;
    auto k = kinds().find(c[0]);
    if (k == kinds().end()) return std::nullopt;
    switch (k->second) {
      case Kind::Reads:
        break;
      case Kind::PrintOnly:
        if (!has(c, "-p")) return std::nullopt;
        break;
      case Kind::ReadsWithPrint:
        if (!has(c, "-p")) line.reads = false;
        break;
      case Kind::ChangesWithFolder:
        if (!has(c, "-c")) return std::nullopt;
        line.reads = false;
        break;
      case Kind::Changes:
        line.reads = false;
        break;
    }
    if (!line.text.empty()) line.text += " ; ";
    line.text += c[0];
    for (std::size_t i = 1; i < c.size(); ++i) line.text += " " + quoteWord(c[i]);
    ++line.commands;
  }
  return line;
}

struct Control::Request {
  std::size_t commands = 0;
  std::size_t answered = 0;
  bool reads = true;
  bool finished = false;
  bool failed = false;
  bool retry = false;     // the connection went before it ran: run it as a process
  bool lost = false;      // the connection went before its answer came
  std::string out, err;
  std::condition_variable cv;
};

struct Control::Conn {
  Process proc;
  std::mutex writeMu;  // one line at a time, in the order of the queue
  std::mutex mu;       // the rest
  std::deque<std::shared_ptr<Request>> expect;  // one entry per answer to come
  bool ready = false;  // attached: lines written now are run
  bool dead = false;
  std::condition_variable readyCv;
};

Control::Control(Options o) : o_(std::move(o)) {}

Control::~Control() {
  std::vector<Task> tasks;
  // A client that goes is a notice to every other control client, one
  // connecting among them: that waits until this one has gone.
  ConnectGate::Hold change;
  {
    std::unique_lock lk(mu_);
    bool up = false;
    if (conn_) {
      std::lock_guard ck(conn_->mu);
      up = conn_->ready && !conn_->dead;
    }
    if (up) {
      lk.unlock();
      change = ConnectGate::Get().Changing();
      lk.lock();
    }
    stopping_ = true;
    if (conn_) {
      std::lock_guard ck(conn_->mu);
      if (!conn_->dead) conn_->proc.kill(SIGTERM);
    }
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

int Control::pid() const {
  std::lock_guard lk(mu_);
  if (!conn_) return 0;
  std::lock_guard ck(conn_->mu);
  return conn_->ready && !conn_->dead ? conn_->proc.pid() : 0;
}

bool Control::up() const { return pid() > 0; }

void Control::connect() {
  std::lock_guard lk(mu_);
  if (stopping_ || conn_ || connecting_ || o_.bin.empty()) return;
  connecting_ = true;
  lastTry_ = Clock::now();
  auto conn = std::make_shared<Conn>();
  conn_ = conn;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([this, conn, done] {
                      connectLoop(conn);
                      *done = true;
                    }),
                    done});
}

void Control::connectLoop(std::shared_ptr<Conn> conn) {
  auto gone = [&] {
    {
      std::lock_guard ck(conn->mu);
      conn->dead = true;
    }
    lost(conn);
  };
  std::vector<std::string> ask = o_.server;
  ask.insert(ask.end(), {"list-sessions", "-F", "#{session_name}|#{session_group}"});
  Ran listed = runEnv(Ctx(), std::chrono::seconds(5), {}, o_.bin, ask);
  std::string session = listed.ok && o_.pick ? o_.pick(listed.out) : "";
  if (session.empty()) return gone();
  RunOptions ro;
  ro.argv = {o_.bin};
  ro.argv.insert(ro.argv.end(), o_.server.begin(), o_.server.end());
  // No size is ever sent, so tmux leaves this client out when it sizes a
  // window; without pane output only answers and notices arrive.
  ro.argv.insert(ro.argv.end(), {"-C", "attach-session", "-f", "no-output", "-t", "=" + session});
  ro.pipe_input = true;
  ro.death_signal = SIGTERM;
  // Until tmux has answered the attach, the client is not fully known to
  // the server, and a notice sent to it then crashes the server.
  ConnectGate::Hold connecting = ConnectGate::Get().Connecting();
  auto started = start(ro);
  if (!started) return gone();
  {
    std::lock_guard lk(mu_);
    std::lock_guard ck(conn->mu);
    conn->proc = std::move(*started);
    if (stopping_) conn->proc.kill(SIGTERM);
  }
  int fd = conn->proc.output_fd();
  // The block being read: ours (a request's answer) or another's (the
  // attach command, hooks it set off), skipped.
  std::shared_ptr<Request> cur;
  std::optional<Guard> open;
  std::vector<std::string> text;
  auto endBlock = [&](const Guard& g) {
    bool ok = g.word == "end";
    if (!cur) {
      // The first of tmux's own blocks answers the attach command.
      connecting.Release();
      if (g.flags == "1" || !ok) return;
      bool first = false;
      {
        std::lock_guard ck(conn->mu);
        first = !conn->ready;
        conn->ready = true;
      }
      if (first) {
        std::lock_guard lk(mu_);
        connecting_ = false;
      }
      return;
    }
    std::lock_guard ck(conn->mu);
    std::string joined;
    for (const auto& t : text) joined += t, joined += '\n';
    if (ok) {
      cur->out += joined;
      if (++cur->answered < cur->commands) return;
    } else {
      // tmux drops the rest of a line's commands after a failed one.
      cur->err = std::move(joined);
      cur->failed = true;
      while (!conn->expect.empty() && conn->expect.front() == cur) conn->expect.pop_front();
    }
    cur->finished = true;
    cur->cv.notify_all();
  };
  auto onLine = [&](std::string_view l) {
    auto g = guardOf(l);
    if (open) {
      if (g && g->word != "begin" && g->tag == open->tag && g->flags == open->flags) {
        endBlock(*g);
        open.reset();
        cur.reset();
        text.clear();
      } else {
        text.emplace_back(l);
      }
      return;
    }
    if (!g || g->word != "begin") return;  // a notice
    open = g;
    if (g->flags != "1") return;
    std::lock_guard ck(conn->mu);
    if (conn->expect.empty()) return;
    cur = conn->expect.front();
    conn->expect.pop_front();
  };
  ReadControlLines(fd, onLine);
  connecting.Release();
  {
    std::lock_guard wk(conn->writeMu);
    conn->proc.close_input();
  }
  {
    std::lock_guard ck(conn->mu);
    conn->dead = true;
  }
  conn->proc.wait();
  {
    // A line that only reads is asked again as a process. A change is not:
    // the server reads the client's input itself, so a line wholly written
    // may have run even though no answer of it came back (its output is
    // dropped with the client), and typing it again would type it twice.
    std::lock_guard ck(conn->mu);
    conn->dead = true;
    std::set<Request*> seen;
    auto settle = [&](const std::shared_ptr<Request>& r) {
      if (!r || r->finished || !seen.insert(r.get()).second) return;
      if (r->reads) r->retry = true;
      else r->failed = r->lost = true;
      r->finished = true;
      r->cv.notify_all();
    };
    settle(cur);
    for (const auto& r : conn->expect) settle(r);
    conn->expect.clear();
  }
  lost(conn);
}

void Control::lost(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  if (conn_ != conn) return;
  conn_.reset();
  connecting_ = false;
  lastTry_ = Clock::now();
}

std::optional<Ran> Control::run(const Ctx& ctx, std::chrono::milliseconds timeout,
                                const std::vector<std::string>& args) {
  std::shared_ptr<Conn> c;
  {
    std::unique_lock lk(mu_);
    c = conn_;
    if (!c) {
      bool due = Clock::now() - lastTry_ >= o_.retry;
      lk.unlock();
      if (due) connect();
      return std::nullopt;
    }
  }
  {
    std::lock_guard ck(c->mu);
    if (!c->ready || c->dead) return std::nullopt;
  }
  auto line = controlLine(args);
  if (!line) return std::nullopt;
  auto limit = ctx.bound(timeout);
  if (limit.count() <= 0) {
    Ran none;
    none.why = ctx.stop().stop_requested() ? "context canceled" : "context deadline exceeded";
    return none;
  }
  auto deadline = Clock::now() + limit;
  auto r = std::make_shared<Request>();
  r->commands = line->commands;
  r->reads = line->reads;
  {
    std::lock_guard wk(c->writeMu);
    {
      std::lock_guard ck(c->mu);
      if (c->dead) return std::nullopt;
      for (std::size_t i = 0; i < r->commands; ++i) c->expect.push_back(r);
    }
    // A line cut short never runs: tmux runs only what ends in a line feed.
    if (!writeAll(c->proc.input_fd(), line->text + "\n")) {
      std::lock_guard ck(c->mu);
      std::erase(c->expect, r);
      return std::nullopt;
    }
  }
  std::unique_lock ck(c->mu);
  if (!r->cv.wait_until(ck, deadline, [&] { return r->finished; })) {
    Ran late;  // its answer is dropped when it comes
    late.why = "timed out";
    return late;
  }
  if (r->retry) return std::nullopt;
  Ran out;
  out.ok = !r->failed;
  out.out = std::move(r->out);
  if (r->lost) out.why = "the tmux control client went before it answered";
  else if (r->failed) {
    out.err = std::move(r->err);
    out.why = "exit status 1";
  }
  return out;
}

}  // namespace kelm::mux::internal
