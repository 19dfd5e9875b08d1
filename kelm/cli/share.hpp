#pragma once
// `kelm` with no command word: starts the share, or shows the running one;
// and the pieces other commands reuse to launch and wait on an agent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/cli/lines.hpp"
#include "kelm/cli/words.hpp"

namespace kelm::cli {

// One launch of the background agent.
struct launchSpec {
  std::string session;
  std::string mux;
  std::string command;
  int port = 0;
  std::string token;
  bool tunnel = false;
  int adoptTunnel = 0;
  std::string tunnelURL;
  bool takeover = false;
  bool appendLog = false;
  std::string startDir;
  bool noTelemetry = false;
  std::string program;
  uint64_t tunnelJob = 0;

  // The agent's arguments. The token is not among them: it travels in the
  // environment, where other users of the machine cannot read it.
  std::vector<std::string> args() const;
  // What env() sets on top of the caller's environment.
  std::map<std::string, std::optional<std::string>> env() const;
};

struct Launched {
  int pid = 0;
  // Set once the child has ended.
  std::shared_ptr<std::atomic<bool>> exited;
};

Result<Launched> launch(const launchSpec& spec);
bool waitForAgent(int port, const std::atomic<bool>& exited,
                  std::chrono::milliseconds limit);
// The port of the launched agent pid once it answers there, 0 when it does
// not within the limit or exits first: the port its record names, for an
// agent given port 0 to bind one the system chooses.
int waitForAgentOn(int pid, const std::atomic<bool>& exited, std::chrono::milliseconds limit);
std::string waitForURL(std::chrono::milliseconds limit);
// The last n lines of a file, trimmed.
std::string tail(const std::string& path, int n);
int freePort();
// 32 lower-case hexadecimal digits from the system's random source.
std::string newToken();

void markStarting();
void clearStarting();
bool startUnderWay();
void markStopped();
void clearStopped();
bool wasStopped();

std::string nameSession(const Args& args, const std::string& proposed, bool sessionGiven);
std::string askName(LineReader& in, std::FILE* out, const std::string& proposed);
void sayTelemetryOnce(bool noTelemetry);
std::string noticeFile();

// The value after the first occurrence of flag that has one.
std::optional<std::string> flagValue(const Args& args, std::string_view flag);
bool hasFlag(const Args& args, std::string_view flag);

// The handler of `kelm` with no command word.
int start(const Args& args);

}  // namespace kelm::cli
