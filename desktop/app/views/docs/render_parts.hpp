#pragma once
// What the documents view's drawing files share: its colours, styles,
// buttons and the frame each part is drawn in, and the parts one file draws
// for another. Only this folder's drawing files include it.

#include <string>
#include <vector>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/docs/handlers.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::docs::internal {

using ui::pct;
using ui::px;
using ui::rems;

// The root text size rems resolve against; the view sets none of its own.
inline constexpr float kRem = 16;
// Markdown longer than this is drawn as pieces of it, a row each.
inline constexpr std::size_t kMarkdownPieceBytes = 16u << 10;

struct Colors {
  ui::Color background, panel, border, hover, selection, text, muted, accent;
  ui::Color heading, state, conflict, not_saved;
};

inline Colors colors(ui::App& app) {
  Palette p = palette(app);
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  return {role("background"),   role("panel background"), role("border"),     role("hover background"),
          role("selection background"), role("text"), role("muted_text"), role("accent"),
          role("heading text"), role("muted_text"),       role("warning"),    role("danger")};
}

inline ui::StyleRefinement padding(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left) {
  return [=](ui::Style& s) { s.padding = {top, right, bottom, left}; };
}
inline ui::StyleRefinement lines(ui::Color c, bool top, bool right, bool bottom, bool left) {
  return [=](ui::Style& s) {
    s.border = {top ? 1.f : 0.f, right ? 1.f : 0.f, bottom ? 1.f : 0.f, left ? 1.f : 0.f};
    s.border_color = c;
  };
}
inline ui::StyleRefinement bg(ui::Color c) {
  return [=](ui::Style& s) { s.background = c; };
}

// A click on the view while it lives; the handler sees whether it was the
// mouse with Control held.

template <class F>
kit::ClickHandler on_button(const DocsViewEntity& view, F f) {
  return [w = view.downgrade(), f](const kit::Click& k, ui::EventContext& ecx) {
    bool ctrl = k.mouse && (k.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](DocsView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}

inline ui::Element button(ui::App& app, std::string id, std::string label, kit::ClickHandler fn, std::string tooltip = {}) {
  kit::Button b(std::move(id));
  b.label(std::move(label)).size(kit::ButtonSize::sm).variant(kit::Variant::ghost).on_click(std::move(fn));
  if (!tooltip.empty()) b.tooltip(tip_builder(std::move(tooltip)));
  return b.render(app);
}

inline std::string doc_tooltip(const core::docs::DocMeta& d) {
  std::vector<std::string> parts{shown_text(d.path.empty() ? d.title : d.path)};
  if (!d.session.empty()) parts.push_back(shown_text(d.session));
  if (!d.agent.empty()) parts.push_back(shown_text(d.agent));
  parts.push_back(time_ago(std::max(d.createdAt, d.updatedAt)));
  std::string out;
  for (auto& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

struct Frame {
  const DocsViewEntity& view;
  DocsView& v;
  ui::AppWindow& window;
  ui::App& app;
  Colors c;
  bool folders;
  const std::vector<std::string>& open_folders;
  Cx& cx;
};

// The list column: its toolbar, filter, list and folder bar.
ui::Element left_column(Frame& f);
// The panes in their split tree, and a tag's chip as a pane and the side
// panel show it.
ui::Element tree_of(Frame& f, const DocPaneTree& node);
ui::Element tag_chip(Frame& f, std::string id, const std::string& tag);
// The side panel of wide windows: the focused document's outline, links and tags.
ui::Element side_panel(Frame& f);

}  // namespace varlith::docs::internal
