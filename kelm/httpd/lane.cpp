#include "kelm/httpd/lane.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "kelm/httpd/routes.hpp"

namespace kelm::httpd {

void Recorder::replay(ResponseWriter& to) const {
  for (const auto& [k, v] : headers_.all()) to.header().add(k, v);
  to.write_header(status_ ? status_ : 200);
  if (!body_.empty()) to.write(body_);
}

bool BodySink::splice(int pipe, std::size_t n) {
  char buf[64 << 10];
  while (n > 0) {
    ssize_t k = ::read(pipe, buf, std::min(n, sizeof buf));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    n -= std::size_t(k);
    if (!data(std::string_view(buf, std::size_t(k)))) return false;
  }
  return true;
}

Lane::Lane(std::string name, std::size_t threads) : name_(std::move(name)), max_(threads ? threads : 1) {}

Lane::~Lane() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    st_->jobs.clear();
    threads.swap(threads_);
  }
  st_->cv.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void Lane::post(std::function<void()> job) {
  std::lock_guard lk(st_->mu);
  if (st_->stopping) return;
  st_->jobs.push_back(std::move(job));
  // A new thread only when the idle ones already have a job each.
  if (st_->jobs.size() > st_->idle && threads_.size() < max_) {
    threads_.emplace_back([st = st_, name = name_] { loop(st, name); });
    return;
  }
  st_->cv.notify_one();
}

void Lane::loop(const std::shared_ptr<State>& st, const std::string& name) {
  // Named, so a stuck lane shows in a thread listing for what it is.
  std::string title = ("kelm-" + name).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), title.c_str());
  std::unique_lock lk(st->mu);
  while (true) {
    ++st->idle;
    st->cv.wait(lk, [&] { return st->stopping || !st->jobs.empty(); });
    --st->idle;
    if (st->stopping) return;
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // A job answers its own failures; one that throws ends only itself.
    }
    // What the job held goes before the lock is taken again: it may be the
    // lane's last owner, whose end takes the lock.
    job = nullptr;
    lk.lock();
  }
}

void Lane::serve(ResponseWriter& w, const Request& r, std::chrono::milliseconds wait,
                 std::function<void(ResponseWriter&, Request&)> work, std::function<void(ResponseWriter&)> on_timeout) {
  auto later = w.later(wait, std::move(on_timeout));
  if (!later) {
    Request copy = r;
    return work(w, copy);
  }
  auto until = std::chrono::steady_clock::now() + wait;
  post([later, until, req = r, work = std::move(work)]() mutable {
    if (std::chrono::steady_clock::now() >= until) return;
    Recorder rec;
    try {
      work(rec, req);
    } catch (const std::exception&) {
      rec = Recorder();
      text(rec, 500, "internal error");
    }
    later->answer([&](ResponseWriter& out) { rec.replay(out); });
  });
}

}  // namespace kelm::httpd
