/*
 * Runs the interface's loop: run_until_idle works off posted functions, due timers, resumed tasks
 * and window-system events, and run and run_for block between its passes. Work enters through the
 * locked inbox, whose wake puts an empty handler on the io_context so that a blocked loop returns.
 * Timers are a plain list checked against the clock, which lets advance drive them with a
 * ManualClock. ThreadPool stands apart and runs submitted work on its own threads.
 */
#include "desktop/ui/exec/executor.hpp"

#include "desktop/ui/core/window.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ui {

namespace asio = boost::asio;

bool Poster::post(std::function<void()> fn) const {
  if (!inbox_) return false;
  // wake is called under the lock that the destructor takes to clear it, so the io_context can't
  // vanish during the call. Once cleared, post returns false.
  std::lock_guard lock(inbox_->m);
  if (!inbox_->wake) return false;
  inbox_->items.push_back(std::move(fn));
  inbox_->wake();
  return true;
}

struct Executor::Impl {
  asio::io_context io;
  std::optional<asio::posix::stream_descriptor> platform_fd;
  bool platform_ready = false;

  // One wait reports once, so run_until_idle has to arm it again after each report.
  void watch() {
    platform_fd->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      platform_ready = true;
    });
  }
};

Executor::Executor(Platform* platform, Clock* clock)
    : platform_(platform), inbox_(std::make_shared<internal::Inbox>()), impl_(std::make_unique<Impl>()) {
  if (!clock) {
    own_clock_ = std::make_unique<SystemClock>();
    clock = own_clock_.get();
  }
  clock_ = clock;
  inbox_->wake = [io = &impl_->io] { asio::post(*io, [] {}); };
  if (platform_ && platform_->fd() >= 0) {
    // The descriptor stays the platform's: watch a duplicate.
    impl_->platform_fd.emplace(impl_->io, ::dup(platform_->fd()));
    impl_->watch();
  }
}

Executor::~Executor() {
  {
    std::lock_guard lock(inbox_->m);
    inbox_->wake = nullptr;
    // Functions still waiting are dropped without being run.
    inbox_->items.clear();
  }
  impl_->platform_fd.reset();
}

Timer Executor::after(Millis delay, std::function<void()> fn) {
  auto s = std::make_shared<internal::TimerState>(internal::TimerState{clock_->now() + delay, std::move(fn)});
  timers_.push_back(s);
  // Wake a blocked loop so that it waits for the new deadline.
  post([] {});
  return Timer(s);
}

// The hooks hold exec by reference, so it must outlive their use. Windows already open are given
// them here as well.
void install_timers(App& app, Executor& exec) {
  app.window_now = [&exec] { return exec.clock().now(); };
  app.window_schedule = [&exec](Millis delay, std::function<void()> fn) -> std::shared_ptr<void> {
    return std::make_shared<Timer>(exec.after(delay, std::move(fn)));
  };
  for (AppWindow* w : app.windows()) {
    w->now = app.window_now;
    w->schedule = app.window_schedule;
  }
}

Task Executor::spawn(Task t) {
  // The task first runs in a later pass of the loop. The weak flag lets resume notice that the
  // task has gone by then.
  if (auto h = t.handle()) post([this, h, alive = std::weak_ptr<bool>(h.promise().alive)] { resume(h, alive); });
  return t;
}

void Executor::resume(Task::Handle h, std::weak_ptr<bool> alive) {
  auto a = alive.lock();
  // The flag is tested before the handle, because done() on a destroyed coroutine is undefined.
  if (!a || !*a || h.done()) return;
  h.resume();
}

void Executor::Sleep::await_suspend(Task::Handle h) {
  timer = exec.after(delay, [&e = exec, h, alive = std::weak_ptr<bool>(h.promise().alive)] { e.resume(h, alive); });
}

size_t Executor::fire_due() {
  size_t n = 0;
  // Read once, so a slow callback doesn't make further timers due in this call.
  TimePoint now = clock_->now();
  while (true) {
    std::erase_if(timers_, [](auto& t) { return t->cancelled; });
    // Searched anew each round, as a callback may add or cancel timers. Of equal deadlines the one
    // set first fires first.
    auto it = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a->at < b->at; });
    if (it == timers_.end() || (*it)->at > now) break;
    auto t = *it;
    // Taken off the list before it runs, since its function may change the list.
    timers_.erase(it);
    t->cancelled = true;
    if (t->fn) t->fn();
    n++;
  }
  return n;
}

std::optional<TimePoint> Executor::next_due() {
  std::optional<TimePoint> best;
  for (auto& t : timers_)
    if (!t->cancelled && (!best || t->at < *best)) best = t->at;
  return best;
}

size_t Executor::run_until_idle() {
  size_t total = 0;
  while (true) {
    size_t n = impl_->io.poll();
    // An io_context that ran out of work stays stopped, and later polls would do nothing without
    // this.
    impl_->io.restart();
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lock(inbox_->m);
      // Swapped out so that the functions run without the lock and may post; what they post waits
      // for the next pass.
      items.swap(inbox_->items);
    }
    for (auto& f : items) f();
    n += items.size();
    n += fire_due();
    // A window system that is gone keeps its descriptor readable for ever:
    // watching it again would spin, and there is nothing left to draw on.
    if (platform_ && !platform_->lost()) {
      if (impl_->platform_ready) {
        impl_->platform_ready = false;
        impl_->watch();
      }
      // Handles the window system's events and runs the frames asked for.
      platform_->dispatch();
    }
    total += n;
    // Ends after a pass in which no handler, posted function or timer ran.
    if (!n) break;
  }
  return total;
}

void Executor::advance(Millis d) {
  auto* manual = dynamic_cast<ManualClock*>(clock_);
  if (!manual) return;
  // Step from deadline to deadline so that timers set by timers fire too.
  TimePoint end = manual->now() + d;
  run_until_idle();
  // With d = 100, a timer due at 30 that sets another for 50 later makes the clock stop at 30, 80
  // and 100.
  while (true) {
    auto due = next_due();
    if (!due || *due > end) break;
    if (*due > manual->now()) manual->advance(std::chrono::duration_cast<Millis>(*due - manual->now()));
    run_until_idle();
  }
  if (end > manual->now()) manual->advance(std::chrono::duration_cast<Millis>(end - manual->now()));
  run_until_idle();
}

void Executor::block_until(std::optional<TimePoint> real_deadline) {
  std::optional<TimePoint> due;
  // A manual clock's deadlines mean nothing in real time, so they don't limit the wait.
  if (!dynamic_cast<ManualClock*>(clock_)) due = next_due();
  auto now = std::chrono::steady_clock::now();
  std::optional<TimePoint> until = real_deadline;
  if (due && (!until || *due < *until)) until = *due;
  if (until && *until <= now) return;
  if (until) impl_->io.run_one_until(*until);
  else impl_->io.run_one();
  impl_->io.restart();
}

void Executor::run_for(Millis d) {
  // Measured in real time, whatever clock the timers use.
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    run_until_idle();
    if (std::chrono::steady_clock::now() >= deadline) break;
    block_until(deadline);
  }
}

void Executor::run(const std::function<bool()>& keep_going) {
  while (true) {
    run_until_idle();
    // Asked only between waits: whoever changes the answer must also wake the loop, for instance
    // with a post.
    if (!keep_going()) break;
    block_until(std::nullopt);
  }
}

ThreadPool::ThreadPool(size_t n) {
  for (size_t i = 0; i < n; i++)
    threads_.emplace_back([this] {
      while (true) {
        std::function<void()> work;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          // An empty queue here means the pool is stopping; work already queued is finished first.
          if (queue_.empty()) return;
          work = std::move(queue_.front());
          queue_.pop_front();
        }
        work();
      }
    });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_);
    // Set under the lock, so no thread can miss it between testing the condition and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

}  // namespace ui
