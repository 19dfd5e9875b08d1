#include "desktop/app/on_terminal/surface.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "desktop/app/shell/themes.hpp"

namespace varlith::on_terminal {

namespace {

namespace st = varlith::core::state;

Rgb3 rgb(st::Rgb c) { return rgb_of(c.r, c.g, c.b); }
ui::Color col(Rgb3 c, float alpha = 1) { return color_of(rgb_to_hsl(c, alpha)); }

// The first mix from `start` toward the target that reads at `min_ratio`
// on the background, the target itself when none does.
Rgb3 contrast_mix(Rgb3 background, Rgb3 target, float start, float min_ratio) {
  float t = start;
  while (t < 1) {
    Rgb3 m = mix(background, target, t);
    if (contrast_wcag(m, background) >= min_ratio) return m;
    t = std::min(t + 0.01f, 1.0f);
  }
  return target;
}

// The derived theme of one surface, put in place for each phase of its
// elements by assignments over themes that already hold its strings: a
// phase copying a whole theme in and out paid for the strings' heap each
// time. `saved` holds what the application had while the theme is lent.
struct SurfaceTheme {
  explicit SurfaceTheme(kit::Theme t) : theme(std::move(t)), saved(theme) {}
  kit::Theme theme;
  kit::Theme saved;
  bool lent = false;
};

// Puts a surface's theme in place for its lifetime. A phase that runs inside
// another phase of the same surface finds `saved` taken and swaps with a
// copy of its own instead.
class LendTheme {
 public:
  LendTheme(ui::App& app, SurfaceTheme& t) : app_(app), t_(t) {
    if (t_.lent) {
      copy_.emplace(app, t_.theme);
      return;
    }
    kit::Theme& current = kit::theme(app_);
    t_.saved = current;
    current = t_.theme;
    t_.lent = true;
  }
  ~LendTheme() {
    if (copy_) return;
    kit::theme(app_) = t_.saved;
    t_.lent = false;
  }
  LendTheme(const LendTheme&) = delete;
  LendTheme& operator=(const LendTheme&) = delete;

 private:
  ui::App& app_;
  SurfaceTheme& t_;
  std::optional<ThemeSwap> copy_;
};

// A custom element of the wrapped view, run under the derived theme.
class Themed final : public ui::CustomElement {
 public:
  Themed(std::shared_ptr<ui::CustomElement> inner, std::shared_ptr<SurfaceTheme> theme, ui::App& app)
      : inner_(std::move(inner)), theme_(std::move(theme)), app_(app) {}
  ui::Size request_layout(const ui::LayoutInput& in, ui::TextSystem& text) override {
    LendTheme lend(app_, *theme_);
    return inner_->request_layout(in, text);
  }
  void prepaint(const ui::Rect& bounds, ui::AppWindow& window) override {
    LendTheme lend(app_, *theme_);
    inner_->prepaint(bounds, window);
  }
  void paint(const ui::Rect& bounds, ui::PaintContext& cx) override {
    LendTheme lend(app_, *theme_);
    inner_->paint(bounds, cx);
  }

 private:
  std::shared_ptr<ui::CustomElement> inner_;
  std::shared_ptr<SurfaceTheme> theme_;
  ui::App& app_;
};

void theme_phases(ui::Element& e, const std::shared_ptr<SurfaceTheme>& theme, ui::App& app) {
  if (e.has_extras()) {
    ui::ElementExtras& x = e.edit_extras();
    if (x.custom) x.custom = std::make_shared<Themed>(std::move(x.custom), theme, app);
    if (x.canvas_prepaint)
      x.canvas_prepaint = [fn = std::move(x.canvas_prepaint), theme, &app](const ui::Rect& b, ui::AppWindow& w) {
        LendTheme lend(app, *theme);
        fn(b, w);
      };
    if (x.canvas_paint)
      x.canvas_paint = [fn = std::move(x.canvas_paint), theme, &app](const ui::Rect& b, ui::PaintContext& cx) {
        LendTheme lend(app, *theme);
        fn(b, cx);
      };
  }
  for (auto& c : e.children) theme_phases(c, theme, app);
}

}  // namespace

kit::Theme derived_theme(const kit::Theme& base, const st::TerminalTheme& term) {
  kit::Theme t = base;
  Rgb3 b = rgb(term.background), f = rgb(term.foreground);
  ui::Color bg = col(b), fg = col(f);
  ui::Color t05 = col(mix(b, f, 0.05f)), t08 = col(mix(b, f, 0.08f)), t14 = col(mix(b, f, 0.14f));
  t.background = t.list = t.popover = t.tab_bar = t.table = t.title_bar = bg;
  t.foreground = t.accent_foreground = t.popover_foreground = t.secondary_foreground = fg;
  t.panel = t.secondary = t05;  // the muted background
  t.list_hover = t.secondary_hover = t.sidebar_accent = t08;
  t.border = t.input_border = t.secondary_active = t14;
  t.muted_foreground = col(contrast_mix(b, f, 0.62f, 4.5f));
  t.primary_foreground = bg;
  Rgb3 selection = rgb(term.selection);
  t.selection = col(selection, 0.6f);
  t.list_active = col(selection);
  t.caret = col(rgb(term.cursor));
  ui::Color blue = col(rgb(term.ansi[4]));
  t.primary = t.link = blue;
  Hsla pb = rgb_to_hsl(rgb(term.ansi[4]));
  t.primary_hover = color_of({pb.h, pb.s, pb.l, 0.9f});
  t.primary_active = color_of({pb.h, pb.s, pb.l, 0.8f});
  t.ring = col(rgb(term.ansi[12]));
  t.danger = col(rgb(term.ansi[1]));
  t.success = col(rgb(term.ansi[2]));
  t.warning = col(rgb(term.ansi[3]));
  return t;
}

float surface_rem(float font_size) { return font_size * 1.0769231f / 0.875f; }

ThemeSwap::ThemeSwap(ui::App& app, const kit::Theme& theme) : app_(app), saved_(kit::theme(app)) {
  kit::theme(app_) = theme;
}
ThemeSwap::~ThemeSwap() { kit::theme(app_) = std::move(saved_); }

ui::Element terminal_surface(const std::function<ui::Element()>& render, ui::App& app) {
  auto theme = std::make_shared<SurfaceTheme>(derived_theme(kit::theme(app), current_theme()));
  float rem = surface_rem(std::clamp(settings(app).fontSize, 8.0f, 28.0f));
  ui::Element child;
  {
    LendTheme lend(app, *theme);
    child = render();
  }
  theme_phases(child, theme, app);
  return ui::div().flex_col().grow().basis(ui::px(0)).min_h(ui::px(0)).min_w(ui::px(0)).rem_size(rem).child(
      std::move(child));
}

}  // namespace varlith::on_terminal
