#pragma once
// POST /api/handover: a running agent hands its share (and its route child)
// to a newer agent process. Open before authentication; the shared token is
// its only key: tunnel and relay visitors arrive from loopback too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::tunnel {

struct HandoverInfo {
  int pid = 0;
  int tunnelPid = 0;
  std::string url;
  std::string session;
  std::string mux;
  std::string command;
  std::string startDir;
  bool noTelemetry = false;
  std::uint64_t tunnelJob = 0;

  Json to_json() const;
  static HandoverInfo from_json(const Json& j);
};

// The information, and what ends this process once it was sent.
using HandoverHook = std::function<std::pair<HandoverInfo, std::function<void()>>()>;

// 0 when the request may hand over, else the status to answer.
int handoverAllowed(const httpd::Request& r, const std::string& token);

class Handover : public httpd::Routes {
 public:
  explicit Handover(std::string token) : token_(std::move(token)) {}
  // Until a hook is installed the agent refuses to hand over.
  void install(HandoverHook hook);
  // Before the login check: it admits only the token itself.
  void routes(httpd::Table& t) override;
  // POST /api/handover: the record a new agent takes over with.
  bool handover(httpd::ResponseWriter& w, httpd::Request& r);
  bool handingOver() const { return handingOver_.load(); }

 private:
  std::string token_;
  std::mutex mu_;
  std::shared_ptr<HandoverHook> hook_;
  std::atomic<bool> handingOver_{false};
};

}  // namespace kelm::tunnel
