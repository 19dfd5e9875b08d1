#pragma once
// The per-port records agents/<port>.json: one per running agent, so a stop
// can find every agent and a new agent can end the ttyd a dead one left.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::agent {

struct Record {
  int pid = 0;
  int port = 0;
  std::string session;
  int64_t startedAt = 0;
  int ttydPid = 0;
  int ttydPort = 0;

  Json to_json() const;
  static Record from_json(const Json& j);
};

std::string RecordPath(int port);
Result<> WriteRecord(int pid, int port, const std::string& session, int64_t startedAt, int ttydPid, int ttydPort);
// The record the agent of this process id wrote, none before it listens.
std::optional<Record> RecordOf(int pid);
// Records of agents still alive; the others are cleaned up (their ttyd too).
std::vector<Record> LiveRecords();
// Ends the ttyd of every dead agent whose record is left.
void reapStaleTtyd();
void reapTtyd(const Record& r);
bool isTtydOn(const std::vector<std::string>& args, int port);

}  // namespace kelm::agent
