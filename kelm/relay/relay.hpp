#pragma once
// The relay this machine dials out to: its settings in relay.json, the
// check of an address and token against the relay itself, and the relay
// child that serves visitors over the relay's one connection.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"
#include "kelm/relay/mux.hpp"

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

// A TCP connection to host:port within the limit (Nagle off); -1 when none.
int DialTCP(const std::string& target, std::chrono::milliseconds limit);

// The multiplexer settings of the relay child: it only accepts streams.
MuxConfig ClientMuxConfig();
// The relay child: dials the relay, prints "relay url: <address>" to out and
// connects every stream the relay opens to target (host:port). Gives an
// error only when the connection ends.
Result<> Run(std::string_view server, std::string_view token, const std::string& target, std::FILE* out,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kelm::relay
