// Tab titles in breadcrumb form, the machine dot beside them, and the
// tooltip texts of the window's controls.
#include <fmt/format.h>

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/text_input.hpp"

namespace varlith::workspace {

namespace {

// A remote name is cleaned before display; the name for this machine is used as the caller gives
// it.
std::string machine_name(const SavedTarget& m, const std::string& this_machine) {
  if (is_local(m)) return this_machine;
  return clean_label(std::get<RemoteTarget>(m).name);
}


}  // namespace

// Looks up the palette itself; a caller that already holds one uses the overload below.
TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app) {
  return tab_title(ws, tab, this_machine, app, palette(app));
}

// Titles a tab from its focused view, or for a side tab from the item itself or its registered
// kind. Only a session view sets the dot, so other tabs keep the default.
TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app,
                   const Palette& p) {
  TabTitle out;
  if (const auto* term = tab.term()) {
    // A terminal tab without views gets an empty title, and the next line relies on there being at
    // least one.
    if (term->views.empty()) return out;
    const TabView* v = &term->views[0];
    for (auto& x : term->views)
      if (x.id == term->focused) v = &x;
    std::size_t n = term->views.size();
    // Counts the views besides the titled one: three views give " +2", a single view nothing.
    std::string more = n > 1 ? fmt::format(" +{}", n - 1) : "";
    if (v->local_shell) {
      // A shell that has no title yet, or whose title cleans to nothing, reads ">_ shell".
      std::string shell = v->view ? clean_label(v->view->title()) : "";
      out.title = ">_ " + (shell.empty() ? std::string("shell") : shell) + more;
      return out;
    }
    out.dot = p.machine_colors[machine_color_slot(ws.model, ws.machine, v->machine, app)];
    // A session "api" on a machine "harbour" with two views in the tab reads "harbour › api +1".
    out.title = fmt::format("{} › {}{}", machine_name(v->machine, this_machine), clean_label(v->session), more);
    return out;
  }
  const SideItem* side = std::get_if<SideItem>(&tab.content);
  // The item's own title wins. An empty one falls through to the kind's title.
  if (side && side->item)
    if (std::string own = side->item->title(); !own.empty()) {
      out.title = clean_label(own);
      return out;
    }
  // Else as the view that registered the kind titles it; a kind no view
  // registered is named as it is.
  const api::ItemKey& key = tab.id.key;
  const api::ItemKind* kind = api::find_item_kind(app, key.kind);
  if (!kind || !kind->title) {
    out.title = key.kind;
    return out;
  }
  // A key without a machine passes an empty name, and a tab that holds no side item passes no
  // window, so a kind's title function must accept both.
  out.title = kind->title(key, key.machine ? machine_name(*key.machine, this_machine) : std::string(),
                          side ? side->window : std::nullopt);
  return out;
}

// ---- tooltip texts

std::string offline_tip(std::string_view host) {
  return fmt::format(
      "No connection to {}. This machine's sessions keep working; other machines, sharing, and sign-in wait for it.",
      host);
}

// The switch has no default, so a compiler can warn when a new tip has no text; the empty return
// covers a value outside the enum.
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
      {"close-shell", "Close this shell"},
      {"close-view", "Close this view (the session keeps running)"},
  };
  for (auto& [k, v] : table)
    if (k == control) return v;
  // No entry means the control has no fixed text, which is different from an empty tip.
  return std::nullopt;
}

}  // namespace varlith::workspace
