/*
 * Plain records for a pane and what hangs off it, each paired with a json::Decl that ties JSON
 * keys to members. Agents holds the list of AgentPane entries, and the smaller records sit inside
 * those, directly or one level down. The Decl tuples serve both directions, parsing an answer and
 * writing it back as JSON. A new member therefore has to be added in two places, the struct and
 * its tuple, while the defaulted comparison picks it up by itself.
 */
#pragma once
// The watch engine's panes as GET /api/agents carries them, with the turn,
// the open prompt, the orchestration role, subagents and teams.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::agents {

struct PromptOption {
  std::string label, description;
  bool input = false;
  bool operator==(const PromptOption&) const = default;
};

struct Prompt {
  std::string id, kind, title, question, detail;
  std::vector<PromptOption> options;
  bool allowText = false;
  std::string tool;
  std::vector<json::Value> questions;  // kept as sent; only their number is used
  // Takes in questions too, through json::Value's own equality, so a change inside one makes two
  // prompts differ even when their number is the same.
  bool operator==(const Prompt&) const = default;
};

struct AgentTurn {
  // A turn with startedAt 0 is still a turn; having none is told by the empty optional in
  // AgentPane.
  std::int64_t startedAt = 0;
  bool operator==(const AgentTurn&) const = default;
};

struct SubagentItem {
  std::string id, type, description, state;
  std::int64_t startedAt = 0;
  std::optional<std::int64_t> endedAt;
  bool operator==(const SubagentItem&) const = default;
};

struct Subagents {
  // Counts with keys of their own; nothing here derives them from items or checks that they agree
  // with it.
  std::uint32_t running = 0, done = 0, lost = 0;
  std::vector<SubagentItem> items;
  bool operator==(const Subagents&) const = default;
};

struct PaneTeam {
  std::string name, role, member, leadPane;
  bool ended = false;
  bool operator==(const PaneTeam&) const = default;
};

struct Teammate {
  std::string name, state;
  bool operator==(const Teammate&) const = default;
};

struct PaneOrch {
  std::string run, role, parent, name;
  bool done = false;
  std::string worktree;
  bool adopted = false;
  std::string about, brief, briefState;
  std::int64_t briefAt = 0;  // Unix seconds
  bool operator==(const PaneOrch&) const = default;
};

struct AgentPane {
  std::string id, session, state;
  std::int64_t window = 0, pane = 0;
  std::string agent, icon, title;
  std::int64_t since = 0;
  // For the optionals from here on, empty and default are different values: a pane with no
  // subagents does not equal one holding Subagents{}, whose counts are 0.
  std::optional<AgentTurn> turn;
  std::optional<std::int64_t> lastTurnMs;
  std::optional<Prompt> prompt;
  std::optional<PaneOrch> orch;
  std::optional<Subagents> subagents;
  std::optional<PaneTeam> team;
  // No list, an empty list and a list with members all compare as different, and the order of the
  // members counts as well.
  std::optional<std::vector<Teammate>> teammates;
  bool operator==(const AgentPane&) const = default;
};

struct Agents {
  // Vectors compare element by element, so the same panes in another order make two Agents
  // unequal.
  std::vector<AgentPane> panes;
  bool operator==(const Agents&) const = default;
};

}  // namespace varlith::core::agents

namespace varlith::core::json {

// A specialization must be declared before anything makes the compiler instantiate Decl for that
// type, so these stay in the header with the records.
template <>
struct Decl<agents::PromptOption> {
  using O = agents::PromptOption;
  static constexpr std::string_view name = "PromptOption";
  // The string is the key in the JSON and the member pointer gives the place and its type.
  // Renaming a member leaves the JSON as it was; changing the string does not.
  static constexpr auto fields =
      std::tuple{field("label", &O::label), field("description", &O::description), field("input", &O::input)};
};
template <>
struct Decl<agents::Prompt> {
  using P = agents::Prompt;
  static constexpr std::string_view name = "Prompt";
  // id is the one field in this header marked required; the others carry no such mark and start
  // out empty, zero or false in their structs.
  static constexpr auto fields =
      std::tuple{field("id", &P::id, required), field("kind", &P::kind),         field("title", &P::title),
                 field("question", &P::question), field("detail", &P::detail),   field("options", &P::options),
                 field("allowText", &P::allowText), field("tool", &P::tool),    field("questions", &P::questions)};
};
template <>
struct Decl<agents::AgentTurn> {
  static constexpr std::string_view name = "AgentTurn";
  static constexpr auto fields = std::tuple{field("startedAt", &agents::AgentTurn::startedAt)};
};
template <>
struct Decl<agents::SubagentItem> {
  using S = agents::SubagentItem;
  static constexpr std::string_view name = "SubagentItem";
  static constexpr auto fields =
      std::tuple{field("id", &S::id),       field("type", &S::type),           field("description", &S::description),
                 field("state", &S::state), field("startedAt", &S::startedAt), field("endedAt", &S::endedAt)};
};
template <>
struct Decl<agents::Subagents> {
  using S = agents::Subagents;
  static constexpr std::string_view name = "Subagents";
  static constexpr auto fields = std::tuple{field("running", &S::running), field("done", &S::done),
                                            field("lost", &S::lost), field("items", &S::items)};
};
template <>
struct Decl<agents::PaneTeam> {
  using T = agents::PaneTeam;
  static constexpr std::string_view name = "PaneTeam";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("role", &T::role),
                                            field("member", &T::member), field("leadPane", &T::leadPane),
                                            field("ended", &T::ended)};
};
template <>
struct Decl<agents::Teammate> {
  static constexpr std::string_view name = "Teammate";
  static constexpr auto fields =
      std::tuple{field("name", &agents::Teammate::name), field("state", &agents::Teammate::state)};
};
template <>
struct Decl<agents::PaneOrch> {
  using O = agents::PaneOrch;
  static constexpr std::string_view name = "PaneOrch";
  static constexpr auto fields = std::tuple{
      field("run", &O::run),           field("role", &O::role),         field("parent", &O::parent),
      field("name", &O::name),         field("done", &O::done),         field("worktree", &O::worktree),
      field("adopted", &O::adopted),   field("about", &O::about),       field("brief", &O::brief),
      field("briefState", &O::briefState), field("briefAt", &O::briefAt)};
};
template <>
struct Decl<agents::AgentPane> {
  using P = agents::AgentPane;
  static constexpr std::string_view name = "AgentPane";
  static constexpr auto fields = std::tuple{
      field("id", &P::id),           field("session", &P::session),     field("state", &P::state),
      field("window", &P::window),   field("pane", &P::pane),           field("agent", &P::agent),
      field("icon", &P::icon),       field("title", &P::title),         field("since", &P::since),
      field("turn", &P::turn),       field("lastTurnMs", &P::lastTurnMs), field("prompt", &P::prompt),
      field("orch", &P::orch),       field("subagents", &P::subagents), field("team", &P::team),
      field("teammates", &P::teammates)};
};
template <>
struct Decl<agents::Agents> {
  static constexpr std::string_view name = "Agents";
  // The answer is an object with a panes key, not a bare array, hence a record with a single
  // field.
  static constexpr auto fields = std::tuple{field("panes", &agents::Agents::panes)};
};

}  // namespace varlith::core::json
