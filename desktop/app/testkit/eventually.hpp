#pragma once
// For tests: waiting until a condition holds, by the wall clock, with
// deadlines generous for a loaded machine running the suite under the
// sanitizers; and on the test app, whose clock is manual, running its
// executor between the looks so that the answers of real jobs land.

#include <chrono>
#include <functional>
#include <thread>

namespace desk_test {

// Polls pred every 50 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// A share under the sanitizers is slow to start: a minute, not the default.
inline bool soon(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return eventually(pred, limit);
}

// On the test app (ui::test::TestApp): runs it until idle, then looks,
// every 10 ms of the wall clock until pred holds or the limit passes. The
// manual clock stands still: what waits on it (a timer, a debounce) is
// advanced by the test itself.
template <class App>
  requires requires(App& t) { t.run_until_idle(); }
bool eventually(App& t, const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    t.run_until_idle();
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  t.run_until_idle();
  return pred();
}

}  // namespace desk_test
