#pragma once
// A service whose record for the version answer reads files, answered from
// memory so that answer is built on the I/O thread: a record taken within the
// last second serves there; an older one sends the answer to a worker, which
// takes it afresh. The service's own changes take it again at once, and so
// does a change another process makes in a watched folder: the kernel tells
// of it as it happens, so a record it made stale is never given.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelm/agent/router.hpp"
#include "kelm/httpd/stamp.hpp"

namespace kelm::agent {

class KeptInfo final : public Routes, public InfoAbility, public InfoNowAbility, public httpd::StampNowAbility {
 public:
  // inner offers InfoAbility; watched: the folders whose files its record
  // reads and other programs write.
  explicit KeptInfo(std::shared_ptr<Routes> inner, const std::vector<std::string>& watched = {});
  ~KeptInfo() override;

  bool ServeHTTP(ResponseWriter& w, Request& r) override;
  // The service's own paths, each taking the record again after a change.
  void routes(Table& t) override;
  Json Info() const override;
  std::optional<Json> InfoNow() const override;
  // Moves whenever the kept record is taken again or let go.
  std::optional<uint64_t> InfoStampNow() const override;

 private:
  // Whether the kept record may be given now; lets it go when not.
  bool freshLocked() const;
  Json take() const;  // asks the service and keeps its record
  // Whether a watched folder changed since the last look; never blocks.
  bool changedLocked() const;

  std::shared_ptr<Routes> inner_;
  mutable std::mutex mu_;
  mutable std::optional<Json> kept_;
  mutable std::chrono::steady_clock::time_point at_{};
  mutable uint64_t stamp_ = 0;
  int notify_ = -1;  // inotify descriptor of the watched folders
};

}  // namespace kelm::agent
