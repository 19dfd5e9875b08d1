/*
 * Maps a record's name, given as text at run time, to code compiled for that record's type. A
 * constant table pairs a name with two plain function pointers, one that reads a body as a single
 * record and one that reads it as a list; both parse the whole body into the type and print it
 * back as JSON. Lookup walks the table and calls the chosen pointer, and the name listing walks
 * the same table, so the two can't disagree. Nothing here is written after start-up, so calls
 * share no changing state.
 */
#include "desktop/core/records/catalog.hpp"

#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/chat.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/records/git.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/orch.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/records/signin.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/core/records/version.hpp"

namespace varlith::core::records {

namespace {

using Fn = json::Result<std::string> (*)(std::string_view);

// Round-trips a body through T, so the output shows what the type kept: unknown keys are gone and
// absent ones stand with their defaults. T is either a record or a vector of records. The
// signature doesn't mention T, which lets the different instantiations share the one Fn pointer
// type.
template <class T>
json::Result<std::string> as_json(std::string_view body) {
  auto r = json::parse<T>(body);
  // The parse error goes out unchanged, so the caller sees its exact text and position.
  if (!r) return json::fail(std::move(r.error()));
  return json::to_json(*r);
}

// decode_as calls either pointer without a null test, so a row must set both.
struct Entry {
  std::string_view name;
  Fn one, list;
};

// Taking the two addresses instantiates as_json for T and for a vector of T, so a type without the
// JSON support they need fails to compile, not at run time. Nothing ties the name to the type: the
// string in the row is what callers must pass.
template <class T>
constexpr Entry entry(std::string_view name) {
  // The name is kept as a view, so its text must live as long as the table; the rows pass string
  // literals, which do.
  return {name, &as_json<T>, &as_json<std::vector<T>>};
}

// Names are the records' own; where two families share one, the family
// stands in front ("git::Hunk").
const Entry kEntries[] = {
    entry<agents::Agents>("Agents"),
    entry<agents::AgentPane>("AgentPane"),
    entry<agents::AgentTurn>("AgentTurn"),
    entry<agents::PaneOrch>("PaneOrch"),
    entry<agents::PaneTeam>("PaneTeam"),
    entry<agents::Prompt>("Prompt"),
    entry<agents::PromptOption>("PromptOption"),
    entry<agents::SubagentItem>("SubagentItem"),
    entry<agents::Subagents>("Subagents"),
    entry<agents::Teammate>("Teammate"),
    entry<answers::AboutAnswer>("AboutAnswer"),
    entry<answers::AskStage>("AskStage"),
    entry<answers::ChatBlockAnswer>("ChatBlockAnswer"),
    entry<answers::DocAnswer>("DocAnswer"),
    entry<answers::ErrorAnswer>("ErrorAnswer"),
    entry<answers::Frame>("Frame"),
    entry<answers::GraphSessionList>("GraphSessionList"),
    entry<answers::Location>("Location"),
    entry<answers::Problem>("Problem"),
    entry<answers::RunAnswer>("RunAnswer"),
    entry<answers::TokenAnswer>("TokenAnswer"),
    entry<answers::Trees>("Trees"),
    entry<answers::Tunnel>("Tunnel"),
    entry<answers::UpgradeStatus>("UpgradeStatus"),
    entry<answers::Uploaded>("Uploaded"),
    entry<answers::UploadLimit>("UploadLimit"),
    entry<chat::Block>("Block"),
    entry<chat::Hunk>("chat::Hunk"),
    entry<chat::Message>("Message"),
    entry<chat::Snapshot>("Snapshot"),
    entry<chat::Subagent>("Subagent"),
    entry<chat::Turn>("Turn"),
    entry<ci::Board>("Board"),
    entry<ci::Boards>("Boards"),
    entry<ci::Group>("Group"),
    entry<ci::Job>("Job"),
    entry<ci::Opened>("Opened"),
    entry<ci::Owner>("Owner"),
    entry<ci::Run>("Run"),
    entry<ci::Runner>("Runner"),
    entry<ci::Skipped>("Skipped"),
    entry<ci::Step>("Step"),
    entry<ci::Workflow>("Workflow"),
    entry<docs::Backlink>("Backlink"),
    entry<docs::Doc>("Doc"),
    entry<docs::DocLink>("DocLink"),
    entry<docs::DocLinks>("DocLinks"),
    entry<docs::DocList>("DocList"),
    entry<docs::DocMeta>("DocMeta"),
    entry<docs::VaultIndexFile>("VaultIndexFile"),
    entry<feeds::Feed>("Feed"),
    entry<feeds::Nudge>("Nudge"),
    entry<feeds::Release>("Release"),
    entry<git::DiffFile>("DiffFile"),
    entry<git::DiffLine>("DiffLine"),
    entry<git::GitDiff>("GitDiff"),
    entry<git::GitError>("GitError"),
    entry<git::GitStatus>("GitStatus"),
    entry<git::Hunk>("git::Hunk"),
    entry<git::StatusFile>("StatusFile"),
    entry<graph::Graph>("Graph"),
    entry<graph::GraphEdge>("GraphEdge"),
    entry<graph::GraphNode>("GraphNode"),
    entry<graph::GraphSummary>("GraphSummary"),
    entry<graph::StateMap>("GraphStateMap"),
    entry<graph::TeamLead>("TeamLead"),
    entry<machines::Machine>("Machine"),
    entry<machines::MachineMetrics>("MachineMetrics"),
    entry<machines::MachineSession>("MachineSession"),
    entry<machines::MachineStatus>("MachineStatus"),
    entry<machines::MetricsLatest>("MetricsLatest"),
    entry<machines::MetricsPoint>("MetricsPoint"),
    entry<machines::SessionAgents>("SessionAgents"),
    entry<metrics::Metrics>("Metrics"),
    entry<metrics::MetricsMachine>("MetricsMachine"),
    entry<metrics::Sample>("Sample"),
    entry<mux::ClosePreview>("ClosePreview"),
    entry<mux::CloseWindow>("CloseWindow"),
    entry<mux::Geometry>("Geometry"),
    entry<mux::PaneHistory>("PaneHistory"),
    entry<mux::PaneInfo>("PaneInfo"),
    entry<mux::PaneRow>("PaneRow"),
    entry<mux::Running>("Running"),
    entry<mux::SessionInfo>("SessionInfo"),
    entry<mux::WindowInfo>("WindowInfo"),
    entry<orch::Adopted>("Adopted"),
    entry<orch::Asked>("Asked"),
    entry<orch::FanMember>("FanMember"),
    entry<orch::Tree>("Tree"),
    entry<orch::WorkerChanges>("WorkerChanges"),
    entry<ptys::CleanAnswer>("CleanAnswer"),
    entry<ptys::Ghost>("Ghost"),
    entry<ptys::GhostList>("GhostList"),
    entry<ptys::Health>("Health"),
    entry<ptys::Outcome>("Outcome"),
    entry<ptys::Ptys>("Ptys"),
    entry<ptys::PtysAnswer>("PtysAnswer"),
    entry<signin::DeviceStart>("DeviceStart"),
    entry<signin::TokenResponse>("TokenResponse"),
    entry<usage::Guard>("Guard"),
    entry<usage::GuardAgent>("GuardAgent"),
    entry<usage::Usage>("Usage"),
    entry<usage::UsageAgent>("UsageAgent"),
    entry<usage::UsageWindow>("UsageWindow"),
    entry<version::UpgradeInfo>("UpgradeInfo"),
    entry<version::Upload>("Upload"),
    entry<version::Version>("Version"),
};

}  // namespace

// Keeps two failures apart: an empty optional means the name is unknown, and a filled one that
// holds an error means the body didn't decode. Test the optional before the result inside it. Hunk
// gives an empty optional, since the table has only chat::Hunk and git::Hunk, while Version with
// an empty body gives a filled one holding the error.
std::optional<json::Result<std::string>> decode_as(std::string_view record, bool list, std::string_view body) {
  // The match is exact, case included, and the first row wins, so a second row under the same name
  // would never be reached.
  for (auto& e : kEntries)
    if (e.name == record) return (list ? e.list : e.one)(body);
  return std::nullopt;
}

// Names come in table order, not sorted, and stay valid after the call because they view string
// literals.
std::vector<std::string_view> record_names() {
  std::vector<std::string_view> out;
  for (auto& e : kEntries) out.push_back(e.name);
  return out;
}

}  // namespace varlith::core::records
