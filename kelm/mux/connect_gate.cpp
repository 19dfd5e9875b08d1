#include "kelm/mux/connect_gate.hpp"

#include "kelm/mux/control.hpp"

namespace kelm::mux {

ConnectGate::Hold& ConnectGate::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = o.gate_;
    connect_ = o.connect_;
    o.gate_ = nullptr;
  }
  return *this;
}

void ConnectGate::Hold::Release() {
  if (!gate_) return;
  gate_->release(connect_);
  gate_ = nullptr;
}

ConnectGate& ConnectGate::Get() {
  static ConnectGate* g = new ConnectGate;  // outlives every thread that holds it
  return *g;
}

bool ConnectGate::connectOn(Clock::time_point now) const { return connects_ > 0 && now - connectSince_ < kLimit; }

ConnectGate::Hold ConnectGate::Connecting(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto until = Clock::now() + limit;
  // New changes wait behind a waiting connect, or overlapping ones would
  // keep it out for its whole limit and it would go ahead amid them.
  ++waiting_;
  for (auto now = Clock::now(); (changes_ > 0 || connectOn(now)) && now < until; now = Clock::now())
    cv_.wait_until(lk, connectOn(now) ? std::min(until, connectSince_ + kLimit) : until);
  --waiting_;
  ++connects_;
  connectSince_ = Clock::now();
  return Hold(this, true);
}

ConnectGate::Hold ConnectGate::Changing(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto until = Clock::now() + limit;
  // A connect past its limit no longer counts: the wait ends with it.
  for (auto now = Clock::now(); (waiting_ > 0 || connectOn(now)) && now < until; now = Clock::now())
    cv_.wait_until(lk, connectOn(now) ? std::min(until, connectSince_ + kLimit) : until);
  ++changes_;
  return Hold(this, false);
}

void ConnectGate::release(bool connect) {
  {
    std::lock_guard lk(mu_);
    --(connect ? connects_ : changes_);
  }
  cv_.notify_all();
}

bool ConnectGate::Changes(const std::vector<std::string>& args) { return !internal::onlyReads(args); }

}  // namespace kelm::mux
