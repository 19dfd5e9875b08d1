#pragma once
// A service whose record for the version answer reads files, answered from
// memory so that answer is built on the I/O thread: the record is taken
// again beside, on a thread of its own, at most once a second when asked,
// and at once after the service itself changed something.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kelm/agent/router.hpp"

namespace kelm::agent {

class KeptInfo final : public Routes, public InfoAbility, public InfoNowAbility {
 public:
  // inner offers InfoAbility.
  explicit KeptInfo(std::shared_ptr<Routes> inner);
  ~KeptInfo() override;

  bool ServeHTTP(ResponseWriter& w, Request& r) override;
  Json Info() const override;
  std::optional<Json> InfoNow() const override;

 private:
  Json take() const;  // asks the service and keeps its record
  void checker(std::stop_token stop) const;

  std::shared_ptr<Routes> inner_;
  mutable std::mutex mu_;
  mutable std::optional<Json> kept_;
  mutable std::chrono::steady_clock::time_point at_{};
  mutable bool wanted_ = false;
  mutable std::condition_variable_any cv_;
  mutable std::jthread checker_;
};

}  // namespace kelm::agent
