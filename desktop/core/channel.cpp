#include "desktop/core/channel.hpp"

#include <random>

namespace varlith::core {

// The one wait of the waker: resumed by a ring or by its alarm, whichever
// comes first; dropped, it leaves no waiter behind.
struct Waker::Sleep {
  Sleep(Waker* waker, std::optional<SteadyClock::time_point> u) : w(waker), until(u) {}
  Waker* w;
  std::optional<SteadyClock::time_point> until;
  std::coroutine_handle<> h;
  std::optional<internal::Alarm> alarm;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> hh) {
    h = hh;
    w->waiter_ = hh;
    // Also without a limit: the pending alarm is what holds the waiting
    // task on the runtime.
    alarm.emplace(*hh.promise().strand, until.value_or(SteadyClock::time_point::max()), [this, hh] {
      if (w->waiter_ == hh) w->waiter_ = {};
      hh.resume();
    });
  }
  void await_resume() noexcept {}
  ~Sleep() {
    if (h && w->waiter_ == h) w->waiter_ = {};
  }
};

void Waker::notify() {
  if (pending_.exchange(true)) return;
  strand_.post([w = weak_from_this()] {
    auto s = w.lock();
    if (!s) return;
    if (auto h = std::exchange(s->waiter_, {})) h.resume();
  });
}

Task<void> Waker::wait(std::optional<SteadyClock::time_point> until) {
  if (pending_.exchange(false)) co_return;
  co_await Sleep(this, until);
  pending_.store(false);
}

std::size_t random_below(std::size_t n) {
  // xorshift64*, seeded once per thread.
  thread_local std::uint64_t x = [] {
    std::random_device rd;
    std::uint64_t s = (std::uint64_t(rd()) << 32) ^ rd();
    return s ? s : 0x9e3779b97f4a7c15ull;
  }();
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const auto r = static_cast<std::uint32_t>((x * 0x2545f4914f6cdd1dull) >> 32);
  return static_cast<std::size_t>((std::uint64_t(r) * n) >> 32);
}

}  // namespace varlith::core
