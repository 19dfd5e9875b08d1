#pragma once
// Asks the providers' usage endpoints with the logins Claude Code and Codex
// keep on this machine, and writes each answer to a poll file. The tokens are
// read at each poll and used at once: never stored, logged or put in a URL.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::usage {

// A poll's failure; a refused request (429) reads "rate limited" and carries
// the wait the server asked for.
struct PollError {
  Error error;
  std::optional<std::chrono::seconds> after;
  const std::string& message() const { return error.message(); }
};
template <class T = void>
using Polled = std::expected<T, PollError>;

struct ClaudeLogin {
  std::string token;
  int64_t expiresAt = 0;  // Unix ms; 0 unknown
};
struct CodexLogin {
  std::string token, accountID;
  int64_t expiresAt = 0;
};
std::optional<ClaudeLogin> parseClaudeLogin(std::string_view text);
std::optional<CodexLogin> parseCodexLogin(std::string_view text);
std::optional<ClaudeLogin> claudeLogin(const Env& env);
std::optional<CodexLogin> codexLogin(const Env& env);
// Unknown (below 1) never expires; otherwise expired within the next minute.
bool expired(int64_t expiresAt, Clock::time_point now);

std::vector<Window> ParseClaudeUsage(std::string_view body);
std::pair<std::vector<Window>, std::string> ParseCodexUsage(std::string_view body, Clock::time_point now);

class Poller {
 public:
  Env env;
  std::string UserAgent;
  // Sends one request; http::send when absent.
  std::function<Result<http::Response>(const http::Request&)> Client;
  std::function<void(const std::string&)> Logf;
  // Where the two endpoints live; tests point them at a loopback server.
  std::string ClaudeBase = "https://api.anthropic.com";
  std::string CodexBase = "https://chatgpt.com";
  // Waits d or until stop; false when stopped. Absent: a real wait.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> Sleep;
  // A uniform number in [0, 1). Absent: the system's random source.
  std::function<double()> Random;

  // Polls until stop is asked.
  void Run(std::stop_token stop);
  // One poll of both agents; the first error met.
  Polled<> Once(std::stop_token stop = {});

  Polled<std::string> get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::stop_token stop = {});
  Polled<std::vector<Window>> fetchClaude(const std::string& token, std::stop_token stop = {});
  Polled<std::pair<std::vector<Window>, std::string>> fetchCodex(const std::string& token,
                                                                  const std::string& accountID,
                                                                  std::stop_token stop = {});

 private:
  bool wait(std::chrono::milliseconds d, std::stop_token stop);
  double random();
};

Result<> writePoll(const std::string& path, const PollRecord& rec);

}  // namespace kelm::usage
