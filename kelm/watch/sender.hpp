#pragma once
// The watch engine's events for the account's devices: the Sender collects
// them (as the Watcher's Sink and from the background agent), batches them
// and posts them to the control plane. What a person reads is sealed for
// each device with its own public key, so the control plane routes and
// counts events without reading them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/watch/seal.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

// The Sender's waits, read on its clock.
struct SenderTimings {
  std::chrono::milliseconds statePace{2000};             // one state-changed event at most this often
  std::chrono::milliseconds keysEvery{10 * 60 * 1000};   // device keys asked for at most this often
  std::chrono::milliseconds quiet{10 * 60 * 1000};       // silence after a 404 or 405
  std::chrono::milliseconds retries[3] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
                                          std::chrono::milliseconds(15000)};
};

inline constexpr std::size_t kSendQueue = 500;
inline constexpr std::size_t kSendBatch = 50;
inline constexpr std::size_t kSealedPromptBytes = 2150;

// A multiplexer restore, as the multiplexer keeper saw it.
struct MuxRestored {
  int64_t StoppedAt = 0;  // Unix ms
  std::vector<std::string> Sessions;
  int Windows = 0, Panes = 0, Agents = 0, Skipped = 0;
};

// A document an agent filed.
struct DocReadyInfo {
  std::string ID, Title;
  int64_t Size = 0;
};

// A plan limit newly crossed.
struct UsageHighInfo {
  std::string Agent, AccountID, AccountLabel, Plan, Profile, Window;
  int Minutes = 0;
  std::string Kind, Label;
  int Level = 0;
  double UsedPercent = 0;
  int64_t ResetsAt = 0;  // Unix ms; 0 when unknown
  std::string AgentName, WindowName;
};

// The control-plane request: any status is an answer.
using Caller = std::function<Result<http::Response>(const Ctx& ctx, const std::string& method,
                                                    const std::string& path, const std::optional<Json>& body)>;

struct SenderOptions {
  Caller Call;
  std::function<bool()> Enabled;                                  // absent: always
  std::function<std::pair<std::string, std::string>()> Machine;  // name and id
  std::function<std::vector<std::string>(const std::string& session)> Attached;
  std::function<void(const std::string& line)> Logf;  // absent: the line on standard error
  // What the pace, the quiet period and the retries wait on (the machine's
  // when none); the events' times read it too.
  std::shared_ptr<Clock> clock;
  SenderTimings timings;
};

// One queued event.
struct pending {
  std::string typ;
  Pane pane;
  Prompt prompt;
  std::string id, reason;
  int64_t durMs = 0;
  std::string result;
  TurnSubagents sub;
  int running = 0;
  MuxRestored restored;
  DocReadyInfo doc;
  UsageHighInfo usage;
  int64_t at = 0;
};

// One entry of the control plane's key list that parsed.
struct deviceKey {
  std::string deviceId;
  PublicKey key;
};

// The sealed plaintexts; pure, for the builder and its tests.
std::string sealedBody(const pending& e, const std::string& machine);
std::string docSealed(const pending& e, const std::string& machine);
std::string usageSealed(const pending& e, const std::string& machine);
// The machine state of the sessions: the highest-ranked, "unknown" at least.
std::string machineState(const std::vector<SessionSummary>& sessions);
// The first n bytes of s, backed up to the start of a character.
std::string_view cutBytes(std::string_view s, std::size_t n);

class Sender final : public Sink {
 public:
  explicit Sender(SenderOptions o);

  // The Watcher's notices.
  void StateChanged(const std::vector<SessionSummary>& sessions, const Pane& view) override;
  void PromptOpened(const Pane& view, const Prompt& p) override;
  void PromptCleared(const Pane& view, const std::string& id, const std::string& reason) override;
  void TurnDone(const Pane& view, int64_t durMs, const std::string& result, const TurnSubagents& sub) override;
  void TurnDelegated(const Pane& view, int running, int64_t turnMs) override;
  // The background agent's: a pane with only its id, session and agent kind.
  void DocReady(const Pane& view, const DocReadyInfo& doc);
  void UsageHigh(const UsageHighInfo& u);
  void MuxRestoredEvent(const MuxRestored& r);

  // The send loop, until stop is asked.
  void Run(std::stop_token stop);

  // The request body of one batch, with the summaries held with it.
  Json build(const std::vector<pending>& batch, const std::vector<SessionSummary>& sessions);
  // Replaces the device keys (the benchmarks seal without a control plane).
  void setKeys(std::vector<deviceKey> keys);
  // Events queued and not yet taken (for tests).
  std::size_t queued() const;

 private:
  void push(pending e);
  void poke();
  // Up to a batch from the queue, then the held state event when its pace allows.
  std::vector<pending> take(std::vector<SessionSummary>& sessions);
  void flush(std::stop_token stop);
  void refreshKeys(std::stop_token stop);
  void send(std::stop_token stop, const Json& body);
  void logOnce(const std::string& key, const std::string& line);
  void log(const std::string& line) const;
  std::map<std::string, std::string> seal(const std::string& plaintext);
  std::chrono::system_clock::time_point now() const { return opts_.clock->now(); }

  SenderOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<pending> queue_;
  std::optional<pending> state_;
  std::vector<SessionSummary> sessions_;
  std::chrono::system_clock::time_point lastState_{};
  bool wake_ = false;
  std::set<std::string> logged_;
  // The Run task's alone.
  std::vector<deviceKey> keys_;
  std::optional<std::chrono::system_clock::time_point> keysAt_;
  std::chrono::system_clock::time_point quietUntil_{};
};

std::shared_ptr<Sender> NewSender(SenderOptions o);

}  // namespace kelm::watch
