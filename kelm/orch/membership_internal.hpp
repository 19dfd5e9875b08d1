#pragma once
// What the membership files share among themselves.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelm/orch/adopter.hpp"

namespace kelm::orch {

std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> splitLines(const std::string& s);
// At most n fields; the last keeps any tabs of its own.
std::vector<std::string> splitTabs(const std::string& line, std::size_t n);
// A worker reference "machine/%pane": (machine, pane, ok).
std::tuple<std::string, std::string, bool> remoteChildOf(const std::string& ref);
// A path segment with everything but unreserved characters escaped.
std::string pathEscape(std::string_view s);
// One call to another machine's agent under /api/orch/workers/; a 200 answer
// is decoded into answer when given.
OpResult<> callRemote(Adopter& a, const mux::Ctx& ctx, const std::string& slug, const std::string& method,
                      const std::string& path, const std::optional<Json>& body, Json* answer);
// "coordinator" for an unnamed pane that coordinates or has neither role nor parent.
std::string paneName(const PaneTable& t, const std::string& pane);

}  // namespace kelm::orch
