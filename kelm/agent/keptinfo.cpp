#include "kelm/agent/keptinfo.hpp"

namespace kelm::agent {

namespace {
constexpr auto kEvery = std::chrono::seconds(1);
}

KeptInfo::KeptInfo(std::shared_ptr<Routes> inner) : inner_(std::move(inner)) {}

KeptInfo::~KeptInfo() {
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
}

bool KeptInfo::ServeHTTP(ResponseWriter& w, Request& r) {
  bool served = inner_->ServeHTTP(w, r);
  if (served && r.method != "GET" && r.method != "HEAD") (void)take();
  return served;
}

Json KeptInfo::take() const {
  auto* i = dynamic_cast<InfoAbility*>(inner_.get());
  Json j = i ? i->Info() : Json::object();
  std::lock_guard lk(mu_);
  kept_ = j;
  at_ = std::chrono::steady_clock::now();
  return j;
}

Json KeptInfo::Info() const { return take(); }

std::optional<Json> KeptInfo::InfoNow() const {
  std::lock_guard lk(mu_);
  if (!kept_ || std::chrono::steady_clock::now() - at_ >= kEvery) {
    wanted_ = true;
    if (!checker_.joinable()) checker_ = std::jthread([this](std::stop_token st) { checker(st); });
    cv_.notify_one();
  }
  return kept_;
}

void KeptInfo::checker(std::stop_token stop) const {
  while (true) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return wanted_; });
      if (stop.stop_requested()) return;
      wanted_ = false;
      if (kept_ && std::chrono::steady_clock::now() - at_ < kEvery) continue;
    }
    (void)take();
  }
}

}  // namespace kelm::agent
