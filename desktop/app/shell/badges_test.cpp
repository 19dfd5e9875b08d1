// The rows' marks: the "?" badge with its mark colour, drawn for
// this machine's waiting windows only, and owner avatars from the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "desktop/app/shell/badges.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace badges_test {

using namespace varlith;
using varlith::core::state::LocalTarget;
using varlith::core::state::RemoteTarget;

// The first four fills lie clearly on one side; the search below then pins down the exact float at
// which the choice flips.
TEST(QuestionMark, BlackOrWhiteByContrastTiesBlack) {
  EXPECT_EQ(question_mark_color(Hsla{0, 0, 1, 1}), kBlack);
  EXPECT_EQ(question_mark_color(Hsla{0, 0, 0, 1}), kWhite);
  EXPECT_EQ(question_mark_color(Hsla{0.12f, 0.9f, 0.55f, 1}), kBlack);  // an amber attention fill
  EXPECT_EQ(question_mark_color(Hsla{0.66f, 0.8f, 0.3f, 1}), kWhite);
  // Around the luminance where both contrasts meet: black from the first
  // fill where black reads at least as well, white just below it.
  float l = std::sqrt(0.0525f) - 0.05f;
  // The same float arithmetic as question_mark_on, so both round alike. The contrasts meet where
  // (l + 0.05)² = 0.0525, at about 0.179; the two loops then walk single floats to the lowest one
  // where black still wins.
  auto black_reads = [](float x) { return (x + 0.05f) / 0.05f >= 1.05f / (x + 0.05f); };
  while (!black_reads(l)) l = std::nextafter(l, 1.0f);
  while (black_reads(std::nextafter(l, 0.0f))) l = std::nextafter(l, 0.0f);
  EXPECT_EQ(question_mark_on(l), kBlack);
  EXPECT_EQ(question_mark_on(std::nextafter(l, 0.0f)), kWhite);
  // Any theme, even a broken one, gives one of the two.
  for (Hsla odd : {Hsla{NAN, NAN, NAN, 1}, Hsla{0, 1, 1, 1}, Hsla{0, 1, 0, 1}, Hsla{INFINITY, -1, 2, 1}}) {
    // Channels that are not finite read as 0 and the others are clamped, so the all-NAN fill
    // counts as black and the last one as white.
    Rgb3 c = question_mark_color(odd);
    EXPECT_TRUE(c == kBlack || c == kWhite);
  }
}

// Member order matters: the model and the window are built from t, so t has to be declared before
// them.
struct Badges : ::testing::Test {
  ui::test::TestApp t;
  varlith::workspace::model::Model m = varlith::workspace::model::make_model(t.app);
  ui::AppWindow* w = &t.open([](ui::AppWindow&) { return ui::div(); }, {200, 100});
  template <class T>
  T& poke(const ui::Entity<T>& e) {
    // Drops the const of the reference that read returns, so a test can fill the model in place.
    return const_cast<T&>(e.read(t.app));
  }
  // Joins an element's own text with that of its children, depth first, so a test need not know
  // how deep the text sits.
  static std::string text_of(const ui::Element& e) {
    std::string s = e.text;
    for (auto& c : e.children) s += text_of(c);
    return s;
  }
  // Builds the tooltip as the window would and reads its text; an element without a tooltip gives
  // an empty string.
  std::string tip_of(const ui::Element& e) { return e.extras().tooltip_builder ? text_of(e.extras().tooltip_builder(*w)) : ""; }
};

TEST_F(Badges, WaitingBadgeOnThisMachineOnly) {
  Palette p = palette(t.app);
  // Put in raw, past the cleaning of waiting_map_of. render_waiting_badge passes the text on as it
  // is, so the control character must be gone by the time the tip is built.
  poke(m.waiting).waiting[{"desk", 2}] = "Run the\x07 tests?";
  auto badge = render_waiting_badge(m.waiting.read(t.app), LocalTarget{}, "desk", 2, p);
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->id_, "ask-desk-2");
  EXPECT_EQ(text_of(*badge), "?");
  EXPECT_EQ(tip_of(*badge), "Waiting for you: Run the tests?");
  EXPECT_EQ(badge->style.width.value, 14);
  EXPECT_FALSE(render_waiting_badge(m.waiting.read(t.app), LocalTarget{}, "desk", 3, p));
  // The remote's names equal the local session's and the window number matches too, so only the
  // kind of target can keep the badge away.
  EXPECT_FALSE(render_waiting_badge(m.waiting.read(t.app), RemoteTarget{"desk", "desk"}, "desk", 2, p));
}

TEST_F(Badges, OwnerAvatarFromTheCacheOnly) {
  auto picture = std::make_shared<ui::Image>();
  poke(m.avatars).avatars["some-org"] = picture;
  // An owner known to the cache but without a picture, unlike "stranger" below, which has no entry
  // at all.
  poke(m.avatars).avatars["nobody"] = nullptr;
  auto a = owner_avatar(m.avatars.read(t.app), "Some-Org/app");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->extras().image, picture);
  EXPECT_EQ(a->style.width.value, 14);
  for (std::string_view repo : {"-bad/app", "app", "nobody/app", "stranger/app", ""})
    EXPECT_FALSE(owner_avatar(m.avatars.read(t.app), repo)) << repo;
  // A lookup must not add entries for owners it fails to find, as operator[] on the map would.
  EXPECT_EQ(poke(m.avatars).avatars.size(), 2u);
}

TEST(WaitingMap, PromptTextOrAQuestion) {
  varlith::core::agents::AgentPane asks, silent, idle;
  asks.session = "desk", asks.window = 2, asks.prompt = varlith::core::agents::Prompt{.question = "Proceed?"};
  silent.session = "desk", silent.window = 3, silent.prompt = varlith::core::agents::Prompt{};
  // No prompt at all, against the empty prompt of silent: only the latter counts as waiting, which
  // makes two entries out of three rows.
  idle.session = "desk", idle.window = 4;
  auto m = waiting_map_of({asks, silent, idle});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ((m[{"desk", 2}]), "Proceed?");
  EXPECT_EQ((m[{"desk", 3}]), "a question");

  // The first text that is not blank, title first; controls gone, cut at 80
  // characters; a later row of the window wins.
  auto prompt = [](std::int64_t window, varlith::core::agents::Prompt p) {
    varlith::core::agents::AgentPane a;
    a.session = "desk", a.window = window, a.prompt = std::move(p);
    return a;
  };
  std::string long_text;
  // Two bytes each, 180 in all, so a cut that counted bytes would give a different result from the
  // 160 bytes (80 characters) expected below.
  for (int i = 0; i < 90; i++) long_text += "é";
  auto n = waiting_map_of({
      prompt(1, {.kind = "permission", .title = "  ", .question = " Run\x1b[2J it? "}),
      prompt(2, {.kind = "permission", .title = "Edit", .question = "q"}),
      prompt(3, {.kind = "k", .tool = "Bash"}),
      prompt(4, {.kind = "plan"}),
      prompt(5, {.title = long_text}),
      prompt(2, {.question = "later"}),
  });
  // The blank title is passed over and only the escape byte goes; the rest of the sequence stays
  // as plain, harmless text.
  EXPECT_EQ((n[{"desk", 1}]), "Run[2J it?");
  EXPECT_EQ((n[{"desk", 2}]), "later");
  EXPECT_EQ((n[{"desk", 3}]), "Bash");
  EXPECT_EQ((n[{"desk", 4}]), "plan");
  EXPECT_EQ((n[{"desk", 5}]), long_text.substr(0, 160));
}

}  // namespace badges_test
