#pragma once
// The tailscale route child, `kelm __tailscale --to <host:port>`: serves the
// agent on this machine's tailnet through `tailscale serve`, or by
// forwarding from the tailnet address itself.

#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <string>

#include "kelm/base/error.hpp"
#include "kelm/route/route.hpp"

namespace kelm::route {

struct TailscaleOptions {
  std::function<Tailnet()> detect;  // Detect by default
  std::chrono::milliseconds serveLimit{20000};
};

// Ends only when stop is requested (giving "context canceled") or serving fails.
Result<> RunTailscale(std::stop_token stop, const std::string& target, std::FILE* out,
                      const TailscaleOptions& opts = {});
// Listens on the tailnet address (the target's port, else any) and pipes
// every connection to target.
Result<> forward(std::stop_token stop, const std::string& tailnetIP, const std::string& target, std::FILE* out);

// The error RunTailscale gives once stop was requested.
inline constexpr const char* kCanceled = "context canceled";

}  // namespace kelm::route
