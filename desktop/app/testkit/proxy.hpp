#pragma once
// For tests: a loopback proxy between desk-workspace and a share's agent
// that records every request, and may hold back or refuse some.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/testkit/forward.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/served.hpp"

namespace desk_test {

// Between desk-workspace and the agent: records every request and may hold
// back the answers to POST /api/action (or another target) until released.
class RecordingProxy {
 public:
  explicit RecordingProxy(int upstream)
      : upstream_(upstream),
        served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) { handle(w, r); }) {}
  int port() const { return served_.server->port(); }
  int upstream() const { return upstream_; }
  struct Seen {
    std::string method, target, body;
  };
  // What arrived, version reads left out.
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.target != "/api/version") out.push_back(s);
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    seen_.clear();
  }
  void hold(bool on) {
    std::lock_guard l(m_);
    hold_ = on;
    cv_.notify_all();
  }
  // Which requests hold waits for: those of exactly this path, whatever their query.
  void hold_target(std::string target) {
    std::lock_guard l(m_);
    held_ = std::move(target);
  }
  // GETs whose target starts with this are answered 500 without reaching the agent.
  void refuse(std::string target_prefix) {
    std::lock_guard l(m_);
    refused_ = std::move(target_prefix);
  }
  // GETs whose target starts with the prefix are answered 200 with the
  // body, without reaching the agent; an empty prefix ends it.
  void answer(std::string target_prefix, std::string body) {
    std::lock_guard l(m_);
    fixed_prefix_ = std::move(target_prefix);
    fixed_body_ = std::move(body);
  }
  // Requests the function answers (a status and a JSON body) never reach
  // the agent; it is called without the proxy's lock held.
  using Answer = std::function<std::optional<std::pair<int, std::string>>(const Seen&)>;
  void answer_with(Answer fn) {
    std::lock_guard l(m_);
    answer_fn_ = std::move(fn);
  }
  std::size_t count(const std::string& target_prefix) {
    std::size_t n = 0;
    for (auto& s : seen())
      if (s.target.starts_with(target_prefix)) n++;
    return n;
  }

 private:
  void handle(kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    // A terminal view's stream is a WebSocket, which this proxy does not
    // carry: it is refused at once instead of holding a connection the other
    // requests would wait behind. Neither it nor its token request is the
    // window's own traffic, so neither is recorded.
    for (auto& [k, v] : r.header.all())
      if (k == "Upgrade" || k == "upgrade") {
        w.write_header(502);
        return;
      }
    if (r.target != "/token") {
      std::unique_lock l(m_);
      seen_.push_back({r.method, r.target, r.body});
      if (auto fn = answer_fn_) {
        Seen one = seen_.back();
        l.unlock();
        if (auto a = fn(one)) {
          w.header().set("content-type", "application/json");
          w.write_header(a->first);
          w.write(a->second);
          return;
        }
        l.lock();
      }
      if (r.target == held_ || r.target.starts_with(held_ + "?"))
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return !hold_; });
      if (!refused_.empty() && r.method == "GET" && r.target.starts_with(refused_)) {
        w.header().set("content-type", "application/json");
        w.write_header(500);
        w.write(R"({"error":"the preview broke"})");
        return;
      }
      if (!fixed_prefix_.empty() && r.method == "GET" && r.target.starts_with(fixed_prefix_)) {
        w.header().set("content-type", "application/json");
        w.write_header(200);
        w.write(fixed_body_);
        return;
      }
    }
    relay_to_agent(upstream_, w, r);
  }

  int upstream_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool hold_ = false;
  std::string held_ = "/api/action";
  std::string refused_;
  std::string fixed_prefix_, fixed_body_;
  Answer answer_fn_;
  kelm::testkit::Served served_;
};

// A recording proxy in front of the share's agent: agent.json names the
// proxy's port, so the desktop started after it reaches the agent only
// through the proxy.
template <class Share>
std::unique_ptr<RecordingProxy> proxy_in_front(Share& share) {
  auto rec = share.agent_json();
  auto proxy = std::make_unique<RecordingProxy>(rec["port"].template get<int>());
  rec["port"] = proxy->port();
  std::ofstream(share.home / "agent.json") << rec.dump(2);
  return proxy;
}

}  // namespace desk_test
