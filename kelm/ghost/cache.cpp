// The ghost counts the health snapshot shows: a look at every process is
// costly, so the snapshot reads the last one and a refresh runs beside it.

#include <thread>

#include "kelm/ghost/ghost.hpp"

namespace kelm::ghost {

std::shared_ptr<Cache> Cache::New(std::shared_ptr<OS> os, std::chrono::milliseconds every) {
  return std::shared_ptr<Cache>(new Cache(std::move(os), every));
}

Cache::Counts Cache::Count() {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!running_ && (!last_ || now - *last_ >= every_)) {
    running_ = true;
    std::thread([self = shared_from_this()] { self->refresh(); }).detach();
  }
  if (!ok_) return {};
  return {list_.Ptys, list_.Shells, list_.ScannedAt, true};
}

void Cache::Put(const List& list) {
  std::lock_guard lk(mu_);
  list_ = list;
  ok_ = true;
  last_ = std::chrono::steady_clock::now();
}

void Cache::refresh() {
  // Working folders are not needed for counts.
  kelm::Result<List> list = fail("no look");
  if (auto m = os_->Look()) list = Find(*m);
  std::lock_guard lk(mu_);
  running_ = false;
  last_ = std::chrono::steady_clock::now();
  if (list) {
    list_ = std::move(*list);
    ok_ = true;
  }
}

}  // namespace kelm::ghost
