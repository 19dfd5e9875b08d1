/*
 * Turns keystroke and context notation into values and picks which binding a pressed key reaches.
 * Keymap::add parses a batch through Keystroke::parse and ContextPredicate::parse, and stores it
 * only when every entry is good. At lookup, an event first goes through keystroke_of, so that it
 * compares equal to a parsed keystroke. Then match, or matches for the whole ranking, scans the
 * bindings in the order they were added and ranks them by match_depth.
 */
#include "desktop/ui/core/keymap.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ui {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool known_key(std::string_view k) {
  static const char* words[] = {"enter", "escape", "backspace", "tab", "space", "left", "right", "up", "down",
                                "home", "end", "pageup", "pagedown", "insert", "delete"};
  // Uppercase letters are refused because keystroke_of lowercases letters: a binding on "A" could
  // not be reached. A lone "f" returns here too, so the function-key branch below has at least one
  // character after the "f".
  if (k.size() == 1) return std::isprint(static_cast<unsigned char>(k[0])) && !std::isupper(static_cast<unsigned char>(k[0]));
  for (auto w : words)
    if (k == w) return true;
  if (k.size() >= 2 && k[0] == 'f') {
    for (char c : k.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int n = std::stoi(std::string(k.substr(1)));
    return n >= 1 && n <= 35;
  }
  return false;
}

// US layout: what Shift types on each key.
char unshifted(uint32_t cp) {
  // The two strings pair up by index, so they must stay the same length and order: "}" is at 14 in
  // the first, "]" at 14 in the second.
  static const char* shifted = "~!@#$%^&*()_+{}|:\"<>?";
  static const char* base = "`1234567890-=[]\\;',./";
  for (int i = 0; shifted[i]; i++)
    if (uint32_t(shifted[i]) == cp) return base[i];
  // 0 tells keystroke_of that the character is not a shifted one.
  return 0;
}

}  // namespace

kelm::Result<Keystroke> Keystroke::parse(std::string_view text) {
  Keystroke k;
  std::string_view rest = text;
  while (true) {
    // "ctrl--" splits at index 4 and leaves "-", where the dash at 0 ends the loop. "ctrl-" ends
    // it at once, and known_key then refuses the whole "ctrl-".
    size_t dash = rest.find('-');
    // A trailing "-" (as in "ctrl--") is the minus key itself.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) break;
    std::string_view mod = rest.substr(0, dash);
    if (mod == "ctrl" || mod == "control" || mod == "secondary") k.mods |= mod_control;
    else if (mod == "shift") k.mods |= mod_shift;
    else if (mod == "alt") k.mods |= mod_alt;
    else if (mod == "super") k.mods |= mod_super;
    else return kelm::fail("unknown modifier " + std::string(mod) + " in keystroke " + std::string(text));
    rest = rest.substr(dash + 1);
  }
  if (!known_key(rest)) return kelm::fail("unknown key " + std::string(rest) + " in keystroke " + std::string(text));
  k.key = std::string(rest);
  return k;
}

// Writes modifiers in one fixed order, so equal keystrokes give equal text however they were
// typed.
std::string Keystroke::text() const {
  std::string s;
  if (mods & mod_control) s += "ctrl-";
  if (mods & mod_alt) s += "alt-";
  if (mods & mod_shift) s += "shift-";
  if (mods & mod_super) s += "super-";
  return s + key;
}

// Shift stays in mods while the key is taken back, so Shift+] becomes "shift-]" and a binding has
// to be written that way.
Keystroke keystroke_of(const KeyEvent& e) {
  Keystroke k{e.mods, e.key};
  if (e.keysym == 0xfe20) k.key = "tab";  // ISO_Left_Tab
  if (k.key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(k.key[0]);
    if (char base = unshifted(c)) k.key = std::string(1, base);
    else if (std::isupper(c)) k.key = std::string(1, char(std::tolower(c)));
  }
  return k;
}

kelm::Result<ContextPredicate> ContextPredicate::parse(std::string_view text) {
  ContextPredicate p;
  std::string_view rest = text;
  while (true) {
    size_t gt = rest.find('>');
    std::string_view part = trim(rest.substr(0, gt));
    // Catches an empty text as well as a missing name, as in "Vault >" or "> Input".
    if (part.empty()) return kelm::fail("bad key context " + std::string(text));
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
        return kelm::fail("bad key context " + std::string(text));
    p.chain.emplace_back(part);
    if (gt == std::string_view::npos) break;
    rest = rest.substr(gt + 1);
  }
  return p;
}

bool ContextPredicate::matches(std::span<const std::string> stack) const {
  // Also keeps the unsigned subtraction below from wrapping around.
  if (chain.size() > stack.size()) return false;
  size_t off = stack.size() - chain.size();
  for (size_t i = 0; i < chain.size(); i++)
    if (stack[off + i] != chain[i]) return false;
  return true;
}

kelm::Result<void> Keymap::add(std::vector<KeyBindingSpec> batch) {
  // Parsed aside first: an error returns before bindings_ or batches_ has changed.
  std::vector<KeyBinding> parsed;
  parsed.reserve(batch.size());
  for (auto& spec : batch) {
    auto k = Keystroke::parse(spec.keystroke);
    if (!k) return kelm::fail(k.error());
    KeyBinding b{std::move(*k), std::move(spec.action), std::nullopt, batches_};
    // No context has to be told apart here, as ContextPredicate::parse fails on empty text.
    if (!spec.context.empty()) {
      auto c = ContextPredicate::parse(spec.context);
      if (!c) return kelm::fail(c.error());
      b.context = std::move(*c);
    }
    parsed.push_back(std::move(b));
  }
  for (auto& b : parsed) bindings_.push_back(std::move(b));
  batches_++;
  return {};
}

namespace {
// The depth at which b matches the stacks; none when it does not.
std::optional<size_t> match_depth(const KeyBinding& b, std::span<const std::vector<std::string>> stacks) {
  // Context-free bindings match at the root, below every context.
  if (!b.context) return 0;
  // Walks from the focused element up to the root, so the first hit is the deepest. The depth is
  // the size of the stack that matched, not its index.
  for (size_t i = stacks.size(); i-- > 0;)
    if (b.context->matches(stacks[i])) return stacks[i].size();
  return std::nullopt;
}
}  // namespace

const KeyBinding* Keymap::match(const Keystroke& stroke, std::span<const std::vector<std::string>> stacks,
                                size_t* depth) const {
  const KeyBinding* best = nullptr;
  size_t best_depth = 0;
  for (const KeyBinding& b : bindings_) {
    if (b.keystroke != stroke) continue;
    auto d = match_depth(b, stacks);
    if (!d) continue;
    // Bindings are in batch order, so a later one wins at equal depth.
    if (!best || *d >= best_depth) {
      // Points into bindings_, so a later add that makes the vector reallocate leaves it dangling.
      best = &b;
      best_depth = *d;
    }
  }
  // 0 is written both for no match and for a context-free one; only the returned pointer tells
  // them apart.
  if (depth) *depth = best_depth;
  return best;
}

std::vector<const KeyBinding*> Keymap::matches(const Keystroke& stroke,
                                               std::span<const std::vector<std::string>> stacks) const {
  std::vector<std::pair<size_t, const KeyBinding*>> found;
  for (const KeyBinding& b : bindings_)
    if (b.keystroke == stroke)
      if (auto d = match_depth(b, stacks)) found.emplace_back(*d, &b);
  // Later bindings first, then a stable sort by depth keeps them so at equal depth.
  std::reverse(found.begin(), found.end());
  // Bindings 0, 1, 2 found at depths 0, 3, 3 are reversed to 2, 1, 0 and stay so: the later of the
  // two deep ones leads, as in match.
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<const KeyBinding*> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace ui
