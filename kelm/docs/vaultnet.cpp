#include "kelm/docs/vaultnet.hpp"

#include <atomic>

#include "kelm/base/format.hpp"
#include "kelm/stream/stream.hpp"

namespace kelm::docs {

namespace {

constexpr int64_t kTokenLife = 3600 * 1000;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool inObsidian(std::string_view p) { return p == ".obsidian" || p.starts_with(".obsidian/"); }

}  // namespace

Json ToJSON(const Change& c) {
  Json j = Json::object();
  j["kind"] = c.kind;
  j["entry"] = ToJSON(c.entry);
  if (!c.client.empty()) j["client"] = c.client;
  return j;
}

std::vector<Change> scopeChanges(const std::vector<Change>& all, const std::string& rel) {
  if (rel.empty()) return all;
  std::vector<Change> out;
  std::string prefix = rel + "/";
  for (const auto& c : all) {
    if (inObsidian(c.entry.path)) {
      out.push_back(c);
    } else if (c.entry.path.starts_with(prefix)) {
      Change inside = c;
      inside.entry.path = c.entry.path.substr(prefix.size());
      // The scope's own .obsidian is hidden behind the vault's, as in its snapshot.
      if (!inObsidian(inside.entry.path)) out.push_back(std::move(inside));
    }
  }
  return out;
}

std::vector<Change> compareScans(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after,
                                 const std::map<std::string, std::string>& marks) {
  std::vector<Change> out;
  auto clientOf = [&](const std::string& p) {
    auto it = marks.find(p);
    return it == marks.end() ? std::string() : it->second;
  };
  for (const auto& [p, e] : after) {
    auto it = before.find(p);
    if (it == before.end()) out.push_back({"create", e, clientOf(p)});
    else if (!e.folder && (e.mtime != it->second.mtime || e.size != it->second.size))
      out.push_back({"modify", e, clientOf(p)});
  }
  for (const auto& [p, e] : before)
    if (!after.contains(p)) out.push_back({"delete", Entry{p, e.folder, 0, 0, "", std::nullopt}, clientOf(p)});
  return out;
}

struct VaultNet::Sub {
  Scope scope;
  std::shared_ptr<stream::Stream> s;
  std::atomic<bool> gone{false};
};

VaultNet::VaultNet(std::string vault) : now(steadyMs), vault_(std::move(vault)) {}

VaultNet::~VaultNet() {
  // The loop is stopped and joined before the state it reads goes.
  loop_ = std::jthread();
}

std::string VaultNet::readToken() {
  std::string t = random_hex(16);
  std::lock_guard lk(mu_);
  int64_t at = now();
  // Every token lives as long, so the oldest is always first in line.
  while (!tokenOrder_.empty() && (tokenOrder_.front().first <= at || tokenOrder_.size() >= kMaxTokens)) {
    tokens_.erase(tokenOrder_.front().second);
    tokenOrder_.pop_front();
  }
  tokens_[t] = at + kTokenLife;
  tokenOrder_.emplace_back(at + kTokenLife, t);
  return t;
}

bool VaultNet::ReadTokenOK(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && now() < it->second;
}

void VaultNet::mark(const std::string& vaultPath, const std::string& client) {
  if (client.empty()) return;
  std::lock_guard lk(mu_);
  // With no stream open nobody hears of the change, and the next stream
  // starts from a fresh scan: a mark kept now would only pile up.
  if (running_) marks_[vaultPath] = client;
}

void VaultNet::poke() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    kicked_ = true;
  }
  cv_.notify_all();
}

std::size_t VaultNet::streams() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& s : subs_)
    if (!s->gone) ++n;
  return n;
}

void VaultNet::subscribe(const Scope& scope, std::shared_ptr<stream::Stream> s) {
  if (!s->send("hello", 0, Json{{"every", kPeriod.count()}, {"scope", scope.rel}})) return;
  auto sub = std::make_shared<Sub>();
  sub->scope = scope;
  sub->s = s;
  // Runs on the server's loop: it only flags the subscriber, which the scan
  // loop lets go on its next turn.
  std::weak_ptr<Sub> weak = sub;
  s->on_close([weak] {
    if (auto x = weak.lock()) x->gone = true;
  });
  // A loop that ended on its own is joined first, outside the lock it takes.
  std::jthread old;
  {
    std::lock_guard lk(mu_);
    if (!running_) old = std::move(loop_);
  }
  old = std::jthread();
  std::lock_guard lk(mu_);
  subs_.push_back(std::move(sub));
  if (running_) return;
  seen_ = scanVault(vault_);
  marks_.clear();
  kicked_ = false;
  running_ = true;
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void VaultNet::loop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, stop, kPeriod, [&] { return kicked_; });
      if (stop.stop_requested()) return;
      kicked_ = false;
      std::erase_if(subs_, [](const std::shared_ptr<Sub>& s) { return s->gone.load(); });
      if (subs_.empty()) {
        running_ = false;
        seen_.clear();
        marks_.clear();
        return;
      }
    }
    auto scan = scanVault(vault_);
    std::vector<Change> changes;
    std::vector<std::shared_ptr<Sub>> subs;
    {
      std::lock_guard lk(mu_);
      if (stop.stop_requested()) return;
      changes = compareScans(seen_, scan, marks_);
      seen_ = std::move(scan);
      marks_.clear();
      subs = subs_;
    }
    if (changes.empty()) continue;
    // One encoding per scope, shared by its streams.
    std::map<std::string, std::string> encoded;
    for (const auto& sub : subs) {
      if (sub->gone) continue;
      auto it = encoded.find(sub->scope.rel);
      if (it == encoded.end()) {
        auto mine = scopeChanges(changes, sub->scope.rel);
        Json list = Json::array();
        for (const auto& c : mine) list.push_back(ToJSON(c));
        it = encoded.emplace(sub->scope.rel, mine.empty() ? std::string() : stream::encode(list)).first;
      }
      if (it->second.empty()) continue;
      int64_t id;
      {
        std::lock_guard lk(mu_);
        id = ++seq_;
      }
      // A stream that fell more than its bound behind is dropped.
      if (!sub->s->send_encoded("changes", id, it->second)) sub->gone = true;
    }
  }
}

}  // namespace kelm::docs
