#include "desktop/app/views/sidebar/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"

namespace varlith::sidebar {

namespace {
bool is_local(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m); }
}  // namespace

void open_docs_folder(Host& host, const std::string& folder) {
  workspace::api::ItemArgs args = workspace::api::machine_args(LocalTarget{});
  args.scope = folder;
  host.services().open("doc", std::move(args));
}

void window_row_clicked(Host& host, const WindowRow& row, const kit::Click& click) {
  if (click.mouse && click.count >= 2) return host.rename_window(row.machine, row.session, row.index, row.name);
  if (click.mouse && (click.mods & ui::mod_shift) && host.terminal_tab_active())
    return host.open_beside(row.machine, row.session, row.index);
  host.services().go_to_window(row.machine, row.session, row.index);
}

void window_rename_clicked(Host& host, const WindowRow& row) {
  host.rename_window(row.machine, row.session, row.index, row.name);
}

void window_release_clicked(Host& host, Menus& menus, MenusCx& cx, const SavedTarget& machine,
                            const std::string& pane) {
  menus.window_menu.reset();
  cx.notify();
  AgentTree tree = host.agent_tree();
  auto rows = tree.rows.agent_rows.find(machine);
  if (rows == tree.rows.agent_rows.end()) return;
  auto row = std::find_if(rows->second.begin(), rows->second.end(), [&](const AgentPane& r) { return r.id == pane; });
  if (row == rows->second.end()) return;
  AgentPane worker = *row;
  std::string name = pane_display_name(tree, PaneRef{machine, worker.id});
  std::string parent = worker.orch ? worker.orch->parent : std::string();
  if (auto coordinator = worker_coordinator(tree, machine, worker)) {
    if (coordinator->machine == machine) parent = coordinator->pane;
    else if (!is_local(coordinator->machine))
      parent = std::get<RemoteTarget>(coordinator->machine).slug + "/" + coordinator->pane;
    else if (!tree.local_slug.empty()) parent = tree.local_slug + "/" + coordinator->pane;
    else parent = coordinator->pane;
  }
  host.let_worker_go(machine, worker, std::move(name), std::move(parent));
}

void session_row_clicked(Host& host, const SessionRow& row, const kit::Click& click) {
  bool single = click.mouse && click.count < 2;
  bool fold = row.current && row.folded.has_value() && (single || !click.mouse);
  if (click.mouse && (click.mods & ui::mod_shift)) return host.open_beside(row.machine, row.session, std::nullopt);
  if (fold) toggle_session_fold(host, row.machine, row.session);
  else host.focus_session(row.machine, row.session);
}

void toggle_session_fold(Host& host, const SavedTarget& machine, const std::string& session) {
  std::string key = is_local(machine) ? "local/" + session : std::get<RemoteTarget>(machine).slug + "/" + session;
  toggle_folded_session(host.app(), key);
  host.folds_changed();
}

std::string fold_tip(bool folded) { return folded ? "Show its windows" : "Hide its windows"; }

std::string split_tip_label(std::string_view name, std::optional<std::uint8_t> zone) {
  static constexpr std::string_view sides[] = {"on the left", "on the right", "above", "below"};
  if (zone && *zone < 4) return fmt::format("Open {} {}", name, sides[*zone]);
  return fmt::format("{}: drop it on a terminal to open it beside", name);
}

}  // namespace varlith::sidebar
