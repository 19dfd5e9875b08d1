#include "kelm/hooks/cache.hpp"

#include <fmt/format.h>

namespace kelm::hooks {

HookCache::HookCache(std::function<Env()> env, std::function<std::chrono::steady_clock::time_point()> now)
    : env_(std::move(env)), now_(std::move(now)) {}

void HookCache::readLocked() {
  auto t = now_();
  if (have_ && t - at_ < std::chrono::seconds(30)) return;
  Env e = env_();
  std::map<std::string, bool> have;
  auto claude = hooks::ClaudeStatus(e);
  have["claude"] = claude && !claude->empty();
  have["codex"] = hooks::CodexStatus(e);
  have_ = std::move(have);
  states_ = hooks::States(e);
  sets_ = hooks::Sets(e);
  at_ = t;
  ++reads_;
}

std::map<std::string, bool> HookCache::Installed() {
  std::lock_guard l(mu_);
  readLocked();
  return *have_;
}

std::map<std::string, std::string> HookCache::States() {
  std::lock_guard l(mu_);
  readLocked();
  return states_;
}

std::map<std::string, SetInfo> HookCache::Sets() {
  std::lock_guard l(mu_);
  readLocked();
  return sets_;
}

Json HookCache::SetsJSON() {
  Json j = Json::object();
  for (const auto& [id, s] : Sets()) j[id] = s.toJson();
  return j;
}

void HookCache::forget() {
  std::lock_guard l(mu_);
  have_.reset();
}

void UpdateHooksAtStart(const Env& env, HookCache& cache, std::FILE* out) {
  auto up = hooks::AutoUpdate(env);
  if (up.err) {
    std::fprintf(out, "  agent watch: could not update outdated hooks: %s\n", up.err->message().c_str());
  } else {
    for (const auto& c : up.changes)
      std::fprintf(out, "  agent watch: %s hooks updated from v%d to v%d (backup %s)\n", c.name.c_str(), c.from, c.to,
                   c.backup.c_str());
  }
  for (const auto& [id, s] : cache.Sets()) {
    if (s.state == "partial")
      std::fprintf(out, "  agent watch: %s hooks partly installed — run kelm hooks install\n", id.c_str());
    else if (s.state == "outdated")
      std::fprintf(out, "  agent watch: %s hooks outdated (v%d, kelm wants v%d) — run kelm hooks install\n", id.c_str(),
                   s.version, s.required);
  }
  std::fflush(out);
}

}  // namespace kelm::hooks
