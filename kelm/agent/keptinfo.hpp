#pragma once
// A service whose record for the version answer reads files, answered from
// memory so that answer is built on the I/O thread: a record taken within the
// last second serves there; an older one sends the answer to a worker, which
// takes it afresh. The service's own changes take it again at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "kelm/agent/router.hpp"

namespace kelm::agent {

class KeptInfo final : public Routes, public InfoAbility, public InfoNowAbility {
 public:
  // inner offers InfoAbility.
  explicit KeptInfo(std::shared_ptr<Routes> inner);
  ~KeptInfo() override;

  bool ServeHTTP(ResponseWriter& w, Request& r) override;
  // The service's own paths, each taking the record again after a change.
  void routes(Table& t) override;
  Json Info() const override;
  std::optional<Json> InfoNow() const override;

 private:
  Json take() const;  // asks the service and keeps its record

  std::shared_ptr<Routes> inner_;
  mutable std::mutex mu_;
  mutable std::optional<Json> kept_;
  mutable std::chrono::steady_clock::time_point at_{};
};

}  // namespace kelm::agent
