/*
 * Serves canned JSON over HTTP so that tests can run without a real agent. A test sets answers by
 * path, lets the code under test make its requests, then asks what arrived and when. The server's
 * handler and the test's calls may run on different threads, so the answers and the log share one
 * mutex.
 */
#pragma once
// A stand-in agent on loopback: canned answers by path, every request logged
// with its body.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelm/httpd/routes.hpp"
#include "kelm/testkit/served.hpp"

namespace kelm::tui {

class StandIn {
 public:
  StandIn()
      : served_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          std::pair<int, std::string> a{404, R"({"error":"no such path"})"};
          {
            // The lock covers the lookup but not the writing; the answer is copied out, so a set()
            // meanwhile cannot change a reply already chosen.
            std::lock_guard l(mu_);
            // A request without a body gets no trailing space; one with a body reads like "POST
            // /api/x {"n":1}".
            log_.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
            at_.push_back(std::chrono::steady_clock::now());
            if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
          }
          w.header().set("content-type", "application/json");
          w.write_header(a.first);
          w.write(a.second);
        }) {}

  // A second call for the same path replaces the first answer from the next request on.
  void set(const std::string& path, const Json& body, int status = 200) { setRaw(path, body.dump(), status); }
  void setRaw(const std::string& path, std::string body, int status = 200) {
    std::lock_guard l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // How many requests began with this method and target.
  int count(const std::string& prefix) {
    std::lock_guard l(mu_);
    // A plain prefix match: "GET /api/machines" also counts requests for /api/machines/agents.
    return int(std::count_if(log_.begin(), log_.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
  }
  std::vector<std::string> log() {
    std::lock_guard l(mu_);
    return log_;
  }
  // When each request that began so arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> times(const std::string& prefix) {
    std::lock_guard l(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    // log_ and at_ grow together under the lock, so one index names the same request in both.
    for (std::size_t i = 0; i < log_.size(); ++i)
      if (log_[i].starts_with(prefix)) out.push_back(at_[i]);
    return out;
  }
  int port() const { return served_.server->port(); }

  // The records a quiet share answers with.
  void quiet(const std::string& session = "work") {
    set("/api/version", {{"hostname", "pc1"}, {"mux", "tmux"}, {"version", "1.2.3"}, {"os", {{"pretty", "Debian"}}}});
    set("/api/sessions", Json::array({{{"name", session}, {"windows", 1}}}));
    set("/api/windows", Json::array({{{"index", 0}, {"id", "@1"}, {"name", "sh"}}}));
    set("/api/panes", Json::array({{{"window", 0}, {"windowId", "@1"}, {"index", 0}, {"id", "%1"}}}));
    set("/api/agents", {{"sessions", Json::array()}, {"panes", Json::array()}});
    set("/api/usage", {{"agents", Json::array()}, {"guard", {{"on", false}}}});
    set("/api/metrics", {{"machine", {{"cpus", 4}}}, {"samples", Json::array()}});
    set("/api/machines", Json::array());
    set("/api/machines/agents", {{"machines", Json::array()}});
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> log_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  testkit::Served served_;
};

}  // namespace kelm::tui
