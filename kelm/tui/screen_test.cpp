// The terminal's reader against a pseudo-terminal of the test's own: what a
// pause hands a child, and that a pause comes while the reader waits.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kelm/tui/screen.hpp"

namespace kelm::tui {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    if (const char* name = ::ptsname(master)) slave = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void type(const std::string& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // What a child holding the terminal would read, within the bound.
  std::string readAsChild() const {
    pollfd p{slave, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "";
    char buf[64];
    ssize_t n = ::read(slave, buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : "";
  }
};

// Runs f on a thread of its own and tells whether it returned within the
// bound; a call that never returns keeps the objects it uses (they leak).
bool returnsWithin(std::function<void()> f, std::chrono::seconds bound) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(bound) == std::future_status::ready;
}

TEST(ScreenReader, APauseComesWhileTheReaderWaitsAndLeavesTheInputToTheChild) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  auto scr = Screen::open(pty.slave, pty.slave, std::make_shared<Waker>());
  ASSERT_TRUE(scr) << scr.error().message();
  Screen* s = scr->get();
  auto nextKey = [&] { return s->keys().popUntil(std::chrono::steady_clock::now() + 60s); };

  pty.type("a");
  EXPECT_EQ(nextKey(), "a");
  // Each pause asks while the reader waits for input with nothing to read,
  // where a reader that kept its lock across the wait let one in now and
  // then at best: a second or more each on an idle machine, never at worst.
  // The rounds share one bound, which a pause that waits on nothing meets
  // many times over.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int round = 0; round < 200; ++round) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    if (!returnsWithin([s] { s->pause(); }, std::max(left, std::chrono::seconds(0)))) {
      (void)scr->release();
      FAIL() << "pause() did not return in round " << round << " within the minute the rounds share";
    }
    pty.type("x");
    EXPECT_EQ(pty.readAsChild(), "x") << round;
    s->resume();
    pty.type("y");
    EXPECT_EQ(nextKey(), "y") << round;
  }
  EXPECT_FALSE(s->keys().tryPop());
}

}  // namespace
}  // namespace kelm::tui
