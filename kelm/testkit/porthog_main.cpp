// kelm-porthog: a neighbour that keeps taking free loopback ports, as a busy
// machine's other programs do with their connections and listeners. It
// binds port 0 on 127.0.0.1 and listens there, holds up to --hold such ports
// and, once it holds that many, lets the oldest go as it takes each new one,
// --rate ports a second. A port some program found free and closed to bind
// again later is taken here often enough for the race to show.
//
//   kelm-porthog [--hold N] [--rate PER_SECOND] [--seconds S]
//
// It ends by itself after --seconds (an hour by default), when its parent
// goes, or on SIGINT/SIGTERM; it prints one line a minute of what it holds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

// A listening socket on a port the system chose; -1 when none is free.
int takePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long number(const char* flag, const char* value) {
  char* end = nullptr;
  long n = value ? std::strtol(value, &end, 10) : -1;
  if (!value || *end != '\0' || n <= 0) {
    std::fprintf(stderr, "kelm-porthog: %s needs a positive whole number\n", flag);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long hold = 4000, rate = 20000, seconds = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--hold") hold = number("--hold", v), ++i;
    else if (a == "--rate") rate = number("--rate", v), ++i;
    else if (a == "--seconds") seconds = number("--seconds", v), ++i;
    else {
      std::fprintf(stderr, "usage: kelm-porthog [--hold N] [--rate PER_SECOND] [--seconds S]\n");
      return 2;
    }
  }
  // Whoever started it (scripts/test-load) may be killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    if (rlim_t(hold) + 64 > l.rlim_cur) hold = long(l.rlim_cur) - 64;
  }

  using Clock = std::chrono::steady_clock;
  std::deque<int> held;
  const auto tick = std::chrono::milliseconds(10);
  const long perTick = rate / 100 > 0 ? rate / 100 : 1;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  auto report = Clock::now();
  long taken = 0, missed = 0;
  for (auto next = Clock::now(); !stopped && Clock::now() < end; next += tick) {
    for (long i = 0; i < perTick; ++i) {
      if (long(held.size()) >= hold) {
        ::close(held.front());
        held.pop_front();
      }
      int fd = takePort();
      if (fd < 0) {
        ++missed;
        continue;
      }
      held.push_back(fd);
      ++taken;
    }
    if (Clock::now() >= report) {
      std::printf("kelm-porthog: holding %zu ports, %ld taken, %ld found none free\n", held.size(), taken, missed);
      std::fflush(stdout);
      report += std::chrono::minutes(1);
    }
    std::this_thread::sleep_until(next);
  }
  for (int fd : held) ::close(fd);
  return 0;
}
