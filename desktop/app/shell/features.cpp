/*
 * Holds two process-wide values: a list of names behind a reader-writer lock, so lookups run side
 * by side while a replacement waits for them, and a separate atomic flag that is set here but not
 * cleared.
 */
#include "desktop/app/shell/features.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace varlith {

namespace {
std::shared_mutex& features_lock() {
  static std::shared_mutex m;
  return m;
}
std::atomic<bool> github_ci{false};
std::vector<std::string>& features() {
  static std::vector<std::string> f;
  return f;
}
}  // namespace

// Returns a copy made under the shared lock, so a caller can walk it while another thread replaces
// the list.
std::vector<std::string> disabled_features() {
  std::shared_lock l(features_lock());
  return features();
}

void set_disabled_features(std::vector<std::string> names) {
  std::unique_lock l(features_lock());
  features() = std::move(names);
}

bool feature_disabled(std::string_view name) {
  std::shared_lock l(features_lock());
  return std::find(features().begin(), features().end(), name) != features().end();
}

bool github_ci_served() { return github_ci.load(); }
void set_github_ci_served() { github_ci.store(true); }

}  // namespace varlith
