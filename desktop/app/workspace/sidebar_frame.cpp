/*
 * Gathers the workspace's records into one SidebarFrame and hands it to the sidebar's renderer, so
 * the sidebar draws without knowing the workspace. Each draw builds the frame afresh; what must
 * last between draws, the menus entity, is kept in the dock. Data flows out through the frame, and
 * clicks come back through the host runner, which opens an update on the workspace and lends the
 * listener a SidebarHost. The frame holds pointers and references into the workspace, so it must
 * not outlive the draw.
 */
#include "desktop/app/workspace/sidebar_frame.hpp"

#include "desktop/app/workspace/colors.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/sidebar_host.hpp"

namespace varlith::workspace {

// The dock keeps the entity behind a pointer without its type, and the cast back is unchecked.
// Nothing but an Entity<Menus> may be stored there.
ui::Entity<sidebar::Menus> sidebar_menus(Dock& dock, ui::App& app) {
  if (!dock.sidebar) dock.sidebar = std::make_shared<ui::Entity<sidebar::Menus>>(app.create<sidebar::Menus>());
  return *std::static_pointer_cast<ui::Entity<sidebar::Menus>>(dock.sidebar);
}

// Tests the dock first, so that merely asking does not create the menus.
bool sidebar_role_field_open(Dock& dock, ui::App& app) {
  return dock.sidebar && sidebar_menus(dock, app).read(app).role_field != nullptr;
}

// The host holds references to this update's workspace and context, so `fn` must use it at once
// and not keep it.
sidebar::HostRunner sidebar_host_runner(ui::WeakEntity<Workspace> weak) {
  return [weak](ui::App& app, const std::function<void(sidebar::Host&)>& fn) {
    weak.update(app, [&](Workspace& ws, Cx& cx) {
      SidebarHost host(ws, cx);
      fn(host);
    });
  };
}

namespace {

sidebar::LocalAgentView local_view(const Workspace& ws) {
  sidebar::LocalAgentView v;
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent)) {
    v.kind = sidebar::LocalAgentView::Kind::ready;
    v.version = r->record.version;
    v.mux = r->version.mux;
    v.url = r->record.url;
    v.hostname = r->version.hostname;
    v.chat_subagents = r->version.chatSubagents;
  } else {
    // Anything that is not LocalReady is read as a LocalMessage; std::get would throw on a further
    // alternative, so a new state needs its own branch here.
    const auto& m = std::get<LocalMessage>(ws.local_agent);
    v.kind = m.failed ? sidebar::LocalAgentView::Kind::failed : sidebar::LocalAgentView::Kind::waiting;
    v.message = m.text;
  }
  return v;
}

}  // namespace

ui::Element render_sidebar_column(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  ui::App& app = window.app();
  auto menus = sidebar_menus(ws.dock, app);
  AgentTree tree = agent_tree_of(ws, app);
  std::optional<std::pair<SavedTarget, std::string>> focused = focused_session(ws.group);
  // Points into the focused view's own list. It stays null when no view is focused or its list is
  // empty, so the sidebar sees one case for both.
  const std::vector<varlith::core::mux::WindowInfo>* view_windows = nullptr;
  if (TabView* v = ws.group.focused_view(); v && !v->windows.empty()) view_windows = &v->windows;
  std::optional<sidebar::AdoptionNote> note;
  if (ws.dock.adoption_note) note = sidebar::AdoptionNote{ws.dock.adoption_note->text, ws.dock.adoption_note->ok};
  sidebar::SidebarPieces pieces;
  pieces.listen_edge = [weak](ui::Element& edge) { listen_sidebar_edge(edge, weak); };
  sidebar::SidebarFrame f{tree,
                          ws.model,
                          local_view(ws),
                          std::move(note),
                          ws.no_utf8,
                          ws.account.signed_in_as,
                          ws.dock.width,
                          std::move(focused),
                          view_windows,
                          sidebar_host_runner(weak),
                          menus.downgrade(),
                          menus.read(app),
                          std::move(pieces)};
  // Captures the workspace by reference, which holds only because the frame is used up within this
  // call.
  f.now = [&ws] { return ws.dock.now_ms(); };
  f.account.signed_in_as = ws.account.signed_in_as;
  if (ws.account.profile) f.account.profile = sidebar::AccountFooter::Profile{ws.account.profile->name, ws.account.profile->email};
  f.account.picture = ws.account.picture;
  if (ws.account.sign_in_card) {
    const auto& c = *ws.account.sign_in_card;
    // Prefers the complete address and falls back to the plain one when it is empty.
    f.account.sign_in = sidebar::AccountFooter::Code{
        c.user_code, c.verification_uri_complete.empty() ? c.verification_uri : c.verification_uri_complete};
  }
  f.account.sign_in_note = ws.account.sign_in_note;
  f.account.extra_window = ws.extra_window;
  f.notice = frame_of(ws).sidebar_notice;
  // A workspace that hosts no views yet (a test's bare one) serves the
  // sidebar through services of its own for the frame.
  std::shared_ptr<api::Services> services = ws.services;
  // The frame takes a bare pointer, so this local must own the services until render_sidebar
  // returns.
  if (!services) services = workspace_services(app, weak, ws);
  f.services = services.get();
  return sidebar::render_sidebar(f, window);
}

}  // namespace varlith::workspace
