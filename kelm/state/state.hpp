#pragma once
// The running share's record, agent.json in the kelm home.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::state {

struct Agent {
  int pid = 0;
  int tunnelPid = 0;
  int port = 0;
  std::string token;
  std::string url;
  std::string link;
  std::string session;
  int64_t startedAt = 0;
  std::string runtime;
  std::string version;

  Json to_json() const;
  static Agent from_json(const Json& j);
};

std::string Path();
// agent.json parsed; none when missing, unreadable or not JSON. No liveness check.
std::optional<Agent> Read();
// Writes agent.json owner-only (it holds the access token), making the home first.
Result<> Write(const Agent& a);
void Clear();
// Whether the agent on that port answers /api/version with the token within the limit.
bool Answers(int port, const std::string& token, std::chrono::milliseconds limit);
// Whether the agent on that port serves, by its /healthz, within the limit.
// A plain request over a socket: asked many times while a share starts, it
// must not wait for the HTTP library to load, nor for the version answer.
bool Healthy(int port, std::chrono::milliseconds limit);
// The running share, or none (and agent.json removed) when it is not running.
std::optional<Agent> Running();
// Whether pid is still a background agent (`kelm __agent`), judged by its
// command line, so that a pid the system gave to another program since is
// never taken for it.
bool IsAgent(int pid);

// goodbye.json: why the agent of pid is being stopped, left for that agent
// to tell the control plane as it ends. Failures are ignored.
std::string GoodbyePath();
void NoteGoodbye(int pid, const std::string& reason, const std::string& detail);

// Held while a share is being started, so two starts at once cannot launch
// two agents: an advisory lock on agent.json.lock in the kelm home, let go
// when the object goes or the process ends.
class StartLock {
 public:
  StartLock() = default;
  StartLock(StartLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StartLock& operator=(StartLock&& o) noexcept;
  ~StartLock();

 private:
  friend Result<StartLock> LockStart(std::chrono::milliseconds limit);
  int fd_ = -1;
};
// Waits up to limit for the lock; an error when another start keeps it longer.
Result<StartLock> LockStart(std::chrono::milliseconds limit);

}  // namespace kelm::state
