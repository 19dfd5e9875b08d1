#pragma once
// `kelm route` and `kelm relay`: which way this machine is reached, the offer
// made once on a tailnet, and the hidden route children the agent starts.

#include <cstdio>
#include <optional>
#include <string>

#include "kelm/cli/lines.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/route/route.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

int routeCommand(const Args& args);
int routeStatus();
// The route status: the running agent's, or worked out here.
route::RouteStatus routeNow();
route::RouteStatus localRoute();
// Changes the route; the error text, or none.
std::optional<std::string> routeSet(const std::string& mode);
// "Tailscale, m.ts.net", "a Cloudflare quick tunnel", "your relay".
std::string routeWords(const std::string& mode, const route::Tailnet& tailnet);

void offerRoute();
bool offeredRoute();
void markRouteOffered();
std::string routeOfferMarker();
std::string askRoute(LineReader& in, std::FILE* out, const route::Tailnet& tailnet);
bool askRelay(LineReader& in, std::FILE* out);
// The join screen's "via" line, or empty.
std::string viaLine();

int relayCommand(const Args& args);
int relayStatus();
void printRelay(const std::string& mode, const std::string& server);
int relaySet(const std::string& server, const std::string& token);
int relayReset();

int relayChild(const Args& args);
int tailscaleChild(const Args& args);

}  // namespace kelm::cli
