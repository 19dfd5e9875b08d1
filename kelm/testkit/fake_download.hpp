#pragma once
// The maker's download server for tests, on plain loopback HTTP (which the
// download base allows only for this machine): files by path, each with its
// status, and a count of requests. KELM_BASE_URL points here while it lives.

#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/testkit/served.hpp"

namespace kelm::testkit {

struct FakeDownload {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> files;  // path without the leading "/"
  std::atomic<int> hits{0};
  std::vector<std::string> asked;  // every path asked for, in order
  Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    ++hits;
    std::lock_guard lk(mu);
    asked.push_back(r.path.substr(1));
    auto it = files.find(r.path.substr(1));
    if (it == files.end()) return httpd::text(w, 404, "404 page not found\n");
    httpd::text(w, it->second.first, it->second.second);
  }};
  FakeDownload() { ::setenv("KELM_BASE_URL", base().c_str(), 1); }
  ~FakeDownload() { ::unsetenv("KELM_BASE_URL"); }
  std::string base() const { return served.url(""); }
  // The requests for paths under the prefix: the desktop's checks and kelm's
  // own share one server.
  int hits_of(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& p : asked) n += p.starts_with(prefix);
    return n;
  }
  void reset() {
    std::lock_guard lk(mu);
    hits = 0;
    asked.clear();
  }
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu);
    files[path] = {status, std::move(body)};
  }
};

}  // namespace kelm::testkit
