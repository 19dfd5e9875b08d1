// The components on a page like the gallery's "controls", driven through
// the test kit: what each reports, the tooltip timing, the menu and the
// prompt's keys.
#include <gtest/gtest.h>

#include "desktop/kit/menu.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

using namespace ui;
using ui::test::json_quote;

struct Page {
  test::TestApp t;
  std::vector<std::string> events;
  bool sw = true;
  std::optional<size_t> seg = 1;
  int value = 3;
  MenuState menu_state;
  FocusHandle menu_focus = t.app.focus_handle();
  std::optional<Receiver<int>> answer;
  AppWindow* w = nullptr;

  void say(std::string s) { events.push_back(std::move(s)); }

  Element render(AppWindow& win) {
    App& app = win.app();
    const Theme& th = theme(app);
    auto clicked = [this](std::string id) {
      return [this, id](const Click&, EventContext&) { say("{\"click\":" + json_quote(id) + "}"); };
    };
    Rect anchor = win.bounds_of("menu-button").value_or(Rect{});
    return div().id("page").flex_col().gap(8).p(px(8)).size(pct(100), pct(100)).bg(th.background)
        .child(div().flex_row().gap(8)
                   .child(Button("b-primary").label("Save").variant(Variant::primary).on_click(clicked("b-primary"))
                              .tooltip([](AppWindow& w) { return tip(w.app(), "Save it (Ctrl+S)"); }).render(app))
                   .child(Button("b-ghost").label("Ghost").variant(Variant::ghost).on_click(clicked("b-ghost")).render(app))
                   .child(Button("b-off").label("Off").disabled().on_click(clicked("b-off")).render(app)))
        .child(switch_control(app, "sw", sw, [this](bool on, EventContext& cx) {
          sw = on;
          say(std::string("{\"switch\":\"sw\",\"on\":") + (on ? "true" : "false") + "}");
          cx.window.refresh();
        }))
        .child(segmented(app, "seg", {"System", "Dark", "Light"}, seg, [this](size_t i, EventContext& cx) {
          seg = i;
          say("{\"segment\":\"seg\",\"index\":" + std::to_string(i) + "}");
          cx.window.refresh();
        }))
        .child(stepper(app, "st", std::to_string(value), [this](int by, EventContext& cx) {
          value += by;
          say("{\"step\":\"st\",\"by\":" + std::to_string(by) + "}");
          cx.window.refresh();
        }))
        .child(div().flex_row().child(Button("menu-button").label("Menu").on_click([this](const Click&, EventContext& cx) {
                   menu_state.open = true;
                   menu_state.highlight = -1;
                   cx.window.focus(menu_focus);
                   say("{\"menu\":\"open\"}");
                 }).render(app))
                 .child(menu(app, menu_state,
                             {"menu",
                              {{"m-copy", "Copy"}, {"m-paste", "Paste", true}, {"", "", false, true}, {"m-about", "About"}},
                              anchor,
                              menu_focus,
                              [this](const std::string& id, EventContext& cx) {
                                menu_state.open = false;
                                say("{\"menu_pick\":" + json_quote(id) + "}");
                                cx.window.refresh();
                              },
                              [this](EventContext& cx) {
                                menu_state.open = false;
                                say("{\"menu\":\"closed\"}");
                                cx.window.refresh();
                              }})))
        .child(Button("outside").label("Outside").on_click(clicked("outside")).render(app))
        .child(Button("ask").label("Ask").on_click([this](const Click&, EventContext& cx) {
          answer = prompt(cx.window, t.exec, PromptLevel::warning, "Close this pane?", "Still running", {"Close", "Cancel"});
        }).render(app))
        .child(Button("ask-critical").label("End").on_click([this](const Click&, EventContext& cx) {
          answer = prompt(cx.window, t.exec, PromptLevel::critical, "End session \u201cmain\u201d?", "", {"End session", "Cancel"});
        }).render(app));
  }

  Page() { w = &t.open([this](AppWindow& win) { return render(win); }, {800, 600}); }

  // What the prompt answered: its index, "null" for none, "" while open.
  std::string answered() {
    if (!answer) return "";
    auto r = answer->try_take();
    if (!r) return "";
    answer.reset();
    return *r ? std::to_string(**r) : "null";
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

TEST(Controls, ClicksReportAndDisabledTakesNone) {
  Page p;
  using V = std::vector<std::string>;
  p.t.click("sw");
  p.t.click("seg-2");
  p.t.click("st-0");
  p.t.click("b-off");
  p.t.click("b-primary");
  EXPECT_EQ(p.take(), (V{R"({"switch":"sw","on":false})", R"({"segment":"seg","index":2})", R"({"step":"st","by":-1})",
                         R"({"click":"b-primary"})"}));
  EXPECT_EQ(p.value, 2);
  // Switch off: the track in the border colour; the selected option on the primary colour.
  EXPECT_TRUE(p.w->find("sw")->element->style.background == theme(p.t.app).border);
  EXPECT_TRUE(p.w->find("seg-2")->element->style.background == theme(p.t.app).primary);
  EXPECT_FLOAT_EQ(p.w->bounds_of("b-primary")->h, 28);
  EXPECT_FLOAT_EQ(p.w->bounds_of("sw")->w, 28);
  EXPECT_FLOAT_EQ(p.w->bounds_of("sw")->h, 16);
}

TEST(Controls, TooltipAfterHalfASecondAndGoneOutside) {
  Page p;
  p.t.hover("b-primary");
  p.t.exec.advance(Millis(499));
  EXPECT_FALSE(p.w->tooltip());
  p.t.exec.advance(Millis(1));
  ASSERT_TRUE(p.w->tooltip());
  ASSERT_EQ(p.w->tooltip()->children.size(), 1u);
  EXPECT_EQ(p.w->tooltip()->children[0].text, "Save it (Ctrl+S)");
  p.t.hover("outside");
  EXPECT_FALSE(p.w->tooltip());
}

TEST(Menus, OpenPickAndCloseByAnOutsidePressThatStillClicks) {
  Page p;
  using V = std::vector<std::string>;
  p.t.click("menu-button");
  EXPECT_EQ(p.take(), V{R"({"menu":"open"})"});
  ASSERT_TRUE(p.w->bounds_of("m-copy"));
  p.t.click("m-paste");
  EXPECT_EQ(p.take(), V{}) << "a disabled row picks nothing";
  p.t.click("outside");
  EXPECT_EQ(p.take(), (V{R"({"menu":"closed"})", R"({"click":"outside"})"}));
  p.t.click("menu-button");
  p.t.click("m-about");
  EXPECT_EQ(p.take(), (V{R"({"menu":"open"})", R"({"menu_pick":"m-about"})"}));
  EXPECT_FALSE(p.w->bounds_of("m-copy")) << "closed after the pick";
  // Keys: down skips the disabled row and the separator.
  p.t.click("menu-button");
  p.take();
  p.t.key("down");
  p.t.key("down");
  p.t.key("enter");
  EXPECT_EQ(p.take(), V{R"({"menu_pick":"m-about"})"});
}

TEST(Prompt, KeysChooseEscapeAnswersNothingCriticalNeedsAChoice) {
  Page p;
  p.t.click("ask");
  ASSERT_TRUE(p.w->bounds_of("prompt-button-1"));
  p.t.key("tab");
  p.t.key("enter");
  EXPECT_EQ(p.answered(), "1");
  p.t.click("ask");
  p.t.key("escape");
  EXPECT_EQ(p.answered(), "null");
  p.t.click("ask-critical");
  p.t.click("outside");
  p.t.key("enter");
  EXPECT_EQ(p.answered(), "") << "nothing focused at critical; the backdrop swallows the press";
  EXPECT_TRUE(p.take().empty());
  p.t.key("tab");
  p.t.key("enter");
  EXPECT_EQ(p.answered(), "0");
  // A press on a button answers; a second prompt waits for the first.
  p.t.click("ask");
  std::optional<Receiver<int>> first = std::move(p.answer);
  p.answer = prompt(*p.w, p.t.exec, PromptLevel::info, "Second", "", {"OK"});
  p.t.run_until_idle();
  p.t.click("prompt-button-1");
  ASSERT_TRUE(first->try_take());
  EXPECT_EQ(p.w->find("prompt")->element->children.size(), 2u) << "the second card, without detail";
  p.t.click("prompt-button-0");
  EXPECT_EQ(p.answered(), "0");
}

TEST(Prompt, ClosedWindowAnswersNothing) {
  Page p;
  p.t.click("ask");
  p.t.app.close_window(p.w);
  p.t.run_until_idle();
  EXPECT_EQ(p.answered(), "null");
}

}  // namespace
}  // namespace kit
