#pragma once
// The machine's pty use and its ghost ttys on /api/ptys, and ending chosen
// ghost ttys on /api/ptys/clean.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kelm/httpd/routes.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/health/health.hpp"

namespace kelm::ptys {

using httpd::Request;
using httpd::ResponseWriter;
using httpd::Table;

class Service final : public httpd::Routes {
 public:
  Service(std::shared_ptr<ghost::OS> os, std::shared_ptr<ghost::Cache> cache,
          std::function<std::optional<health::Ptys>()> ptys = nullptr);

  void routes(Table& t) override;
  // GET /api/ptys and POST /api/ptys/clean.
  void list(ResponseWriter& w, Request& r);
  bool clean(ResponseWriter& w, Request& r);
  void versionLevels(nlohmann::json& v) const override { v["ptys"] = 1; }

  // One fresh scan with the pty counts (the caller holds the lock).
  Json look();

  const std::shared_ptr<ghost::OS> OS;
  const std::shared_ptr<ghost::Cache> Cache;
  // The pty counts; health::ReadPtys when unset.
  const std::function<std::optional<health::Ptys>()> Ptys;

 private:
  // One scan or clean at a time: two cleans never signal the same shells.
  std::mutex mu_;
};

// Makes the health snapshot show the cache's ghost counts.
void RegisterGhostCount(std::shared_ptr<ghost::Cache> cache);

}  // namespace kelm::ptys
