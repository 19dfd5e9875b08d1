#pragma once
// Keystrokes, key-context predicates and the keymap. A binding applies when
// its predicate matches the focused element's chain of contexts; the match
// found deepest in the chain wins, and at equal depth the later batch.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/core/action.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace ui {

struct Keystroke {
  uint8_t mods = 0;
  std::string key;  // as KeyEvent names it: "a", "]", "enter", "f11"
  bool operator==(const Keystroke&) const = default;
  // "ctrl-shift-alt-left"; "secondary" is the platform's command modifier.
  static kelm::Result<Keystroke> parse(std::string_view text);
  std::string text() const;
};

// The keystroke a key event is, with X11's shifted keysyms taken back to
// their keys (Shift+] arrives as braceright, Shift+Tab as ISO_Left_Tab).
Keystroke keystroke_of(const KeyEvent& e);

// "Vault", "Vault > Input": the innermost context, and those directly around
// it, outermost first.
struct ContextPredicate {
  std::vector<std::string> chain;
  static kelm::Result<ContextPredicate> parse(std::string_view text);
  // Whether it matches the contexts stack (outermost first) at its end.
  bool matches(std::span<const std::string> stack) const;
};

struct KeyBinding {
  Keystroke keystroke;
  ActionBox action;
  std::optional<ContextPredicate> context;
  size_t batch = 0;
};

struct KeyBindingSpec {
  std::string_view keystroke;
  ActionBox action;
  std::string_view context;  // empty: none
};

class Keymap {
 public:
  // Adds a batch; a bad keystroke or context fails it whole.
  kelm::Result<void> add(std::vector<KeyBindingSpec> batch);
  // The binding for stroke, given the focused element's contexts: one entry
  // per element from the root to the focused one, each that element's
  // contexts stack (outermost first). Nothing when no binding matches.
  // Writes the depth at which it matched.
  const KeyBinding* match(const Keystroke& stroke, std::span<const std::vector<std::string>> stacks,
                          size_t* depth = nullptr) const;
  // Every binding for stroke that matches, best first, in match's order:
  // deeper before shallower, a later binding before an earlier one. The
  // window tries them in turn until one's action is taken.
  std::vector<const KeyBinding*> matches(const Keystroke& stroke,
                                         std::span<const std::vector<std::string>> stacks) const;
  std::span<const KeyBinding> bindings() const { return bindings_; }

 private:
  std::vector<KeyBinding> bindings_;
  size_t batches_ = 0;
};

}  // namespace ui
