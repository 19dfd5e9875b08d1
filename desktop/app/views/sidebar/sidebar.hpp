#pragma once
// The sidebar: this machine with its sessions, their windows and the
// workers that lead them, then the account's other machines. A pure
// function of what the workspace hands it for the frame and of the
// sidebar's own state (menus, hovers, the role field); every click goes
// through the host the workspace gives for one update.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/views/sidebar/account.hpp"
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/app/views/sidebar/role_field.hpp"
#include "desktop/app/views/sidebar/sidebar_geometry.hpp"
#include "desktop/app/views/sidebar/sidebar_model.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::sidebar {

namespace internal {
inline ui::Color paint(Hsla h) { return color_of(h); }
inline Hsla faded(Hsla h, float f) {
  h.a *= f;
  return h;
}
inline bool on_this_machine(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m); }
}  // namespace internal

// This machine's kelm as the sidebar shows it.
struct LocalAgentView {
  enum class Kind : std::uint8_t { waiting, ready, failed };
  Kind kind = Kind::waiting;
  std::string message;            // waiting or failed
  std::string version, mux, url, hostname;  // ready
  std::uint32_t chat_subagents = 0;
  bool operator==(const LocalAgentView&) const = default;
};

struct AdoptionNote {
  std::string text;
  bool ok = true;
  bool operator==(const AdoptionNote&) const = default;
};

// What a host draws in the machines' slots (the dock draws the resize edge).
struct SidebarPieces {
  // Slots of the machines' own rows: the view buttons under a header and
  // what stands above a machine's sessions; none draws nothing.
  std::function<std::optional<ui::Element>(const SavedTarget&)> machine_items, above_sessions;
  // The row of the machine's kelm update in its header; none draws nothing.
  std::function<std::optional<ui::Element>(const SavedTarget&)> update_row;
};

struct SidebarFrame {
  const AgentTree& tree;
  const workspace::model::Model& model;
  LocalAgentView local;
  std::optional<AdoptionNote> note;
  bool no_utf8 = false;
  std::optional<std::string> signed_in_as;
  float width = 440;
  std::optional<std::pair<SavedTarget, std::string>> focused;
  const std::vector<WindowInfo>* focused_view_windows = nullptr;
  HostRunner run_host;
  ui::WeakEntity<Menus> weak;
  const Menus& menus;
  SidebarPieces pieces;
  // The wall clock the subagent times read (Unix ms), and what the agent
  // trees of the frame gather once from every machine's rows.
  std::function<std::int64_t()> now = {};
  mutable std::shared_ptr<AgentTreeFrame::Gathered> tree_rows = {};
  // The footer's account, sign-in and skills; the last failure to show.
  AccountFooter account = {};
  std::optional<std::string> notice = {};
  // The rows by pane and the windows' leads, read once for the frame.
  mutable std::shared_ptr<RowsIndex> rows_index = {};
  // What the window offers every view (the machines' colours); none draws
  // every machine's logo in the muted colour.
  const workspace::api::Services* services = nullptr;
};

ui::Element render_sidebar(const SidebarFrame& f, ui::AppWindow& window);
// How many times this thread listed the sidebar's rows anew, for tests to
// see that a frame with nothing new lists none.
std::size_t sidebar_listings_on_this_thread();

// ---- Pieces of the rows

// Whether the machine takes roles for its workers: its kelm reports the
// chat subagents feature (this machine's as its ready agent answered).
bool machine_takes_roles(const SidebarFrame& f, const SavedTarget& machine);
// The key a worker's coordinator is known under on this machine's side:
// the coordinator's machine and pane, or, across machine kinds, this
// machine's slug and "{slug}/{pane}". None without one, or without the slug.
struct CoordinatorKey {
  SavedTarget machine;
  std::string pane;
  bool operator==(const CoordinatorKey&) const = default;
};
std::optional<CoordinatorKey> coordinator_key(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row);
// Whether roles may be set for the worker that leads a window.
bool worker_role_editable(const SidebarFrame& f, const SavedTarget& machine, const AgentPane& worker);

// Appends "·" before the text unless it is the first chip.
void append_dot_chip(bool& first, Hsla separator, std::vector<ui::Element>& line, std::string text, Hsla color);
ui::Element render_docs_button(std::string id, std::string folder, std::string tooltip, const Palette& p,
                               const HostRunner& run_host);

// The session row's width budget: whether the name keeps 48 px with the
// documents and close buttons in the row.
struct SessionBadges {
  bool question = false;
  std::uint32_t agents = 0, attached = 0;
  std::vector<AgentKindCount> tally;
  bool docs = false;
};
bool session_label_fits(float width, float rem, const SessionBadges& b);

// "Local", or the other machine's slug and name in one stable form.
std::string machine_id_part(const SavedTarget& machine);

// What a row builds from: the frame it comes into view in, that frame's
// colours and window, and the agent trees' frame over it, made when a row
// first asks for it.
struct RowCx {
  RowCx(const SidebarFrame& frame, const Palette& colours, ui::AppWindow& w) : f(frame), p(colours), window(w) {}
  const SidebarFrame& f;
  const Palette& p;
  ui::AppWindow& window;
  const AgentTreeFrame& agents() const {
    if (!agents_) agents_.emplace(agent_tree_frame(f));
    return *agents_;
  }

 private:
  mutable std::optional<AgentTreeFrame> agents_;
};

// One row of the sidebar's list: its key, the same while the row stands for
// the same thing, and what builds it once it comes into view. The rows are
// listed again only when what decides them changes, so a build reads what
// it shows from the frame it is given, never from the one it was listed in.
struct SidebarRow {
  std::string key;
  std::function<std::optional<ui::Element>(const RowCx&)> build;
};
// What a row stands in: a machine's rows sit in its indented block.
using RowWrap = std::function<ui::Element(ui::Element)>;

// The session's row, then a row for each window it lists with that
// window's role pill and agents, each wrapped.
void session_section_rows(const SidebarFrame& f, const SavedTarget& machine,
                          const varlith::core::mux::SessionInfo& session, const RowWrap& wrap,
                          std::vector<SidebarRow>& out, ui::AppWindow& window);
// A window nested in an agent tree passes its depth and whether it leads.
ui::Element render_window_rows(const SidebarFrame& f, const SavedTarget& machine, const std::string& session,
                               const WindowInfo& w, bool current, bool tree_mode, ui::AppWindow& window,
                               std::uint32_t depth = 0, bool nest = false);
std::optional<ui::Element> render_worker_role_pill(const SidebarFrame& f, const SavedTarget& machine,
                                                   const std::string& session, std::int64_t index,
                                                   const std::string& caption, const Palette& p,
                                                   ui::AppWindow& window);

}  // namespace varlith::sidebar
