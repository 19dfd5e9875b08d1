#include "kelm/hooks/cache.hpp"

#include <fmt/format.h>

#include "kelm/base/paths.hpp"

namespace kelm::hooks {

std::vector<std::string> SettingsFiles(const Env& e) {
  std::vector<std::string> out;
  for (const auto& f : {e.ClaudeSettings(), e.GeminiSettings(), e.QwenSettings(), e.CodexConfig(), e.CodexHooksFile(),
                        e.KimiConfig(), e.OpencodePlugin(), e.PiExtension()}) {
    if (f.empty()) continue;
    out.push_back(f);
    out.push_back(dir_name(f));
  }
  return out;
}

HookCache::HookCache(std::function<Env()> env, std::function<Time()> now) : env_(std::move(env)), now_(std::move(now)) {}

HookCache::~HookCache() {
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
}

std::vector<HookCache::Seen> HookCache::look(const std::vector<std::string>& paths) {
  std::vector<Seen> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    struct stat st {};
    Seen s;
    if (::stat(p.c_str(), &st) == 0) {
      s.there = true;
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      s.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      s.ctime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    out.push_back(s);
  }
  return out;
}

HookCache::Maps HookCache::read() const {
  Env e = env_();
  Maps m;
  // Looked at first: a change made while the files are read is seen next time.
  m.files = SettingsFiles(e);
  m.seen = look(m.files);
  auto claude = hooks::ClaudeStatus(e);
  m.have["claude"] = claude && !claude->empty();
  m.have["codex"] = hooks::CodexStatus(e);
  m.states = hooks::States(e);
  m.sets = hooks::Sets(e);
  m.setsJSON = Json::object();
  for (const auto& [id, set] : m.sets) m.setsJSON[id] = set.toJson();
  return m;
}

void HookCache::refresh(bool force) {
  // Files are read outside mu_, so the I/O thread never waits on them.
  std::lock_guard io(ioMu_);
  std::vector<std::string> files;
  std::vector<Seen> seen;
  bool reread = force;
  {
    std::lock_guard l(mu_);
    auto t = now_();
    if (!maps_ || t - at_ >= std::chrono::seconds(30)) reread = true;
    if (!reread) {
      if (t - lookedAt_ < std::chrono::seconds(1)) return;
      lookedAt_ = t;
      ++looks_;
      files = maps_->files;
      seen = maps_->seen;
    }
  }
  if (!reread && look(files) == seen) return;
  Maps m = read();
  std::lock_guard l(mu_);
  maps_ = std::move(m);
  at_ = lookedAt_ = now_();
  ++reads_;
}

std::map<std::string, bool> HookCache::Installed() {
  refresh(false);
  std::lock_guard l(mu_);
  return maps_->have;
}

std::map<std::string, std::string> HookCache::States() {
  refresh(false);
  std::lock_guard l(mu_);
  return maps_->states;
}

std::map<std::string, SetInfo> HookCache::Sets() {
  refresh(false);
  std::lock_guard l(mu_);
  return maps_->sets;
}

Json HookCache::SetsJSON() {
  refresh(false);
  std::lock_guard l(mu_);
  return maps_->setsJSON;
}

const HookCache::Maps& HookCache::nowLocked(std::unique_lock<std::mutex>& l) {
  if (!maps_) {
    // Never read yet (the agent reads them at start): this once, here.
    l.unlock();
    refresh(false);
    l.lock();
  }
  if (now_() - lookedAt_ >= std::chrono::seconds(1)) {
    wanted_ = true;
    if (!checker_.joinable()) checker_ = std::jthread([this](std::stop_token st) { checker(st); });
    cv_.notify_one();
  }
  return *maps_;
}

std::map<std::string, std::string> HookCache::StatesNow() {
  std::unique_lock l(mu_);
  return nowLocked(l).states;
}

Json HookCache::SetsJSONNow() {
  std::unique_lock l(mu_);
  return nowLocked(l).setsJSON;
}

uint64_t HookCache::StampNow() {
  std::unique_lock l(mu_);
  nowLocked(l);
  // The maps are only ever replaced together with this count, under mu_.
  return uint64_t(reads_.load());
}

void HookCache::checker(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, stop, [&] { return wanted_; });
      if (stop.stop_requested()) return;
      wanted_ = false;
    }
    refresh(false);
  }
}

void HookCache::forget() { refresh(true); }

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
