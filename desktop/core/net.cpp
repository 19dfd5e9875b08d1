#include "desktop/core/net.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/core/net/asio.hpp"

namespace varlith::core {

namespace {
// Keeps the threads waiting for work between jobs, for the life of the process.
asio::executor_work_guard<asio::io_context::executor_type>* keep_running = nullptr;

// The runtime's threads wait here before their first job while a start
// holds them. Made once and never destroyed, like the runtime: a program
// that ends while the hold is on must not destroy the lock under them.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool on = false;      // under m
  bool started = false;  // under m: the threads exist, a hold comes too late
};
Hold& hold() {
  static Hold* h = new Hold;
  return *h;
}
}  // namespace

bool hold_net_runtime() {
  Hold& h = hold();
  std::lock_guard l(h.m);
  if (h.started) return false;
  h.on = true;
  return true;
}

void release_net_runtime() {
  Hold& h = hold();
  {
    std::lock_guard l(h.m);
    if (!h.on) return;
    h.on = false;
  }
  h.cv.notify_all();
}

asio::io_context& net_runtime() {
  // Built once, also when two threads ask first; never torn down, so a job
  // that is still running at exit is not destroyed under its threads.
  static asio::io_context* io = [] {
    {
      std::lock_guard l(hold().m);
      hold().started = true;
    }
    auto* ctx = new asio::io_context(2);
    keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    for (int i = 0; i < 2; ++i) {
      std::thread t([ctx] {
        ::pthread_setname_np(::pthread_self(), "kelm-net");
        {
          // What was posted meanwhile waits in the context; a hold that is
          // never released (a window that never draws) ends on its own.
          Hold& h = hold();
          std::unique_lock l(h.m);
          h.cv.wait_for(l, kNetHoldLimit, [&h] { return !h.on; });
        }
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "kelm-net: %s\n", e.what());
          }
        }
      });
      t.detach();
    }
    return ctx;
  }();
  return *io;
}

Strand make_strand() { return Strand(std::make_shared<Strand::Impl>(Strand::Impl{asio::make_strand(net_runtime())})); }

void Strand::post(std::function<void()> f) const { asio::post(impl_->strand, std::move(f)); }

namespace internal {

std::coroutine_handle<> PromiseBase::Final::await_suspend(std::coroutine_handle<>) noexcept {
  if (p->state.exchange(kDone, std::memory_order_acq_rel) == kWaiting) return p->continuation;
  return std::noop_coroutine();
}

bool start_inline(PromiseBase& p, std::coroutine_handle<> task, std::coroutine_handle<> waiter, const Strand* strand) {
  p.continuation = waiter;
  p.strand = strand;
  task.resume();
  int running = kRunning;
  return !p.state.compare_exchange_strong(running, kWaiting, std::memory_order_acq_rel);
}

struct Alarm::Impl {
  explicit Impl(const AsioStrand& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::function<void()> fire;  // none once it fired or was dropped
};

Alarm::Alarm(const Strand& strand, SteadyClock::time_point at, std::function<void()> fire)
    : impl_(std::make_shared<Impl>(asio_strand(strand))) {
  impl_->fire = std::move(fire);
  impl_->timer.expires_at(at);
  impl_->timer.async_wait([impl = impl_](const boost::system::error_code&) {
    // Taken out first: the call may drop the alarm it came from.
    if (auto f = std::exchange(impl->fire, nullptr)) f();
  });
}

Alarm::~Alarm() {
  impl_->fire = nullptr;
  impl_->timer.cancel();
}

void start_root(std::shared_ptr<RootControl> control) {
  const Strand strand = control->strand;
  strand.post([c = std::move(control)] {
    if (c->frame) c->frame.resume();
  });
}

}  // namespace internal

void Spawned::cancel() const {
  if (!c_) return;
  c_->strand.post([c = c_] {
    if (auto f = std::exchange(c->frame, {})) f.destroy();
  });
}

}  // namespace varlith::core
