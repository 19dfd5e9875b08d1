// Keystroke notation, context predicates, and which binding a keystroke
// reaches in a chain of contexts.
#include "desktop/ui/core/keymap.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/probe_actions.hpp"

namespace ui {
namespace {

TEST(Keystroke, Notation) {
  struct Case {
    const char* text;
    uint8_t mods;
    const char* key;
  } cases[] = {
      {"ctrl-shift-alt-left", mod_control | mod_shift | mod_alt, "left"},
      {"secondary-enter", mod_control, "enter"},
      {"ctrl--", mod_control, "-"},
      {"ctrl-alt--", mod_control | mod_alt, "-"},
      {"ctrl-alt-\\", mod_control | mod_alt, "\\"},
      {"ctrl-shift-]", mod_control | mod_shift, "]"},
      {"ctrl-,", mod_control, ","},
      {"f11", 0, "f11"},
      {"-", 0, "-"},
      {"alt-1", mod_alt, "1"},
  };
  for (auto& c : cases) {
    auto k = Keystroke::parse(c.text);
    // Stops the test on a failed parse, before k is dereferenced below.
    ASSERT_TRUE(k) << c.text << ": " << k.error().message();
    EXPECT_EQ(k->mods, c.mods) << c.text;
    EXPECT_EQ(k->key, c.key) << c.text;
  }
  // In turn: an unknown modifier, no key after the dash, an uppercase letter, a function key above
  // f35, an unknown word, and no key at all.
  for (const char* bad : {"hyper-a", "ctrl-", "ctrl-A", "f99", "ctrl-shift-nope", ""})
    EXPECT_FALSE(Keystroke::parse(bad)) << bad;
  EXPECT_EQ(Keystroke::parse("shift-ctrl-x")->text(), "ctrl-shift-x") << "modifier order carries no meaning";
}

TEST(Keystroke, ShiftedKeysymsComeBackToTheirKeys) {
  struct Case {
    const char* key;
    uint32_t keysym;
    const char* want;
  } cases[] = {{"}", 0x7d, "ctrl-shift-]"}, {"{", 0x7b, "ctrl-shift-["}, {"tab", 0xfe20, "ctrl-shift-tab"},
               {"iso_left_tab", 0xfe20, "ctrl-shift-tab"}, {"?", 0x3f, "ctrl-shift-/"}, {"N", 0x4e, "ctrl-shift-n"}};
  for (auto& c : cases) {
    // Shift is held in every case and must survive the translation. For the one-character keys the
    // result comes from the name in key; for the two Tab rows the keysym 0xfe20 decides, whatever
    // the name says.
    KeyEvent e{true, false, c.key, c.keysym, mod_control | mod_shift, ""};
    EXPECT_EQ(keystroke_of(e).text(), c.want) << c.key;
  }
}

TEST(ContextPredicate, ParseAndMatch) {
  auto p = ContextPredicate::parse("Vault > Input");
  ASSERT_TRUE(p);
  std::vector<std::string> stack = {"Workspace", "Vault", "Input"};
  EXPECT_TRUE(p->matches(stack));
  std::vector<std::string> other = {"Workspace", "Input"};
  // The sizes are equal, so "Vault" is compared with "Workspace" and fails: the innermost name
  // alone is not enough.
  EXPECT_FALSE(p->matches(other));
  EXPECT_FALSE(ContextPredicate::parse("Vault >"));
  // Only the ends of a name are trimmed, so a space inside it is an error.
  EXPECT_FALSE(ContextPredicate::parse("Va lt"));
}

TEST(Keymap, DeeperMatchWinsThenLaterBatch) {
  Keymap km;
  std::vector<KeyBindingSpec> one;
  one.push_back({"ctrl-shift-n", demo::NewSession::boxed(), ""});
  one.push_back({"ctrl-shift-n", demo::NewNote::boxed(), "Vault"});
  one.push_back({"escape", demo::InputCancel::boxed(), "Input"});
  ASSERT_TRUE(km.add(std::move(one)));
  std::vector<KeyBindingSpec> two;
  two.push_back({"escape", demo::Dismiss::boxed(), "Vault > Input"});
  ASSERT_TRUE(km.add(std::move(two)));
  std::vector<KeyBindingSpec> bad;
  // The good entry comes before the bad one, so an add that stored entries as it parsed them would
  // show up in the count below.
  bad.push_back({"ctrl-q", demo::Dismiss::boxed(), ""});
  bad.push_back({"ctrl-nope", demo::Dismiss::boxed(), ""});
  EXPECT_FALSE(km.add(std::move(bad)));
  // Three bindings from the first batch and one from the second.
  EXPECT_EQ(km.bindings().size(), 4u) << "a bad batch adds nothing";

  using Stacks = std::vector<std::vector<std::string>>;
  // One stack per element from the root to the focused one, each repeating the contexts around it
  // and adding its own.
  Stacks term = {{"Workspace"}, {"Workspace", "Terminal"}};
  Stacks note = {{"Workspace"}, {"Workspace", "Vault"}, {"Workspace", "Vault", "Input"}};
  Stacks filter = {{"Workspace"}, {"Workspace", "Input"}};
  auto name = [&](const char* key, const Stacks& s) -> std::string {
    auto* b = km.match(*Keystroke::parse(key), s);
    return b ? std::string(b->action->name()) : "none";
  };
  // No stack here ends in "Vault", which leaves the context-free binding at depth 0.
  EXPECT_EQ(name("ctrl-shift-n", term), "demo::NewSession");
  // "Vault" matches the middle stack at depth 2 and beats the context-free binding, though the
  // focus is one level further in.
  EXPECT_EQ(name("ctrl-shift-n", note), "demo::NewNote");
  // "Input" and "Vault > Input" both match the innermost stack at depth 3. A longer predicate
  // counts for nothing extra; the later batch decides.
  EXPECT_EQ(name("escape", note), "demo::Dismiss");
  // Without "Vault" around the input, the later binding does not match and the earlier one is
  // reached.
  EXPECT_EQ(name("escape", filter), "demo::InputCancel");
  EXPECT_EQ(name("escape", term), "none");
  EXPECT_EQ(name("ctrl-c", term), "none");

  // Every match, best first: what the window falls back to when the best
  // binding's action is declined.
  auto all = [&](const char* key, const Stacks& s) {
    std::string out;
    for (auto* b : km.matches(*Keystroke::parse(key), s)) out += std::string(out.empty() ? "" : ",") + std::string(b->action->name());
    return out;
  };
  // Depth 2 before depth 0: the context-free binding remains as the fallback.
  EXPECT_EQ(all("ctrl-shift-n", note), "demo::NewNote,demo::NewSession");
  EXPECT_EQ(all("ctrl-shift-n", term), "demo::NewSession");
  EXPECT_EQ(all("escape", note), "demo::Dismiss,demo::InputCancel");
  EXPECT_EQ(all("ctrl-c", term), "");
  // match and matches rank separately, so their first choices are held against each other here.
  // "escape" in term covers the case where neither finds a binding.
  for (const char* key : {"ctrl-shift-n", "escape"})
    for (const Stacks* s : {&term, &note, &filter}) {
      auto m = km.matches(*Keystroke::parse(key), *s);
      EXPECT_EQ(m.empty() ? nullptr : m.front(), km.match(*Keystroke::parse(key), *s)) << key;
    }
}

TEST(Actions, RegistryEqualityAndBoxing) {
  auto reg = ActionRegistry::from_static();
  ASSERT_TRUE(reg);
  for (auto n : {"demo::NewSession", "demo::NewNote", "demo::InputCancel", "demo::Dismiss"}) {
    // Each action is built by name with a JSON argument, and must accept it.
    auto a = reg->build(n, "{\"key\":1}");
    ASSERT_TRUE(a) << n;
    EXPECT_EQ((*a)->name(), n);
    // A clone has to compare equal to the action it came from, though it is reached through a box.
    EXPECT_TRUE((*a)->equals(*(*a)->boxed_clone()));
    // Looks the action up again by its type, which must lead back to the name it was built from.
    EXPECT_EQ(reg->by_type((*a)->type_id())->name, n);
  }
  EXPECT_FALSE(demo::NewNote().equals(demo::Dismiss()));
  // A name that is not registered gives a failed result.
  EXPECT_FALSE(reg->build("demo::Nothing"));
  // A unit action is one static value: boxing it allocates nothing.
  EXPECT_EQ(demo::NewNote::boxed().get(), demo::NewNote().boxed_clone().get());
}

}  // namespace
}  // namespace ui
