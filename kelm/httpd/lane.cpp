#include "kelm/httpd/lane.hpp"

#include <pthread.h>

#include <memory>

#include "kelm/httpd/routes.hpp"

namespace kelm::httpd {

void Recorder::replay(ResponseWriter& to) const {
  for (const auto& [k, v] : headers_.all()) to.header().add(k, v);
  to.write_header(status_ ? status_ : 200);
  if (!body_.empty()) to.write(body_);
}

Lane::Lane(std::string name, std::size_t threads) : name_(std::move(name)), max_(threads ? threads : 1) {}

Lane::~Lane() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Lane::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A new thread only when the idle ones already have a job each.
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
    return;
  }
  cv_.notify_one();
}

void Lane::loop() {
  // Named, so a stuck lane shows in a thread listing for what it is.
  std::string title = ("kelm-" + name_).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), title.c_str());
  std::unique_lock lk(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // A job answers its own failures; one that throws ends only itself.
    }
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
