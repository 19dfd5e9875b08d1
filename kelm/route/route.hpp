#pragma once
// Which way this machine is reached from outside: the chosen route in
// route.json, the route in force, the tailnet this machine is on, and the
// public address a route child announces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::route {

// "tailscale", "cloudflare", "relay" or "cloud".
using Mode = std::string;

Result<Mode> Parse(std::string_view word);

struct Config {
  Mode mode;
};
// <home>/route.json.
std::string Path(const std::string& home);
// The chosen route; none when route.json is missing.
Result<std::optional<Config>> Load(const std::string& home);
Result<> Save(const std::string& home, std::string_view mode);
// Whether a route was ever chosen: route.json, or usable relay settings.
bool Chosen(const std::string& home);

struct Effect {
  Mode mode;
  std::string note;  // why it differs from the one chosen
};
// The route in force; never fails, falling back to the quick tunnel.
Effect Effective(const std::string& home);

struct Tailnet {
  bool joined = false;
  std::string ip;
  std::string dnsName;
  bool https = false;
  std::string Bin;  // the tailscale program, empty when not found; not in JSON

  Json to_json() const;
  static Tailnet from_json(const Json& j);
};
// This machine on a tailnet, from `tailscale status --json` or its interfaces.
Tailnet Detect();
// The answer of `tailscale status --json`; none when it does not parse.
std::optional<Tailnet> parseStatus(std::string_view text);
// An IPv4 tailnet address (100.64.0.0/10), also written in IPv6 form.
bool tailnetAddress(std::string_view ip);

// The route child's state, as the agent's tunnel keeper reports it.
struct TunnelStatus {
  std::string state = "off";
  std::string url;
  int pid = 0;
  int64_t downSince = 0;

  Json to_json() const;
  static TunnelStatus from_json(const Json& j);
};

struct RouteOption {
  Mode mode;
  bool available = false;
  std::string note;
  std::string server;
  std::string plan;
};

struct RouteStatus {
  Mode mode;
  std::string chosen;
  std::string note;
  TunnelStatus tunnel;
  Tailnet tailnet;
  std::vector<RouteOption> options;

  Json to_json() const;
  static RouteStatus from_json(const Json& j);
};
// The route status over the state folder, with the tunnel and tailnet given.
RouteStatus Snapshot(const std::string& home, const TunnelStatus& tunnel, const Tailnet& tailnet);

// The public address in a route child's output, or empty: a relay's, a
// tailnet's, else the first quick-tunnel address that is not the service's own.
std::string FindTunnelURL(std::string_view text);
// The address parses and its host ends with the quick-tunnel domain.
bool quickTunnel(std::string_view url);
// The quick-tunnel service's own API host, which resolves while name
// lookups work at all.
std::string_view quickTunnelAPIHost();

}  // namespace kelm::route
