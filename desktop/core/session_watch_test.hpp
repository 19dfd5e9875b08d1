#pragma once
// A test's view of a session: every status the task sets, in order.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core/session.hpp"

namespace varlith::core {

// Records every status the task sets (the notify comes right after each).
struct Watcher {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  std::shared_ptr<SessionShared> shared;

  static std::string name(const SessionStatus& s) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, session_status::Connecting>) return "Connecting";
          else if constexpr (std::is_same_v<V, session_status::Live>) return "Live";
          else if constexpr (std::is_same_v<V, session_status::Reconnecting>) return "Reconnecting " + std::to_string(v.attempt) + " " + v.reason;
          else if constexpr (std::is_same_v<V, session_status::Ended>) return "Ended " + v.message;
          else if constexpr (std::is_same_v<V, session_status::Failed>) return "Failed " + v.reason;
          else return "NoFreePty";
        },
        s);
  }
  void woken() {
    std::lock_guard l(m);
    if (!shared) return;
    auto n = name(shared->session_status());
    if (statuses.empty() || statuses.back() != n) statuses.push_back(n);
    cv.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) for a status.
  bool saw(const std::string& want, std::size_t from = 0) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < statuses.size(); ++i)
        if (statuses[i] == want) return true;
      return false;
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return statuses;
  }
  std::size_t count() {
    std::lock_guard l(m);
    return statuses.size();
  }
};

}  // namespace varlith::core
