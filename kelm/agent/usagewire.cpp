#include "kelm/agent/usagewire.hpp"

#include <thread>

#include "kelm/base/log.hpp"
#include "kelm/agent/router.hpp"
#include "kelm/home/home.hpp"
#include "kelm/hooks/env.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/usage/poller.hpp"

namespace kelm::agent {

void UsageCell::set(std::shared_ptr<usage::Service> s) {
  std::lock_guard lk(mu_);
  service_ = std::move(s);
}

std::optional<Json> UsageCell::forHeartbeat() {
  std::shared_ptr<usage::Service> s;
  {
    std::lock_guard lk(mu_);
    s = service_;
  }
  return s ? s->ForHeartbeat() : std::nullopt;
}

watch::UsageHighInfo usageHigh(const usage::Crossing& c) {
  watch::UsageHighInfo u;
  u.Agent = c.Agent;
  if (c.Account) {
    u.AccountID = c.Account->id;
    u.AccountLabel = c.Account->label;
    u.Plan = c.Account->plan;
  }
  u.Profile = c.Profile;
  u.Window = c.window.id;
  u.Minutes = int(c.window.minutes);
  u.Kind = c.window.kind;
  u.Label = c.window.label;
  u.Level = c.Level;
  u.UsedPercent = c.window.usedPercent;
  u.ResetsAt = c.window.resetsAt;
  u.AgentName = c.Agent == "claude" ? "Claude" : c.Agent == "codex" ? "Codex" : c.Agent;
  u.WindowName = usage::WindowName(c.window.minutes);
  return u;
}

namespace {

// The sender drops what it is handed before the heartbeat knows the share's
// public address, and the alert loop's first check runs at start: a crossing
// found then waits for the sender (a while, not for ever) instead of being
// marked as told and lost.
void tellWhenOn(const std::shared_ptr<watch::Sender>& sender, const std::function<bool()>& on,
                watch::UsageHighInfo u) {
  if (!on || on()) return sender->UsageHigh(u);
  std::thread([sender, on, u = std::move(u)] {
    for (int i = 0; i < 240; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (on()) return sender->UsageHigh(u);
    }
  }).detach();
}

}  // namespace

std::shared_ptr<usage::Service> wireUsage(const std::shared_ptr<watch::Sender>& sender,
                                          std::function<bool()> senderOn, bool noTelemetry, UsageCell& cell) {
  usage::Env env = usage::DefaultEnv(home::Dir());
  env.ClaudeFeed = [] { return hooks::StatuslineOn(hooks::DefaultEnv()); };
  // Crossings are kept as told even with no device to tell, so signing in
  // later does not bring back old ones.
  usage::ServiceOptions so{env, [sender, senderOn](const usage::Crossing& c) {
                             if (sender) tellWhenOn(sender, senderOn, usageHigh(c));
                           }};
  auto service = std::make_shared<usage::Service>(std::move(so));
  // The agent ends with the process: its loops need no stop of their own.
  std::thread([service] { service->Run(std::stop_token(), std::chrono::seconds(60)); }).detach();
  if (!noTelemetry) {
    auto poller = std::make_shared<usage::Poller>();
    poller->env = env;
    poller->UserAgent = "kelm/" + agentVersion();
    poller->Logf = [](const std::string& line) { logline(line); };
    std::thread([poller] { poller->Run(std::stop_token()); }).detach();
    cell.set(service);
  }
  return service;
}

}  // namespace kelm::agent
