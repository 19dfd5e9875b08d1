/*
 * Maps typed view names and digit keys to freshly built views. One compile-time table pairs each
 * name or alias with a factory; makeView scans it for an exact match, and the name list used for
 * completion is derived from it, so the table's order is also the order offered. Views that need a
 * session have their own functions, because the table's factories take no argument.
 */
#include "kelm/tui/viewnames.hpp"

#include <array>

#include "kelm/tui/adopt.hpp"
#include "kelm/tui/ci_view.hpp"
#include "kelm/tui/docs.hpp"
#include "kelm/tui/nodes.hpp"
#include "kelm/tui/top_view.hpp"
#include "kelm/tui/usage_view.hpp"
#include "kelm/tui/views.hpp"

namespace kelm::tui {
namespace {

using Factory = ViewPtr (*)();

// V must be default constructible, which keeps WindowsView and PanesView out of the table.
template <typename V>
ViewPtr make() {
  return std::make_shared<V>();
}

struct Named {
  std::string_view name;
  Factory make;
};

// Change the count together with the entries: a spare slot would hold an empty name and a null
// factory, which makeView("") would match and call.
constexpr std::array<Named, 29> kNames = {{
    {"nodes", make<NodesView>},       {"node", make<NodesView>},        {"home", make<NodesView>},
    {"no", make<NodesView>},          {"sessions", make<SessionsView>}, {"session", make<SessionsView>},
    {"se", make<SessionsView>},       {"ss", make<SessionsView>},       {"agents", make<AgentsView>},
    {"agent", make<AgentsView>},      {"ag", make<AgentsView>},         {"orch", make<OrchView>},
    {"tree", make<OrchView>},         {"workers", make<OrchView>},      {"runs", make<OrchView>},
    {"or", make<OrchView>},           {"machines", make<MachinesView>}, {"machine", make<MachinesView>},
    {"ma", make<MachinesView>},       {"usage", make<UsageView>},       {"us", make<UsageView>},
    {"ci", make<CiView>},             {"runs-ci", make<CiView>},        {"docs", make<DocsView>},
    {"doc", make<DocsView>},          {"vault", make<DocsView>},        {"top", make<TopView>},
    {"metrics", make<TopView>},       {"pulse", make<TopView>},
}};

constexpr std::array<std::string_view, 29> kNameList = [] {
  std::array<std::string_view, 29> a{};
  for (std::size_t i = 0; i < kNames.size(); ++i) a[i] = kNames[i].name;
  return a;
}();

// Each name on the right is also an entry of kNames, so makeView can build it.
constexpr std::pair<std::string_view, std::string_view> kViewKeys[] = {
    {"0", "nodes"}, {"1", "sessions"}, {"2", "agents"}, {"3", "orch"}, {"4", "machines"},
    {"5", "usage"}, {"6", "top"},      {"7", "docs"},   {"8", "ci"},
};

}  // namespace

// The match is whole and case-sensitive: "se" gives the sessions view, "sess" gives null.
ViewPtr makeView(std::string_view name) {
  for (const auto& n : kNames)
    if (n.name == name) return n.make();
  return nullptr;
}

ViewPtr windowsView(const std::string& session) { return std::make_shared<WindowsView>(session); }
// The empty window id switches off the view's window filter.
ViewPtr panesView(const std::string& session) { return std::make_shared<PanesView>(session, "", ""); }

std::span<const std::string_view> viewNames() { return kNameList; }

std::span<const std::pair<std::string_view, std::string_view>> viewKeys() { return kViewKeys; }

}  // namespace kelm::tui
