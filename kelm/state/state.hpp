#pragma once
// The running share's record, agent.json in the kelm home.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
// The running share, or none (and agent.json removed) when it is not running.
std::optional<Agent> Running();

}  // namespace kelm::state
