/*
 * Routes actions, keys and input method text to the elements around the focus. The route is a
 * chain of node indices from the root down to the focused element, worked out afresh by each entry
 * point from the current nodes_. A key press goes to an open modal alone, or else through the
 * matching bindings, then the key listeners, and last as text to the nearest input handler.
 * Handlers run through guarded, with key and input method events inside a begin_update/end_update
 * pair that every return path must close.
 */
#include <algorithm>

#include "desktop/ui/core/utf16.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/core/window_guard.hpp"

namespace ui {

void AppWindow::focus(FocusHandle h) {
  // Focus styles are applied in flatten, so a new focus shows only once the tree is built again.
  focus_ = h;
  refresh();
}

// Empty when nothing has the focus, when no node carries the handle, or when the node found has no
// path.
std::string AppWindow::focused_path() const {
  if (!focus_) return {};
  for (auto& n : nodes_)
    if (n.element->focus && *n.element->focus == *focus_) return std::string(n.path);
  return {};
}

std::vector<int> AppWindow::focus_chain() const {
  // Without a focused element keys go to the root.
  int focused = nodes_.empty() ? -1 : 0;
  // A handle that no current node carries leaves the root as the target; if several carry it, the
  // last one counts.
  if (focus_)
    for (size_t i = 0; i < nodes_.size(); i++)
      if (nodes_[i].element->focus && *nodes_[i].element->focus == *focus_) focused = int(i);
  return focused >= 0 ? chain_of(focused) : std::vector<int>{};
}

std::vector<int> AppWindow::chain_of(int node) const {
  std::vector<int> chain;
  // The root's parent is -1, which ends the walk. If node 4 has parent 1 and node 1 has parent 0,
  // this collects 4, 1, 0 and the reverse gives {0, 1, 4}.
  for (int n = node; n >= 0; n = nodes_[size_t(n)].parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

EventContext AppWindow::context_for(int node) {
  const Element& e = *nodes_[size_t(node)].element;
  return EventContext{*this, app_, e.id_.empty() ? std::string(nodes_[size_t(node)].path) : e.id_};
}

// Runs nothing: a listener of either phase on the chain is enough, and global actions are asked
// last.
bool AppWindow::can_dispatch(const Action& a) const {
  for (int n : focus_chain()) {
    const Element& e = *nodes_[size_t(n)].element;
    if (!e.listeners) continue;
    for (auto& l : e.listeners->actions)
      if (l.type == a.type_id()) return true;
  }
  return app_.has_global_action(a.type_id());
}

// Capture listeners run from the root inwards, bubble listeners from the focus outwards, and
// global actions only if nothing stopped the walk. The result is true once a listener of either
// phase was called, even one that failed, and on_key then tries no further binding.
bool AppWindow::dispatch_action(const Action& a) {
  std::vector<int> chain = focus_chain();
  bool handled = false, stopped = false;
  auto run = [&](int node, Phase phase) {
    Element& e = *nodes_[size_t(node)].element;
    if (!e.listeners) return;
    for (auto& l : e.listeners->actions) {
      if (l.type != a.type_id() || l.phase != phase) continue;
      EventContext cx = context_for(node);
      bool ran = guarded(node, [&] { l.fn(a, cx); });
      handled = true;
      if (!ran) stopped = true;
      // A bubbling listener takes the action; capture ones pass it on.
      if (!cx.propagate || phase == Phase::bubble) stopped = true;
      if (stopped) return;
    }
  };
  for (int n : chain) {
    if (stopped) break;
    run(n, Phase::capture);
  }
  for (auto it = chain.rbegin(); it != chain.rend() && !stopped; ++it) run(*it, Phase::bubble);
  if (!stopped) guarded(-2, [&] { handled |= app_.dispatch_global_action(a); });
  return handled;
}

void AppWindow::on_key(const KeyEvent& e) {
  // Every element that listens hears a modifier change, wherever the focus is.
  const uint8_t bit = e.key == "shift"     ? mod_shift
                      : e.key == "control" ? mod_control
                      : e.key == "alt"     ? mod_alt
                      : e.key == "super"   ? mod_super
                                           : 0;
  if (bit && modals_.empty()) {
    // The key's own bit is forced to its new state, whatever e.mods says of it: releasing shift
    // with control held reports control alone.
    const uint8_t mods = e.down ? uint8_t(e.mods | bit) : uint8_t(e.mods & ~bit);
    app_.begin_update();
    for (size_t i = 0; i < nodes_.size(); i++) {
      const Element& el = *nodes_[i].element;
      if (!el.listeners || el.listeners->modifiers_changed.empty()) continue;
      EventContext cx = context_for(int(i));
      for (auto& l : el.listeners->modifiers_changed) guarded(int(i), [&] { l(mods, cx); });
    }
    app_.end_update();
  }
  if (!e.down) return;
  hide_tooltip(false);
  // A modal takes the press even if it has no key handler, so no binding, listener or input sees
  // it.
  if (!modals_.empty()) {
    app_.begin_update();
    // The handler may end the modal, and with it itself.
    if (auto keys = modals_.front().keys) guarded(-2, [&] { keys(e); });
    app_.end_update();
    return;
  }
  std::vector<int> chain = focus_chain();
  // One stack per element that names a context, each holding the names from the outside in.
  // Contexts "a", "" and "b" along the chain give {a} and {a, b}.
  std::vector<std::vector<std::string>> stacks;
  std::vector<std::string> stack;
  for (int n : chain) {
    const std::string& c = nodes_[size_t(n)].element->extras().context;
    if (c.empty()) continue;
    stack.push_back(c);
    stacks.push_back(stack);
  }
  Keystroke stroke = keystroke_of(e);
  app_.begin_update();
  // A binding whose action nobody takes (a view declining it) gives the
  // key to the next binding that matches.
  for (const KeyBinding* b : app_.keymap().matches(stroke, stacks)) {
    if (!b->action) continue;
    ActionBox action = b->action->boxed_clone();
    if (dispatch_action(*action)) {
      app_.end_update();
      return;
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Element& el = *nodes_[size_t(*it)].element;
    if (!el.listeners || el.listeners->key_down.empty()) continue;
    EventContext cx = context_for(*it);
    // All listeners of one element share cx and all run; propagation is looked at only before
    // moving outwards.
    for (auto& l : el.listeners->key_down) guarded(*it, [&] { l(e, cx); });
    if (!cx.propagate) {
      app_.end_update();
      return;
    }
  }
  // Shift is allowed, as it is part of typing; with control, alt or super held the text is not
  // inserted.
  if (!e.text.empty() && !(e.mods & (mod_control | mod_alt | mod_super)))
    with_input([&](InputHandler& h, EventContext& cx) { h.replace_text(std::nullopt, e.text, cx); });
  app_.end_update();
}

int AppWindow::input_node() const {
  std::vector<int> chain = focus_chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Element& el = *nodes_[size_t(*it)].element;
    if (el.listeners && el.listeners->input) return *it;
  }
  return -1;
}

template <class Fn>
void AppWindow::with_input(Fn&& fn) {
  int n = input_node();
  if (n < 0) return;
  // The handler is kept alive here: what it does may rebuild the tree.
  std::shared_ptr<InputHandler> h = nodes_[size_t(n)].element->listeners->input;
  EventContext cx = context_for(n);
  // The spot is moved only after the handler succeeded, and update_ime_spot looks the input up
  // again.
  if (guarded(n, [&] { fn(*h, cx); })) guarded(n, [&] { update_ime_spot(); });
}

// Without an input, a selection or bounds for it, the previous spot stays. on_frame calls this as
// well, because a new layout can move the text.
void AppWindow::update_ime_spot() {
  int n = input_node();
  if (n < 0) return;
  std::shared_ptr<InputHandler> h = nodes_[size_t(n)].element->listeners->input;
  EventContext cx = context_for(n);
  auto sel = h->selected_range(cx);
  if (!sel) return;
  if (auto r = h->bounds_for_range(sel->range, cx)) native_->set_ime_spot(*r);
}

void AppWindow::on_ime_preedit(const std::string& text, size_t caret) {
  app_.begin_update();
  with_input([&](InputHandler& h, EventContext& cx) {
    // The caret arrives in bytes but handlers count UTF-16 units: after one three-byte character,
    // 3 becomes 1. The empty range {c, c} places a caret, not a selection.
    size_t c = byte_to_utf16(text, caret);
    if (text.empty()) h.unmark(cx);
    else h.replace_and_mark(std::nullopt, text, Utf16Range{c, c}, cx);
  });
  app_.end_update();
}

void AppWindow::on_ime_commit(const std::string& text) {
  app_.begin_update();
  with_input([&](InputHandler& h, EventContext& cx) { h.replace_text(std::nullopt, text, cx); });
  app_.end_update();
}

}  // namespace ui
