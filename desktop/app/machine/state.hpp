#pragma once
// What a window knows of its machines as their re-reads answer: each answer
// folded into the model (desktop/app/model) and the machine side, and each
// fold says whether it changed what the window shows, so the window redraws
// only then. Nothing here reaches a tab or a view: what the window's tabs
// make of an answer is the window's own continuation.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/machine/jobs.hpp"
#include "desktop/app/machine/machine.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/ptys.hpp"

namespace varlith::machine {

namespace model = varlith::workspace::model;

// This machine as the window names it: the account's name for it before its
// host name.
std::string this_machine_name(const MachineSide& side, const model::Machines& machines);

// Whether the machine's kelm keeps roles for workers (its chat subagents
// level): this machine's as its ready agent answered, another's as it last
// answered.
bool machine_takes_roles(const MachineSide& side, const model::Machines& machines, const SavedTarget& machine);

// A (machine, session) the sidebar lists.
using SessionKey = std::pair<SavedTarget, std::string>;

// This machine's sessions and each listed session of the account's machines.
std::set<SessionKey> known_sessions(const model::Model& m, const ui::App& app);

// This machine's colour key: its slug once its agent reports one, else
// "local".
std::string machine_color_key(const MachineSide& side);
// The machine's slot among the palette's machine colours; nothing is
// stored from here.
std::size_t machine_color_slot(const model::Model& m, const MachineSide& side, const SavedTarget& machine,
                               ui::App& app);

class MachineState {
 public:
  MachineState(model::Model& model, MachineSide& side, ui::App& app) : model_(model), side_(side), app_(app) {}

  // ---- versions and ptys

  // A machine's version as its last answer gave it; the next reads reuse it.
  std::optional<varlith::core::version::Version> cached_version(const SavedTarget& machine) const;
  // Nothing is redrawn for it, as nothing ever was.
  void keep_version(const SavedTarget& machine, const varlith::core::version::Version& v);
  // The versions read afresh from the next reads on.
  void forget_versions();
  // A machine's pty record; a machine that no longer counts its ptys goes
  // quietly (false), as it always has.
  bool store_ptys(const SavedTarget& machine, std::optional<varlith::core::ptys::Ptys> ptys);
  bool take_health(const SavedTarget& machine, Result<MachineHealth> r);
  // The pty records of the machines not wanted go, quietly.
  void keep_ptys_of(const std::vector<SavedTarget>& wanted);

  // ---- this machine

  // Re-reads the documents index when its time changed.
  bool refresh_vault_index(const std::filesystem::path& path);
  // This machine's sessions list; the same list again changes nothing.
  bool take_local_sessions(std::vector<varlith::core::mux::SessionInfo> sessions);
  // A failed read of the sessions with no agent.json left: the agent went
  // away on its own, and this machine's status says so.
  bool take_local_sessions_failure();
  // What the sidebar counts of this machine's agent rows: each session's
  // agents by kind and each waiting window's question.
  bool take_local_tally(const std::vector<varlith::core::agents::AgentPane>& panes);
  // A machine's agent rows, kept when they differ in any field.
  bool take_agent_rows(const SavedTarget& machine, std::vector<varlith::core::agents::AgentPane> rows);
  bool take_signature_check(std::optional<std::string> failure);
  // The usage read's answer; `guard_target` when the local agent runs the
  // usage guard. The guard rows reach the usage guard state only with a
  // target and someone signed in.
  void take_usage(Result<varlith::core::usage::Usage> usage, std::optional<varlith::core::ApiTarget> guard_target,
                  bool signed_in);
  void take_memory(Result<varlith::core::metrics::Metrics> metrics);
  // Whether the last usage read brought a figure.
  bool usage_has_figures() const;

  // ---- sessions' windows and pictures

  // The sessions whose windows the sidebar shows unfolded: this machine's
  // once its agent answered, and with `include_others` those of the
  // account's online machines. The windows of sessions no longer known go.
  std::vector<SessionKey> unfolded_sessions(bool include_others);
  // A session's windows, kept (and told to the views) when they differ.
  bool take_session_windows(const SessionKey& key, const std::vector<varlith::core::mux::WindowInfo>& rows);
  // The owners of the windows' repositories whose pictures are asked for
  // now: each is marked asked, so it is asked for once.
  std::vector<std::string> avatars_to_ask(const std::vector<varlith::core::mux::WindowInfo>& windows);
  // An owner's picture: a known kind that decodes is kept.
  bool take_avatar(const std::string& key, Result<std::string> r);

  // ---- the account's machines and their colours

  // Signed out: no machines and no error beside them.
  bool take_signed_out();
  void take_machines(MachinesAnswer a);
  // Slots stored for the known machines that have none yet.
  void sync_colors();

  // ---- graphs

  // What machines no longer shown told is dropped with them.
  bool forget_graphs_except(const std::vector<SavedTarget>& shown);
  // A machine's graph tallies as its last read gave them (a 404, or any
  // failure of this machine, is none; another machine that did not answer
  // keeps its own, and `ignored` says so); the graphs of sessions not in
  // `shown` go.
  struct GraphsTaken {
    bool ignored = false;
    bool changed = false;
  };
  GraphsTaken take_graph_summaries(const SavedTarget& machine,
                                   const Result<varlith::core::answers::GraphSessionList>& r,
                                   const std::set<std::string>& shown);
  // A shown session's graph, kept when it differs; a failed read keeps the
  // last one.
  bool take_session_graph(const SavedTarget& machine, const std::string& session,
                          Result<varlith::core::graph::Graph> r);
  // A subagent runs somewhere: its row's clock is drawn each second.
  bool subagent_running() const;

 private:
  model::Model& model_;
  MachineSide& side_;
  ui::App& app_;
};

}  // namespace varlith::machine
