/*
 * Attaches this terminal to a session on another machine. attachRemote checks the names, the
 * account and the terminal, opens the connection, puts the terminal in raw mode and hands over to
 * pipeTerminal. There, one thread copies remote output here, one sends keys through an Escaper and
 * one reports size changes, until the first posted reason ends all three. The terminal's saved
 * settings are then put back and the reason is printed.
 */
#include "kelm/cli/remote_attach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "kelm/account/auth.hpp"
#include "kelm/account/control.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/require.hpp"
#include "kelm/cli/sessions.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

// pipeTerminal compares this with the text of a read error to tell a quiet connection from a
// broken one, so it must match the wording of the connection's timeout exactly.
constexpr std::string_view kNoOutput = "no terminal output in time";

// The reasons the attach can end; one per task that posts, so none blocks.
struct Reasons {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  // Past three entries a reason is dropped, which loses nothing because first returns the front
  // one.
  void put(std::string r) {
    std::lock_guard lk(mu);
    if (q.size() < 3) q.push_back(std::move(r));
    cv.notify_all();
  }
  std::string first() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty(); });
    return q.front();
  }
};

// The size-change signal reaches the watcher through a pipe.
int gWinchPipe[2] = {-1, -1};
// A signal handler may call very little, so this just writes a byte. The pipe is non-blocking:
// when it is full the byte is dropped, and those already waiting still wake the watcher.
void onWinch(int) {
  if (gWinchPipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(gWinchPipe[1], &c, 1);
  }
}

// A failed ioctl yields a default Size. Callers check that both numbers are above zero before
// using them.
Size termSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

// write may take only part of the data, so the rest is offered again until it is gone. An
// interrupted call is retried; any other failure gives false.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

// Splits at the first slash, so "box/work" gives box and work, and "a/b/c" gives a and b/c. Text
// without a slash, or with nothing on one side of it, is no remote target.
std::optional<std::pair<std::string, std::string>> remoteTarget(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  return std::pair{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// Passes keys on while watching for ~ at the start of a line. The state lives in members, so a ~
// at the end of one read still pairs with a dot in the next. After Enter, "~." sends nothing and
// sets leave, while "a~." goes through unchanged.
Escaper::Fed Escaper::feed(std::string_view chunk) {
  Fed f;
  for (char ch : chunk) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of an escape sequence are forwarded without touching lineStart_, so an arrow key or a
    // terminal's reply does not change whether a following ~ counts as being at the start of a
    // line.
    if (esc_ != Esc::None || (c == 27 && !tilde_)) {
      f.send += ch;
      switch (esc_) {
        case Esc::None: esc_ = Esc::AfterEsc; break;
        case Esc::AfterEsc:
          // These introduce one more byte, so the state stays: in ESC O A, the O is passed over
          // and the A ends the sequence.
          if (c == '(' || c == ')' || c == 'O') break;
          if (c == 'P' || c == ']' || c == '^' || c == '_') esc_ = Esc::String;
          else if (c == '[') esc_ = Esc::Csi;
          else esc_ = Esc::None;
          break;
        case Esc::Csi:
          // A byte from @ to ~ ends a control sequence: in ESC [ 1 ; 5 C, the digits and the
          // semicolon keep it open and C closes it.
          if (c >= 64 && c <= 126) esc_ = Esc::None;
          break;
        case Esc::String:
          // A string sequence ends with BEL or with ESC and one more byte, usually a backslash.
          if (c == 7) esc_ = Esc::None;
          else if (c == 27) esc_ = Esc::StringEsc;
          break;
        case Esc::StringEsc: esc_ = Esc::None; break;
      }
      continue;
    }
    if (tilde_) {
      tilde_ = false;
      if (c == '.') {
        f.leave = true;
        // Whatever follows "~." in the same chunk is dropped; keys before it are already in send
        // and still go out.
        return f;
      }
      if (c == '?') f.help = true;
      else if (c == '~') f.send += '~';
      else {
        // The held ~ was ordinary typing after all, so it is sent together with the key that
        // followed.
        f.send += '~';
        f.send += ch;
      }
      lineStart_ = c == '\r' || c == '\n';
      continue;
    }
    if (lineStart_ && c == '~') {
      tilde_ = true;
      continue;
    }
    f.send += ch;
    lineStart_ = c == '\r' || c == '\n';
  }
  return f;
}

// A close code means that the other side ended the connection, so it is looked at before the local
// cancel flag. Without either, the error is reported as a dropped connection.
std::string closeWords(const Error& e, std::optional<int> code, bool cancelled) {
  if (code) {
    if (*code == 1000) return "the session ended";
    if (*code == 1001) return "the machine's kelm went away (restarting?)";
    std::string t(trim(e.message()));
    return t.empty() ? "closed" : t;
  }
  if (cancelled) return "closed";
  return "the connection dropped: " + e.message();
}

std::string newClientID() { return "cli" + random_hex(6); }

std::string deviceName(std::string host) {
  // The suffix ".local" is six bytes long, so "studio.local" becomes "studio".
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  std::size_t points = 0;
  bool usable = !host.empty() && !host.starts_with("-");
  for (unsigned char c : host) {
    if ((c & 0xC0) != 0x80) ++points;
    // Control characters, an empty name, a leading dash or too great a length make the label fall
    // back to plain "kelm attach".
    if (c < 32 || c == 127) usable = false;
  }
  if (usable && points <= 64 && host.size() <= 40) return "kelm attach · " + host;
  return "kelm attach";
}

// Blocks until a task posts a reason and returns the first one. A message's first byte gives its
// kind: '0' is terminal data in both directions and '1' is a title. onFirstOutput may be empty;
// otherwise it runs once, on the reader thread, before the first output is written.
std::string pipeTerminal(const mux::Ctx& ctx, remote::TerminalConn& conn, int in, int out,
                         const std::function<Size()>& size, const std::function<void()>& onFirstOutput) {
  Reasons reasons;
  std::atomic<bool> stop{false};
  std::mutex sendMu;  // keys and resizes go out whole, one at a time
  auto cancelled = [&] { return stop.load() || ctx.done(); };

  std::thread reader([&] {
    bool first = true;
    while (!cancelled()) {
      // The short timeout lets the loop notice a stop; the other two tasks poll with the same 250
      // ms for the same reason.
      auto m = conn.read(250ms);
      if (!m) {
        if (m.error().message() == kNoOutput && !conn.closedWith()) continue;
        reasons.put(closeWords(m.error(), conn.closedWith(), cancelled()));
        return;
      }
      if (m->data.empty()) continue;
      if (m->data[0] == '0') {
        if (first && onFirstOutput) onFirstOutput();
        first = false;
        (void)writeAll(out, std::string_view(m->data).substr(1));
      } else if (m->data[0] == '1') {
        // The title comes from the other machine: no controls reach this terminal.
        (void)writeAll(out, "\x1b]0;" + printable(std::string_view(m->data).substr(1)) + "\x07");
      }
    }
  });

  std::thread keys([&] {
    Escaper esc;
    char buf[4096];
    while (!cancelled()) {
      pollfd p{in, POLLIN, 0};
      int r = ::poll(&p, 1, 250);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        reasons.put("this terminal closed");
        return;
      }
      auto f = esc.feed(std::string_view(buf, std::size_t(n)));
      if (f.help) (void)writeAll(out, "\r\n  ~.  leave   ~~  type a ~   (at the start of a line)\r\n");
      // Keys are sent before leave is acted on, so text typed ahead of "~." in the same read still
      // arrives.
      if (!f.send.empty()) {
        std::lock_guard lk(sendMu);
        if (auto s = conn.send("0" + f.send); !s) {
          reasons.put(closeWords(s.error(), conn.closedWith(), cancelled()));
          return;
        }
      }
      if (f.leave) {
        reasons.put("left (~.)");
        return;
      }
    }
  });

  std::thread sizes([&] {
    while (!cancelled()) {
      pollfd p{gWinchPipe[0], POLLIN, 0};
      if (gWinchPipe[0] < 0 || ::poll(&p, 1, 250) <= 0) {
        if (gWinchPipe[0] < 0) std::this_thread::sleep_for(250ms);
        continue;
      }
      // Reading up to 64 waiting bytes folds a burst of size signals into one resize, and the size
      // is taken after that so it is current.
      char drain[64];
      (void)::read(gWinchPipe[0], drain, sizeof drain);
      Size s = size();
      if (s.columns > 0 && s.rows > 0) {
        std::lock_guard lk(sendMu);
        (void)remote::Resize(conn, s.columns, s.rows);
      }
    }
  });

  // The reason is copied before the connection is closed, so what the tasks post while winding
  // down cannot replace it. All three are joined before returning because they use this function's
  // locals by reference.
  std::string why = reasons.first();
  conn.close(1000);
  stop = true;
  reader.join();
  keys.join();
  sizes.join();
  return why;
}

int attachRemote(const std::string& machine, const std::string& session, int window) {
  if (!mux::ValidName(session)) {
    std::fprintf(stderr, "  not a session name: %s\n", printable(session).c_str());
    return 1;
  }
  if (!account::Read()) {
    std::fputs("  another machine's sessions need this one signed in to the account: kelm login\n", stderr);
    return 1;
  }
  auto m = remote::Resolve(machine, account::Machines());
  if (!m) {
    std::fprintf(stderr, "  %s: %s\n", printable(machine).c_str(), m.error().message().c_str());
    return 1;
  }
  // A target that turns out to be this machine is attached to directly, without a remote
  // connection.
  std::string here = hereSlug();
  if (!here.empty() && here == m->slug) attachTo(requireAgent(), session, window);
  std::string name = printable(m->name);
  if (!m->online) {
    std::string seen = m->seen > 0 ? ", last seen " + since(m->seen) + " ago" : "";
    std::fprintf(stderr, "  %s is offline%s\n", name.c_str(), seen.c_str());
    return 1;
  }
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fputs("  kelm attach needs a terminal\n", stderr);
    return 1;
  }
  std::stop_source stopper;
  mux::Ctx ctx(stopper.get_token());
  auto [client, err] = remote::Open(ctx, here, *m);
  if (err) {
    std::fprintf(stderr, "  %s: %s\n", name.c_str(), printable(err->message()).c_str());
    return 1;
  }
  Size sz = termSize(STDIN_FILENO);
  // A terminal that reports no size is treated as 80 by 24.
  if (sz.columns <= 0 || sz.rows <= 0) sz = {80, 24};
  // The array is zeroed and gethostname gets one byte less, so even a cut-off name ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string id = newClientID();
  auto conn = client->Terminal(ctx, session, id, deviceName(host), sz.columns, sz.rows);
  if (!conn) {
    std::fprintf(stderr, "  could not open %s on %s: %s\n", session.c_str(), name.c_str(),
                 printable(conn.error().error.message()).c_str());
    return 1;
  }
  std::thread windowTask;
  std::function<void()> first;
  std::atomic<bool> windowStop{false};
  // A negative window means none was asked for. Otherwise the window is chosen from a separate
  // thread after the first output, so the requests do not hold up the reader.
  if (window >= 0)
    first = [&, client = client] {
      windowTask = std::thread([&, client] {
        Json body{{"session", session}, {"action", "goto-window"}, {"arg", std::to_string(window)}, {"client", id}};
        // The request goes out twice, about 0.5 seconds after the first output and a further
        // second after that. Waiting in 50 ms steps lets windowStop end the thread quickly.
        for (auto wait : {500ms, 1000ms}) {
          for (auto t = 0ms; t < wait; t += 50ms) {
            if (windowStop) return;
            std::this_thread::sleep_for(50ms);
          }
          (void)client->Do(ctx, "POST", "/api/action", body);
        }
      });
    };
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    (*conn)->close(1000);
    std::fprintf(stderr, "  %s\n", std::strerror(errno));
    return 1;
  }
  // In raw mode keys such as Ctrl-C arrive as bytes and go to the remote session instead of
  // signalling this process. The saved settings are kept apart to be restored afterwards.
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    (*conn)->close(1000);
    std::fprintf(stderr, "  %s\n", std::strerror(errno));
    return 1;
  }
  // The pipe must exist before the handler is installed.
  if (gWinchPipe[0] < 0 && ::pipe2(gWinchPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa{};
    sa.sa_handler = onWinch;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  }
  std::string why = pipeTerminal(ctx, **conn, STDIN_FILENO, STDOUT_FILENO, [] { return termSize(STDIN_FILENO); },
                                 first);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  ::signal(SIGWINCH, SIG_DFL);
  // Leaves the alternate screen and shows the cursor again, in case the remote program had changed
  // either.
  std::fputs("\x1b[?1049l\x1b[?25h\r\n", stdout);
  std::printf("  %s on %s: %s\n", session.c_str(), name.c_str(), why.c_str());
  std::fflush(stdout);
  // The thread uses locals of this function by reference, so it is told to stop and joined before
  // they go away. pipeTerminal has already joined the reader, so windowTask can no longer be
  // assigned.
  windowStop = true;
  stopper.request_stop();
  if (windowTask.joinable()) windowTask.join();
  return 0;
}

}  // namespace kelm::cli
