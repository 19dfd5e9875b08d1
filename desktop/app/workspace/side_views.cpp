// The tabs that are not terminals whose pages have landed: settings,
// shortcuts, and a document (a Markdown file a terminal's link opened, or one
// a saved tab names). Every other kind makes no view yet, so its tab is not
// opened.
#include <fmt/format.h>

#include "desktop/app/shell/links.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/settings/shortcuts.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/core/files.hpp"
#include "desktop/kit/markdown.hpp"

namespace varlith::workspace {

namespace {

std::optional<SideView> settings_tab(ui::AppWindow& w, ui::App& app, std::optional<std::int64_t> window) {
  auto page = new_settings_view(w, app);
  SideView v{page.read(app).focus_handle, window};
  v.render = [page](ui::AppWindow& in) { return render_settings_view(page, in); };
  return v;
}

std::optional<SideView> shortcuts_tab(ui::App& app, std::optional<std::int64_t> window) {
  auto page = std::make_shared<ShortcutsView>();
  SideView v{app.focus_handle(), window};
  v.render = [page](ui::AppWindow& in) { return render_shortcuts_page(*page, in); };
  return v;
}

// The text of the file a link just opened, or the file read again (a saved
// tab after a restart) with the checks a link's open makes.
std::optional<std::string> document_text(Workspace& ws, const std::string& path) {
  if (ws.opened_file && ws.opened_file->first == path) return ws.opened_file->second;
  auto checked = links::check_document_file(path);
  if (auto* why = std::get_if<std::string>(&checked)) {
    log_warn(kTarget, fmt::format("document {} not opened: {}", path, *why));
    return std::nullopt;
  }
  auto text = varlith::core::read_file(path);
  if (!text) log_warn(kTarget, fmt::format("document {} not opened: it could not be read", path));
  return text;
}

std::optional<SideView> document_tab(Workspace& ws, ui::App& app, const kind::Doc& d,
                                     std::optional<std::int64_t> window) {
  if (d.scope.empty() || !is_local(d.machine)) return std::nullopt;
  auto text = document_text(ws, d.scope);
  if (!text) return std::nullopt;
  ws.opened_file = std::pair{d.scope, *text};
  SideView v{app.focus_handle(), window};
  v.render = [id = "document-" + d.scope, text = std::move(*text)](ui::AppWindow& in) {
    return ui::div()
        .id("document-view")
        .w(ui::pct(100))
        .h(ui::pct(100))
        .flex_col()
        .overflow_scroll()
        .with([](ui::Style& s) { s.padding = {ui::rems(1.5f), ui::rems(2), ui::rems(1.5f), ui::rems(2)}; })
        .child(kit::markdown(id, text).selectable().render(in));
  };
  return v;
}

}  // namespace

void install_side_views(ui::App& app) {
  hooks(app).open_side_view = [](Workspace& ws, Cx& cx, const TabKind& kind,
                                 std::optional<std::int64_t> window) -> std::optional<SideView> {
    if (!ws.window) return std::nullopt;
    if (std::holds_alternative<kind::Settings>(kind)) return settings_tab(*ws.window, cx.app(), window);
    if (std::holds_alternative<kind::Shortcuts>(kind)) return shortcuts_tab(cx.app(), window);
    if (auto* d = std::get_if<kind::Doc>(&kind)) return document_tab(ws, cx.app(), *d, window);
    return std::nullopt;
  };
}

}  // namespace varlith::workspace
