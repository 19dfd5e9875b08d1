// The worker diff view's answers landing out of order: a read for a member
// no longer shown, an older read after a newer one, and an ask answer from
// before another member was chosen.
#include "desktop/app/views/diff/diff_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::diff;
namespace kc = varlith::core;

// Fixture with a view already on pane "%2" and with three reads begun. The tests hand answers
// straight to apply_read and apply_ask, so the order in which answers land is set by the order of
// the calls.
struct Answers : ::testing::Test {
  ui::test::TestApp t;
  // The comma expression runs kit::init as a member initialiser. Members initialise in declaration
  // order, so the kit is set up before view's initialiser creates the ask field.
  bool kit_ready = (kit::init(t.app), true);
  DiffViewEntity view = [&] {
    DiffView v;
    v.pane = "%2";
    // With three reads begun, 3 is the number of the newest one, and 1 and 2 stand for earlier
    // reads.
    v.reads_started = 3;
    v.field = new_diff_ask_input(t.app);
    return t.app.create<DiffView>(std::move(v));
  }();

  static kc::Result<ReadAnswer> read(std::string name) {
    ReadAnswer a;
    a.changes.name = std::move(name);
    return a;
  }
  void apply(std::string pane, std::uint64_t seq, kc::Result<ReadAnswer> a) {
    view.update(t.app, [&](DiffView& v, Cx& cx) { apply_read(v, pane, seq, std::move(a), cx); });
  }
  std::string shown() { return view.read(t.app).changes ? view.read(t.app).changes->name : "nothing"; }
};

TEST_F(Answers, OnlyTheShownMembersNewestReadLands) {
  // "%1" is not the pane shown, so this answer must leave changes empty.
  apply("%1", 1, read("the member before"));
  EXPECT_EQ(shown(), "nothing");
  apply("%2", 3, read("newest"));
  // Read 2 belongs to the right pane but arrives after read 3, so only its number can rule it out.
  apply("%2", 2, read("older"));
  EXPECT_EQ(shown(), "newest");
  apply("%2", 2, kc::Result<ReadAnswer>(kc::fail(kc::status_error(404))));
  EXPECT_FALSE(view.read(t.app).load_error) << "an older failure does not land either";
}

TEST_F(Answers, AnAskAnswerFromBeforeAnotherMemberIsDropped) {
  kc::orch::Asked asked;
  asked.stage = "failed";
  asked.error = "old";
  view.update(t.app, [&](DiffView& v, Cx& cx) {
    // The answer below carries generation 1 against the view's 2.
    v.ask_generation = 2;  // asked once, then another member was chosen
    apply_ask(v, 1, false, kc::Result<kc::orch::Asked>(asked), cx);
  });
  // Had the answer been applied, its "failed" stage would have moved the state away from Idle.
  EXPECT_TRUE(std::holds_alternative<ask::Idle>(view.read(t.app).ask));
  EXPECT_EQ(view.read(t.app).reader_pane, "");
}

}  // namespace

namespace {

// Looks for a text node whose whole text equals the argument, among the nodes of the current
// frame. A row the list did not build is therefore not found.
bool shows(const ui::AppWindow& w, const std::string& text) {
  for (const ui::FrameNode& n : w.nodes())
    if (n.element->kind == ui::ElementKind::text && n.element->text == text) return true;
  return false;
}

TEST_F(Answers, OfManyLinesOnlyThoseInViewAreBuiltAndTheLastIsAScrollAway) {
  ReadAnswer a;
  a.changes.name = "w1";
  a.changes.diff = "diff --git a/big.cpp b/big.cpp\n@@ -1,0 +1,3000 @@\n";
  // The number is padded to four digits, so each line has its own text and shows can match the
  // first and the last exactly.
  for (int i = 0; i < 3000; i++) a.changes.diff += fmt::format("+line {:04}\n", i);
  apply("%2", 3, std::move(a));
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_diff_view(view, win); }, {1280, 800});
  t.run_until_idle();
  EXPECT_TRUE(shows(w, "Changes · w1"));
  EXPECT_TRUE(shows(w, "+line 0000"));
  // One node per diff line would already make 3000, so a count below 1500 proves that most rows
  // were not built.
  EXPECT_LT(w.nodes().size(), 1500u) << "a screenful of lines, not all 3000";
  EXPECT_FALSE(shows(w, "+line 2999"));
  // The distance is far more than the content's height, so the list stops at its end whatever the
  // row height is.
  t.scroll("diff", {0, -1000000});
  EXPECT_TRUE(shows(w, "+line 2999")) << "scrolled to the end";
  // The header is row 0 of the same list as the lines, so it scrolls out and is no longer built.
  EXPECT_FALSE(shows(w, "Changes · w1"));
  EXPECT_LT(w.nodes().size(), 1500u);
}

// Each answer's diff is drawn, whether the one before had the same text,
// another, or none; frames between answers draw the same.
TEST_F(Answers, EachAnswersDiffIsDrawnAndFramesBetweenKeepIt) {
  auto with_diff = [](std::string line) {
    ReadAnswer a;
    a.changes.name = "w1";
    // An empty line leaves the diff itself empty, which is what makes the view show its "No
    // changes" sentence instead of the box.
    if (!line.empty()) a.changes.diff = "diff --git a/f b/f\n@@ -1 +1 @@\n" + line + "\n";
    return kc::Result<ReadAnswer>(std::move(a));
  };
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_diff_view(view, win); }, {1280, 800});
  struct Step {
    std::string line;  // empty: an answer without changes
    const char* shown;
  };
  // The order covers the same text twice, a changed text, a diff that goes away, the same diff
  // coming back after that, and one more change.
  const Step steps[] = {{"+one", "+one"}, {"+one", "+one"}, {"+two", "+two"}, {"", "No changes from where it started."},
                        {"+two", "+two"}, {"-three", "-three"}};
  // The six steps take the numbers 3 to 8, so each answer is newer than the one before it.
  std::uint64_t seq = 3;
  for (auto& s : steps) {
    apply("%2", seq++, with_diff(s.line));
    t.run_until_idle();
    EXPECT_TRUE(shows(w, s.shown)) << s.shown;
    // Builds a second frame with no new answer, so the rows kept from the first frame must still
    // give the same picture.
    w.build_and_layout();
    EXPECT_TRUE(shows(w, s.shown)) << "a frame after, " << s.shown;
    for (const char* other : {"+one", "+two", "-three"}) {
      // For the step without changes no entry equals the empty line, so all three diff lines must
      // be gone.
      if (std::string_view(other) != s.line) {
        EXPECT_FALSE(shows(w, other)) << other << " under " << s.shown;
      }
    }
  }
}

}  // namespace
