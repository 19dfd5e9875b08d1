#pragma once
// The relay this machine dials out to: its settings in relay.json and the
// check of an address and token against the relay itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"

namespace kelm::relay {

struct Config {
  std::string server;
  std::string token;  // the machine's credential at the relay: never printed
};

// <home>/relay.json.
std::string Path(const std::string& home);
// The settings when they are usable; none when the file is missing.
Result<std::optional<Config>> Load(const std::string& home);
// The stored values, trimmed, even when incomplete; both empty without a file.
Result<Config> ReadRaw(const std::string& home);
// Stores both (trimmed); both empty removes the settings.
Result<> SaveRaw(const std::string& home, std::string_view server, std::string_view token);
// Like SaveRaw, but a usable address and a token are required.
Result<> Save(const std::string& home, std::string_view server, std::string_view token);
Result<> Reset(const std::string& home);
// The relay's WebSocket connect address for an address the user gave.
Result<std::string> ConnectURL(std::string_view server);
// Dials the relay with the token and hangs up again; gives the public
// address the relay announced for this machine.
Result<std::string> Check(std::string_view server, std::string_view token,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kelm::relay
