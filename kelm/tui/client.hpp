#pragma once
// The agent on loopback, as kelm ui asks it: one request at a time per call,
// 8 s for the whole of it, answer bodies capped at 8 MiB.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::tui {

// An agent's port and token.
struct AgentAt {
  int port = 0;
  std::string token;
};

class Client {
 public:
  // Where the share's record says the agent is now.
  using Record = std::function<std::optional<AgentAt>()>;

  Client(int port, std::string token, std::stop_token stop = {})
      : at_(std::make_shared<At>(base(port), std::move(token))), stop_(std::move(stop)) {}

  // A request the agent does not take (refused, timed out, or its token no
  // longer counts) reads the record again, as every client of the share's
  // record does, and when the share answers elsewhere now it is asked there
  // once more. Copies of the client share what one of them learned.
  void followRecord(Record record) { record_ = std::move(record); }

  // The answer's body on a 2xx status. Otherwise the error is the answer's
  // `error` text, or its status line ("502 Bad Gateway") when it has none;
  // transport failures come back as they are.
  Result<std::string> raw(const std::string& method, const std::string& path,
                          const std::optional<Json>& body = std::nullopt) const;
  // The same, the body decoded as JSON.
  Result<Json> json(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = std::nullopt) const;

 private:
  struct At {
    At(std::string b, std::string t) : base(std::move(b)), token(std::move(t)) {}
    std::mutex mu;
    std::string base, token;
  };
  static std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  // Whether the record names another agent than the one asked; then it is
  // the one asked from now on.
  bool moved() const;

  std::shared_ptr<At> at_;
  Record record_;
  std::stop_token stop_;
};

// The agent the share's record (agent.json) names now.
std::optional<AgentAt> shareRecord();

}  // namespace kelm::tui
