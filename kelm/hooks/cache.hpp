#pragma once
// How kelm's hooks stand in the coding agents' settings, read at most every
// 30 s: the watch engine and the router ask often, and parsing the agents'
// files each time would cost more than the answer is worth.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kelm/base/files.hpp"
#include "kelm/hooks/hooks.hpp"

namespace kelm::hooks {

class HookCache {
 public:
  // env gives the hook environment of each refresh (the default one unless a
  // test hands its own); now the clock.
  explicit HookCache(std::function<Env()> env = DefaultEnv,
                     std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

  std::map<std::string, bool> Installed();
  std::map<std::string, std::string> States();
  std::map<std::string, SetInfo> Sets();
  Json SetsJSON();
  void forget();
  int reads() const { return reads_; }

 private:
  void readLocked();

  std::mutex mu_;
  std::function<Env()> env_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point at_{};
  std::optional<std::map<std::string, bool>> have_;
  std::map<std::string, std::string> states_;
  std::map<std::string, SetInfo> sets_;
  int reads_ = 0;
};

// The automatic hook update at start, with its lines; then the hints for
// hook sets that are partly installed or outdated.
void UpdateHooksAtStart(const Env& env, HookCache& cache, std::FILE* out);

}  // namespace kelm::hooks
