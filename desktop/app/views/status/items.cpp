#include "desktop/app/views/status/items.hpp"

#include <utility>

#include "desktop/kit/popups.hpp"
#include "desktop/app/views/status/status_bar.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::status {

namespace {

namespace api = workspace::api;

// What a piece draws from: the bar's model as the services tell it, with
// its clicks opening their tabs through them.
class Piece : public api::StatusItem {
 public:
  explicit Piece(api::StatusSide side) : side_(side) {}
  api::StatusSide side() const final { return side_; }

 protected:
  static std::optional<StatusBarModel> model_of(api::ItemContext& cx, const Palette& p, bool popup_open) {
    if (!cx.services) return std::nullopt;
    StatusBarModel m = status_bar_model(*cx.services, cx.window.app(), p, popup_open);
    m.open = [s = cx.services](ui::App&, OpenTab which, const SavedTarget& machine, bool) {
      switch (which) {
        case OpenTab::metrics: s->open("metrics", api::machine_args(machine)); break;
        case OpenTab::ghosts: s->open("ghosts", api::machine_args(machine)); break;
        case OpenTab::settings: s->open("settings", {}); break;
      }
    };
    return m;
  }

 private:
  api::StatusSide side_;
};

class UsageArea final : public Piece {
 public:
  UsageArea() : Piece(api::StatusSide::left) {}
  bool open() const { return popup_->open; }

  std::optional<ui::Element> render(api::ItemContext& cx) override {
    const Palette p = palette(cx.window.app());
    auto m = model_of(cx, p, false);
    if (!m) return std::nullopt;
    // The pop-up's closer runs before the press reaches the area, so the
    // area goes by whether the pop-up was open when it was drawn.
    m->press_usage = [st = popup_, was = popup_->open](ui::App&) { st->press = was; };
    m->click_usage = [st = popup_, window = &cx.window](ui::App&) {
      st->open = !std::exchange(st->press, false) && !st->open;
      window->refresh();
    };
    return render_usage_area(*m, p);
  }

  std::optional<ui::Element> popup(api::ItemContext& cx) override {
    if (!popup_->open) return std::nullopt;
    const Palette p = palette(cx.window.app());
    auto m = model_of(cx, p, true);
    if (!m) return std::nullopt;
    ui::AppWindow* window = &cx.window;
    m->open = [st = popup_, window, go = std::move(m->open)](ui::App& a, OpenTab which, const SavedTarget& machine,
                                                             bool close) {
      if (close && close_open(st->open)) window->refresh();
      go(a, which, machine, close);
    };
    m->outside_press = [st = popup_, window](ui::Element e) -> ui::Element {
      return std::move(e).on_mouse_down_out([st, window](const ui::MouseEvent&, ui::EventContext&) {
        if (close_open(st->open)) window->refresh();
      });
    };
    return render_status_popup(*m, p);
  }

 private:
  struct Popup {
    bool open = false;
    // Whether the pop-up was open when the area was pressed: the press
    // closed it on its way, and the click must not open it again.
    bool press = false;
  };
  // Shared with the handlers of the last frame, which may outlive a window
  // that closes.
  std::shared_ptr<Popup> popup_ = std::make_shared<Popup>();
};

// A piece of the right side, drawn from the model alone.
class Shown final : public Piece {
 public:
  using Draw = std::optional<ui::Element> (*)(const StatusBarModel&, const Palette&);
  explicit Shown(Draw draw) : Piece(api::StatusSide::right), draw_(draw) {}
  std::optional<ui::Element> render(api::ItemContext& cx) override {
    const Palette p = palette(cx.window.app());
    auto m = model_of(cx, p, false);
    if (!m) return std::nullopt;
    return draw_(*m, p);
  }

 private:
  Draw draw_;
};

std::optional<ui::Element> shown_ptys(const StatusBarModel& m, const Palette& p) {
  return render_ptys_badge(m, "status-ptys", m.shown, p);
}

}  // namespace

void register_status_items(ui::App& app) {
  api::register_status_item(app, [](ui::App&, const api::ItemArgs&) { return std::make_shared<UsageArea>(); });
  for (Shown::Draw draw : {&shown_ptys, &render_guard_item, &render_memory_item})
    api::register_status_item(app, [draw](ui::App&, const api::ItemArgs&) { return std::make_shared<Shown>(draw); });
}

bool usage_popup_open(const api::StatusItem& item) {
  auto* area = dynamic_cast<const UsageArea*>(&item);
  return area && area->open();
}

}  // namespace varlith::status
