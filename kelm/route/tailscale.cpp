#include "kelm/route/tailscale.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/relay/relay.hpp"

namespace kelm::route {
namespace {

using namespace std::chrono_literals;

void printLine(std::FILE* out, const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

// One direction: from's bytes into to, then to's sending side is closed.
void copyHalf(int from, int to) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::send(to, p, std::size_t(n), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      p += w;
      n -= w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void pipeConn(int conn, const std::string& target) {
  int up = relay::DialTCP(target, 5s);
  if (up < 0) return (void)::close(conn);
  std::thread back([conn, up] { copyHalf(up, conn); });
  copyHalf(conn, up);
  back.join();
  ::close(up);
  ::close(conn);
}

struct ServeFailure {
  std::string reason;  // the text after "tailscale serve: "
  bool gaveAddress = false;
};

// Serving through `tailscale serve`; always ends in a failure.
ServeFailure runServe(std::stop_token stop, const Tailnet& t, const std::string& target, std::FILE* out,
                      std::chrono::milliseconds limit) {
  RunOptions o;
  o.argv = {t.Bin, "serve", "--https=443", "http://" + target};
  auto p = start(o);
  if (!p) return {p.error().message(), false};
  auto proc = std::make_shared<Process>(std::move(*p));
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool found = false, ended = false, eof = false;
    std::string exitText, last;
  };
  auto st = std::make_shared<State>();
  std::thread reader([st, fd = proc->output_fd(), out, dns = t.dnsName] {
    static const RE2 kURL("(https://[A-Za-z0-9.-]+(?::[0-9]+)?)");
    std::string pending;
    char buf[4096];
    auto line = [&](std::string l) {
      if (l.size() > 64 * 1024) l.resize(64 * 1024);
      printLine(out, l);
      std::lock_guard lk(st->mu);
      if (!trim(l).empty()) st->last = std::string(trim(l));
      std::string url;
      if (!st->found && !dns.empty() && RE2::PartialMatch(l, kURL, &url) && url.find(dns) != std::string::npos) {
        printLine(out, "tailscale url: " + url);
        st->found = true;
        st->cv.notify_all();
      }
    };
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, std::size_t(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) line(pending);
    std::lock_guard lk(st->mu);
    st->eof = true;
    st->cv.notify_all();
  });
  std::thread waiter([st, proc] {
    int status = proc->wait();
    std::string text = wait_error_text(status);
    std::unique_lock lk(st->mu);
    // Its last lines first, unless something it left behind holds the pipe.
    st->cv.wait_for(lk, 1s, [&] { return st->eof; });
    st->ended = true;
    st->exitText = text.empty() ? "exit status 0" : text;
    st->cv.notify_all();
  });
  auto endIt = [&] {
    ::kill(proc->pid(), SIGINT);
    std::unique_lock lk(st->mu);
    if (!st->cv.wait_for(lk, 5s, [&] { return st->ended; })) {
      ::kill(proc->pid(), SIGKILL);
      st->cv.wait(lk, [&] { return st->ended; });
    }
  };
  std::stop_callback onStop(stop, [st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  ServeFailure f;
  {
    std::unique_lock lk(st->mu);
    bool woke = st->cv.wait_for(lk, limit, [&] { return st->found || st->ended || stop.stop_requested(); });
    if (stop.stop_requested()) {
      lk.unlock();
      endIt();
      f = {kCanceled, false};
    } else if (st->found) {
      st->cv.wait(lk, [&] { return st->ended || stop.stop_requested(); });
      bool ended = st->ended;
      lk.unlock();
      if (!ended) endIt();
      f = {ended ? st->exitText : kCanceled, true};
    } else if (woke) {
      f = {st->last.empty() ? st->exitText : st->last, false};
    } else {
      lk.unlock();
      endIt();
      f = {"no address after " + duration_text(limit), false};
    }
  }
  waiter.join();
  reader.join();
  return f;
}

}  // namespace

Result<> forward(std::stop_token stop, const std::string& ip, const std::string& target, std::FILE* out) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return fail("missing port in address " + quote(target));
  int port = std::atoi(target.c_str() + colon + 1);
  bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("could not listen on " + ip + ": " + Error::sys(errno).message());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  auto bindTo = [&](int p) {
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(p));
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(p));
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  };
  // The agent's own port is taken on loopback only, so it is usually free
  // on the tailnet address too; when not, any port will do.
  if (!bindTo(port) && !bindTo(0)) {
    int e = errno;
    ::close(fd);
    return fail("could not listen on " + ip + ": " + Error::sys(e).message());
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return fail("could not listen on " + ip + ": " + Error::sys(e).message());
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::stop_callback onStop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  printLine(out, "tailscale url: http://" + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(bound));
  while (true) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int e = errno;
      ::close(fd);
      if (stop.stop_requested()) return fail(kCanceled);
      return fail(Error::sys(e, "accept"));
    }
    std::thread([c, target] { pipeConn(c, target); }).detach();
  }
}

Result<> RunTailscale(std::stop_token stop, const std::string& target, std::FILE* out, const TailscaleOptions& opts) {
  Tailnet t = opts.detect ? opts.detect() : Detect();
  if (!t.joined) return fail("this machine is not on a tailnet (tailscale up)");
  if (t.https && !t.Bin.empty()) {
    ServeFailure f = runServe(stop, t, target, out, opts.serveLimit);
    if (stop.stop_requested()) return fail(kCanceled);
    if (f.gaveAddress) return fail("tailscale serve: " + f.reason);
    printLine(out, "tailscale serve gave no address (" + f.reason + "); serving on " + t.ip + " directly");
  }
  return forward(stop, t.ip, target, out);
}

}  // namespace kelm::route
