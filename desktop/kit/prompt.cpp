#include "desktop/kit/prompt.hpp"

#include "desktop/kit/controls.hpp"

namespace ui {

namespace {

struct PromptState {
  std::optional<Sender<int>> answer;
  AppWindow* window = nullptr;
  uint64_t modal = 0;
  int focused = 0;
  PromptLevel level = PromptLevel::warning;
  std::string message, detail;
  std::vector<std::string> buttons;

  void choose(int i) {
    if (answer) answer->send(i);
    answer.reset();
    window->remove_modal(modal);
  }
  // Nothing chosen: the receiver learns the sender went.
  void dismiss() {
    answer.reset();
    window->remove_modal(modal);
  }
};

Element card(App& app, const std::shared_ptr<PromptState>& s) {
  const kit::Theme& t = kit::theme(app);
  Element row = div().flex_row().justify(Justify::end).gap(8);
  for (size_t i = 0; i < s->buttons.size(); i++) {
    kit::Variant v = i == 0 ? (s->level == PromptLevel::critical ? kit::Variant::danger : kit::Variant::primary) : kit::Variant::plain;
    Element b = kit::Button(element_id("prompt-button", i)).label(s->buttons[i]).variant(v)
                    .on_click([w = std::weak_ptr<PromptState>(s), i](const kit::Click&, EventContext&) {
                      if (auto p = w.lock()) p->choose(int(i));
                    })
                    .render(app);
    if (int(i) == s->focused) b.border(2, t.ring);
    row.child(std::move(b));
  }
  Element c = div().id("prompt").flex_col().gap(8).max_w(px(440)).p(px(16)).rounded(8).bg(t.popover).border(1, t.border)
                  .text_size(px(t.font_size)).font(t.font_family).text_color(t.foreground)
                  .child(text(s->message).with([](Style& st) { st.text.weight = 600; }));
  if (!s->detail.empty()) c.child(text(s->detail).text_color(t.muted_foreground));
  return std::move(c).child(std::move(row));
}

}  // namespace

Receiver<int> prompt(AppWindow& window, Executor& exec, PromptLevel level, std::string message, std::string detail,
                     std::vector<std::string> buttons) {
  auto [tx, rx] = oneshot<int>(exec);
  auto s = std::make_shared<PromptState>();
  s->answer.emplace(std::move(tx));
  s->window = &window;
  s->level = level;
  s->focused = level == PromptLevel::critical || buttons.empty() ? -1 : 0;
  s->message = std::move(message);
  s->detail = std::move(detail);
  s->buttons = std::move(buttons);
  // The window's modal layer owns the state: a closed window drops it, and
  // with it the sender.
  s->modal = window.push_modal(
      [s](AppWindow& w) {
        return div().id("prompt-backdrop").size(pct(100), pct(100)).bg(Color::hex(0, 0.5f)).flex_col()
            .items(Align::center).justify(Justify::center)
            .on_mouse(PointerEvent::down, Phase::bubble, [](const MouseEvent&, EventContext& cx) { cx.stop_propagation(); })
            .child(card(w.app(), s));
      },
      [w = std::weak_ptr<PromptState>(s)](const KeyEvent& e) {
        auto p = w.lock();
        if (!p) return;
        int n = int(p->buttons.size());
        if (e.key == "tab" && n > 0) {
          bool back = e.mods & mod_shift;
          if (p->focused < 0) p->focused = back ? n - 1 : 0;
          else p->focused = (p->focused + (back ? n - 1 : 1)) % n;
          p->window->refresh();
        } else if ((e.key == "enter" || e.key == "space") && p->focused >= 0) {
          p->choose(p->focused);
        } else if (e.key == "escape") {
          p->dismiss();
        }
      });
  return std::move(rx);
}

}  // namespace ui
