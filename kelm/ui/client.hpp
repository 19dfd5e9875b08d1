#pragma once
// The agent on loopback, as kelm ui asks it: one request at a time per call,
// 8 s for the whole of it, answer bodies capped at 8 MiB.

#include <optional>
#include <stop_token>
#include <string>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::ui {

class Client {
 public:
  Client(int port, std::string token, std::stop_token stop = {})
      : base_("http://127.0.0.1:" + std::to_string(port)), token_(std::move(token)), stop_(std::move(stop)) {}

  // The answer's body on a 2xx status. Otherwise the error is the answer's
  // `error` text, or its status line ("502 Bad Gateway") when it has none;
  // transport failures come back as they are.
  Result<std::string> raw(const std::string& method, const std::string& path,
                          const std::optional<Json>& body = std::nullopt) const;
  // The same, the body decoded as JSON.
  Result<Json> json(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = std::nullopt) const;

  const std::string& base() const { return base_; }

 private:
  std::string base_, token_;
  std::stop_token stop_;
};

}  // namespace kelm::ui
