#include "desktop/kit/gallery_pages.hpp"

#include <cmath>

#include "desktop/ui/test/testkit.hpp"

namespace kit::gallery {

using namespace ui;
using ui::test::json_quote;

Controls::Controls(App& app, Executor& exec, Say say)
    : app_(app), exec_(exec), say_(std::move(say)), menu_focus_(app.focus_handle()) {}

void Controls::poll() {
  if (!answer_) return;
  auto r = answer_->try_take();
  if (!r) return;
  answer_.reset();
  say_(std::string("{\"prompt\":") + (*r ? std::to_string(**r) : "null") + "}");
}

Element Controls::render(AppWindow& win) {
  App& app = win.app();
  const Theme& th = theme(app);
  auto clicked = [this](std::string id) {
    return [this, id](const Click&, EventContext&) { say_("{\"click\":" + json_quote(id) + "}"); };
  };
  auto ask = [this](PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons) {
    return [=, this](const Click&, EventContext& cx) {
      answer_ = prompt(cx.window, exec_, level, message, detail, buttons);
    };
  };
  Element list = div().id("list").flex_col().w(px(300)).h(px(200)).overflow_scroll().border(1, th.border);
  for (int i = 0; i < 50; i++)
    list.child(div().id(element_id("row", i)).h(px(24)).flex_row().items(Align::center).p(px(4))
                   .hover([c = th.list_hover](Style& s) { s.background = c; })
                   .child(text("Row " + std::to_string(i))));
  Rect anchor = win.bounds_of("menu-button").value_or(Rect{});
  MenuOptions menu_options{"menu",
                           {{"m-copy", "Copy"}, {"m-paste", "Paste", true}, {"", "", false, true}, {"m-about", "About"}},
                           anchor,
                           menu_focus_,
                           [this](const std::string& id, EventContext& cx) {
                             menu_.open = false;
                             say_("{\"menu_pick\":" + json_quote(id) + "}");
                             cx.window.refresh();
                           },
                           [this](EventContext& cx) {
                             menu_.open = false;
                             say_("{\"menu\":\"closed\"}");
                             cx.window.refresh();
                           }};
  return div().id("page").flex_col().gap(12).p(px(16)).size(pct(100), pct(100)).bg(th.background)
      .text_color(th.foreground).font(th.font_family).text_size(px(th.font_size))
      .child(div().flex_row().gap(8)
                 .child(Button("b-primary").label("Save").variant(Variant::primary).on_click(clicked("b-primary"))
                            .tooltip([](AppWindow& w) { return tip(w.app(), "Save it (Ctrl+S)"); }).render(app))
                 .child(Button("b-ghost").label("Ghost").variant(Variant::ghost).on_click(clicked("b-ghost")).render(app))
                 .child(Button("b-off").label("Off").disabled().on_click(clicked("b-off")).render(app)))
      .child(div().flex_row().child(switch_control(app, "sw", sw_, [this](bool on, EventContext& cx) {
        sw_ = on;
        say_(std::string("{\"switch\":\"sw\",\"on\":") + (on ? "true" : "false") + "}");
        cx.window.refresh();
      })))
      .child(div().flex_row().child(segmented(app, "seg", {"System", "Dark", "Light"}, seg_, [this](size_t i, EventContext& cx) {
        seg_ = i;
        say_("{\"segment\":\"seg\",\"index\":" + std::to_string(i) + "}");
        cx.window.refresh();
      })))
      .child(div().flex_row().child(stepper(app, "st", std::to_string(value_), [this](int by, EventContext& cx) {
        value_ += by;
        say_("{\"step\":\"st\",\"by\":" + std::to_string(by) + "}");
        cx.window.refresh();
      })))
      .child(div().flex_row().gap(8)
                 .child(Button("menu-button").label("Menu").on_click([this](const Click&, EventContext& cx) {
                   menu_.open = true;
                   menu_.highlight = -1;
                   cx.window.focus(menu_focus_);
                   say_("{\"menu\":\"open\"}");
                 }).render(app))
                 .child(menu(app, menu_, menu_options))
                 .child(Button("outside").label("Outside").on_click(clicked("outside")).render(app))
                 .child(Button("ask").label("Ask").on_click(ask(PromptLevel::warning, "Close this pane?",
                                                                "Still running in this window: vim", {"Close", "Cancel"}))
                            .render(app))
                 .child(Button("ask-critical").label("End session").on_click(ask(PromptLevel::critical,
                                                                                  "End session \u201cmain\u201d?", "",
                                                                                  {"End session", "Cancel"}))
                            .render(app)))
      .child(std::move(list));
}

namespace {
constexpr Size chart_size{600, 150};

std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", double(v));
  return buf;
}
}  // namespace

Chart::Chart(App& app) : app_(app) {
  const Theme& t = theme(app);
  ChartSeries s{{}, t.primary, {t.primary.r, t.primary.g, t.primary.b, 0.3f}, true};
  for (int i = 0; i < 100; i++) {
    data_.labels.push_back(std::to_string(i) + "m");
    s.values.push_back(40 + 30 * std::sin(float(i) / 8) + float(i % 7));
  }
  data_.series.push_back(std::move(s));
  data_.tick_margin = 24;
}

Element Chart::render(AppWindow& w) {
  const Theme& th = theme(w.app());
  return div().id("page").flex_col().p(px(16)).size(pct(100), pct(100)).bg(th.background).font(th.font_family)
      .child(area_chart(app_, "chart", data_, chart_size));
}

std::optional<std::string> Chart::layout(AppWindow& w, const std::string& id) const {
  auto b = w.bounds_of(id);
  if (id != "chart" || !b) return std::nullopt;
  ChartGeometry g = chart_geometry(data_, chart_size);
  std::string out = "{\"plot\":[" + num(b->x + g.plot.x) + "," + num(b->y + g.plot.y) + "," + num(g.plot.w) + "," +
                    num(g.plot.h) + "],\"ticks\":[";
  for (size_t i = 0; i < g.ticks.size(); i++)
    out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(g.ticks[i].index) + ",\"x\":" + num(b->x + g.ticks[i].x) + "}";
  return out + "]}";
}

}  // namespace kit::gallery
