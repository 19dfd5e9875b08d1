// Tab titles in breadcrumb form, the machine dot beside them, the names of
// new sessions, and the tooltip texts of the window's controls.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/colors.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/text_input.hpp"

namespace varlith::workspace {

namespace {

std::string machine_name(const SavedTarget& m, const std::string& this_machine) {
  if (is_local(m)) return this_machine;
  return clean_label(std::get<RemoteTarget>(m).name);
}

std::string last_component(const std::filesystem::path& p) {
  auto name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? p.string() : name;
}

// A side tab's title by its kind when its item gives none.
std::string side_tab_title(const api::ItemKey& k, std::optional<std::int64_t> window, const std::string& this_machine) {
  const std::string machine = k.machine ? machine_name(*k.machine, this_machine) : std::string();
  const std::string scope = k.scope.value_or("");
  if (k.kind == "docs") return "Documents · " + machine;
  if (k.kind == "metrics") return "Metrics · " + machine;
  if (k.kind == "ghosts") return "Ghost shells · " + machine;
  if (k.kind == "graph") {
    std::string s = "Agents · " + machine;
    if (scope.empty()) return s;
    s += " › " + clean_label(scope);
    if (window) s += fmt::format(" › {}", *window);
    return s;
  }
  if (k.kind == "diff" || k.kind == "changes") return fmt::format("Changes · {} › {}", machine, clean_label(scope));
  if (k.kind == "shortcuts") return "Shortcuts";
  if (k.kind == "whats_new") return "What's New";
  if (k.kind == "vault") return "Vault · " + clean_label(last_component(k.root.value_or("")));
  if (k.kind == "doc") {
    std::string s = "Doc · " + machine;
    std::string_view rest = scope;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      auto seg = rest.substr(0, slash);
      if (!seg.empty()) s += " › " + clean_label(seg);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return s;
  }
  return "Settings";
}

}  // namespace

TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app) {
  return tab_title(ws, tab, this_machine, app, palette(app));
}

TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app,
                   const Palette& p) {
  TabTitle out;
  if (const auto* term = tab.term()) {
    if (term->views.empty()) return out;
    const TabView* v = &term->views[0];
    for (auto& x : term->views)
      if (x.id == term->focused) v = &x;
    std::size_t n = term->views.size();
    std::string more = n > 1 ? fmt::format(" +{}", n - 1) : "";
    if (v->local_shell) {
      std::string shell = v->view ? clean_label(v->view->title()) : "";
      out.title = ">_ " + (shell.empty() ? std::string("shell") : shell) + more;
      return out;
    }
    out.dot = machine_color(ws, v->machine, p, app);
    out.title = fmt::format("{} › {}{}", machine_name(v->machine, this_machine), clean_label(v->session), more);
    return out;
  }
  const SideItem* side = std::get_if<SideItem>(&tab.content);
  if (side && side->item)
    if (std::string own = side->item->title(); !own.empty()) {
      out.title = clean_label(own);
      return out;
    }
  out.title = side_tab_title(tab.id.key, side ? side->window : std::nullopt, this_machine);
  return out;
}

std::string next_desk_name(const std::vector<std::string>& taken) {
  for (std::uint64_t i = 1;; i++) {
    std::string name = i == 1 ? "desk" : fmt::format("desk{}", i);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
}

// ---- tooltip texts

std::string all_tip(std::string_view what) { return fmt::format("All {}", what); }

std::string offline_tip(std::string_view host) {
  return fmt::format(
      "No connection to {}. This machine's sessions keep working; other machines, sharing, and sign-in wait for it.",
      host);
}

std::string fold_tip(bool folded) { return folded ? "Show its windows" : "Hide its windows"; }

std::string subagent_tip(std::string_view type, std::string_view description) {
  return fmt::format("{}: {}\nIn the agent's own process: opens its window", type.empty() ? "subagent" : type,
                     description);
}


std::string header_tip(HeaderTip which, bool mac) {
  switch (which) {
    case HeaderTip::compose:
      return fmt::format("Write a message and send it to this terminal in one go ({})", mac ? "⇧⌘E" : "Ctrl+Shift+K");
    case HeaderTip::chat_switch:
      return fmt::format("The agent as a terminal, or as chat ({})", mac ? "⇧⌘J" : "Ctrl+Alt+Shift+J");
    case HeaderTip::unzoom:
      return fmt::format("One pane is zoomed to fill the window. Show all panes ({})", mac ? "⇧⌘↩" : "Ctrl+Shift+Z");
    case HeaderTip::graph:
      return fmt::format("This window's agents and who they handed work to ({})", mac ? "⇧⌘G" : "Ctrl+Alt+Shift+G");
  }
  return {};
}

std::optional<std::string_view> fixed_tip(std::string_view control) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"toggle-sidebar", kSidebarTip},
      {"status-metrics", "Memory and swap now; swap over the last ten minutes. Click for Metrics"},
      {"qr", "This machine's QR, to open it on a phone"},
      {"qr-machine", "QR, to open it on a phone"},
      {"new-shell",
       "A plain shell in a new tab: ends with its tab, not seen from other devices (Ctrl+Alt+Shift+N)"},
      {"rename", "Rename"},
      {"winrename", "Rename window"},
      {"release", "Make it no one's worker"},
      {"close-shell", "Close this shell"},
      {"close-view", "Close this view (the session keeps running)"},
      {"graph-trail", "Back to this agent's conversation"},
      {"graph-changes", "What it changed in its worktree, to compare and merge"},
      {"graph-release", "Let it go: no one's worker; its pane keeps running"},
  };
  for (auto& [k, v] : table)
    if (k == control) return v;
  return std::nullopt;
}

std::string split_tip_label(std::string_view name, std::optional<std::uint8_t> zone) {
  static constexpr std::string_view sides[] = {"on the left", "on the right", "above", "below"};
  if (zone && *zone < 4) return fmt::format("Open {} {}", name, sides[*zone]);
  return fmt::format("{}: drop it on a terminal to open it beside", name);
}

}  // namespace varlith::workspace
