// Entities, their effects and the windows' observers.
#include "desktop/ui/core/app.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

struct Counter {
  int n = 0;
};
struct Changed {
  int to;
};
struct Log {
  std::vector<std::string> lines;
};

TEST(Entities, WeakHandlesYieldNothingOnceGone) {
  test::TestApp t;
  auto e = t.app.create<Counter>();
  WeakEntity<Counter> w = e.downgrade();
  EXPECT_TRUE(w.update(t.app, [](Counter& c, Context<Counter>&) { c.n++; }));
  EXPECT_EQ(e.read(t.app).n, 1);
  e = Entity<Counter>();
  EXPECT_FALSE(w.update(t.app, [](Counter& c, Context<Counter>&) { c.n++; }));
  EXPECT_FALSE(w.upgrade());
}

TEST(Entities, EventsArriveAfterTheEmittersUpdate) {
  test::TestApp t;
  auto emitter = t.app.create<Counter>();
  auto log = t.app.create<Log>();
  Subscription sub = log.update(t.app, [&](Log&, Context<Log>& cx) {
    return cx.subscribe<Counter, Changed>(emitter, [&](Log& l, const Changed& c, Context<Log>&) {
      l.lines.push_back("changed to " + std::to_string(c.to) + ", emitter sees " + std::to_string(emitter.read(t.app).n));
    });
  });
  emitter.update(t.app, [&](Counter& c, Context<Counter>& cx) {
    c.n = 1;
    cx.emit(Changed{1});
    EXPECT_TRUE(log.read(t.app).lines.empty()) << "not during the update";
    c.n = 2;
  });
  EXPECT_EQ(log.read(t.app).lines, std::vector<std::string>{"changed to 1, emitter sees 2"});
  sub.reset();
  emitter.update(t.app, [](Counter&, Context<Counter>& cx) { cx.emit(Changed{3}); });
  EXPECT_EQ(log.read(t.app).lines.size(), 1u) << "a dropped subscription hears nothing";
}

// Each app holds its own globals, a type's one at a time: none before it is
// set, the new one after it is set again, and another type's never.
TEST(Entities, GlobalsAreEachAppsOwnByType) {
  test::TestApp a, b;
  EXPECT_EQ(a.app.try_global<Counter>(), nullptr);
  a.app.set_global(Counter{1});
  EXPECT_EQ(b.app.try_global<Counter>(), nullptr) << "another app's";
  EXPECT_EQ(a.app.try_global<Log>(), nullptr) << "another type's";
  b.app.set_global(Log{{"b"}});
  b.app.set_global(Counter{2});
  a.app.set_global(Counter{3});
  ASSERT_NE(a.app.try_global<Counter>(), nullptr);
  EXPECT_EQ(a.app.try_global<Counter>()->n, 3);
  EXPECT_EQ(b.app.try_global<Counter>()->n, 2);
  EXPECT_EQ(b.app.try_global<Log>()->lines, std::vector<std::string>{"b"});
  EXPECT_EQ(a.app.try_global<Log>(), nullptr);
}

TEST(Entities, GlobalsObserversAndDefer) {
  test::TestApp t;
  int seen = 0;
  Subscription s = t.app.observe_global<Counter>([&](App& app) { seen = app.try_global<Counter>()->n; });
  t.app.set_global(Counter{4});
  EXPECT_EQ(seen, 4);
  t.app.update_global<Counter>([](Counter& c, App&) { c.n = 5; });
  EXPECT_EQ(seen, 5);
  std::vector<int> order;
  auto e = t.app.create<Counter>();
  e.update(t.app, [&](Counter&, Context<Counter>& cx) {
    cx.defer([&](Counter&, Context<Counter>&) { order.push_back(2); });
    order.push_back(1);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EntitiesDeathTest, ReentrantUpdateFailsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::TestApp t;
        auto e = t.app.create<Counter>();
        e.update(t.app, [&](Counter&, Context<Counter>&) { e.update(t.app, [](Counter&, Context<Counter>&) {}); });
      },
      "updated while it is being updated");
}

TEST(Windows, OneFramePerBatchOfNotifies) {
  test::TestApp t;
  auto e = t.app.create<Counter>();
  auto& w = t.open([&](AppWindow&) { return text(std::to_string(e.read(t.app).n)).id("n"); });
  uint64_t before = w.frames();
  e.update(t.app, [](Counter& c, Context<Counter>& cx) {
    for (int i = 0; i < 5; i++) {
      c.n++;
      cx.notify();
    }
  });
  t.run_until_idle();
  EXPECT_EQ(w.frames(), before + 1);
  EXPECT_EQ(test::TestApp::dump_tree(w).find("\"text\":\"5\"") != std::string::npos, true);
  t.run_until_idle();
  EXPECT_EQ(w.frames(), before + 1) << "no frame without a notify";
}

TEST(Windows, SeveralWindowsWithActivationAndBounds) {
  test::TestApp t;
  std::vector<std::string> events;
  auto s1 = t.app.observe_activation([&](AppWindow& w, bool on) {
    events.push_back(std::string(on ? "active " : "inactive ") + (&w == t.app.windows()[0] ? "0" : "1"));
  });
  auto s2 = t.app.observe_bounds([&](AppWindow&, Rect b) { events.push_back("bounds " + std::to_string(int(b.w))); });
  t.open([](AppWindow&) { return div(); });
  t.open([](AppWindow&) { return div(); });
  ASSERT_EQ(t.app.windows().size(), 2u);
  t.app.windows()[1]->on_focus(true);
  t.platform.resize(0, {640, 480});
  t.run_until_idle();
  EXPECT_EQ(events, (std::vector<std::string>{"active 1", "bounds 640"}));
  EXPECT_NEAR(t.app.windows()[0]->size().w, 640, 0.01);
}


// The window finds elements of the frame it drew last, by path or by id,
// however the frames before it placed or named them: gone ones are not
// found, moved ones are found where they are now, an id shared by several
// names its first element and a path drawn twice its last.
TEST(Windows, ElementsAreFoundOnlyWhereTheLastFrameDrewThem) {
  test::TestApp t;
  int frame = 0;
  auto box = [](const char* id, float w) { return div().id(id).size(px(w), px(10)); };
  auto& w = t.open([&](AppWindow&) {
    switch (frame) {
      case 0:
        return div().flex_row().child(box("a", 10)).child(div().id("b").child(box("c", 20))).child(box("d", 30));
      case 1:  // c gone, d moved to where c was, a after b
        return div().flex_row().child(div().id("b").child(box("d", 31))).child(box("a", 11));
      default:  // another element where d was; c twice, the second wider
        return div().flex_row().child(div().id("b").child(box("x", 40))).child(box("c", 5)).child(box("c", 6));
    }
  });
  struct Look {
    int frame;
    const char* id;
    float width;  // -1: not found
  };
  const Look looks[] = {
      {0, "b/c", 20}, {0, "c", 20}, {0, "d", 30}, {0, "a", 10},
      {1, "b/c", -1}, {1, "c", -1}, {1, "d", 31}, {1, "b/d", 31}, {1, "a", 11},
      {2, "b/d", -1}, {2, "d", -1}, {2, "b/x", 40}, {2, "a", -1}, {2, "c", 6},
  };
  for (const Look& l : looks) {
    if (l.frame != frame) {
      frame = l.frame;
      w.build_and_layout();
    }
    const FrameNode* n = w.find(l.id);
    if (l.width < 0) {
      EXPECT_FALSE(n) << "frame " << l.frame << " " << l.id;
    } else {
      ASSERT_TRUE(n) << "frame " << l.frame << " " << l.id;
      EXPECT_EQ(n->element->bounds.w, l.width) << "frame " << l.frame << " " << l.id;
    }
  }
}

// A row of cells with one lit, read from an entity when it prepaints, as a
// terminal's grid is.
struct Cells {
  int lit = 0;
};
class CellsElement final : public CustomElement {
 public:
  CellsElement(Entity<Cells> e, App& app, int& prepaints) : e_(std::move(e)), app_(app), prepaints_(prepaints) {}
  Size request_layout(const LayoutInput&, TextSystem&) override { return {160, 20}; }
  void prepaint(const Rect&, AppWindow&) override {
    lit_ = e_.read(app_).lit;
    prepaints_++;
  }
  void paint(const Rect& b, PaintContext& cx) override {
    for (int i = 0; i < 8; i++)
      cx.scene.add(Quad{{b.x + float(i) * 20, b.y, 18, 18}, Color::hex(i == lit_ ? 0xffcc00 : 0x203040)});
  }

 private:
  Entity<Cells> e_;
  App& app_;
  int& prepaints_;
  int lit_ = 0;
};


// A node's path is its state's key: it must stay readable for as long as
// the frame's nodes do, while other states are dropped and made again
// around it, and a state must live on for as long as its element is drawn.
TEST(Windows, NodePathsAndStatesOutliveTheStatesDroppedAroundThem) {
  test::TestApp t;
  int frame = 0;
  std::vector<int> counts;
  auto row = [](const char* id) { return div().id(id).size(px(10), px(10)).child(div().id("cell-with-a-long-id")); };
  auto& w = t.open([&](AppWindow& win) {
    auto root = div().id("rows-of-the-window").flex_row();
    // The kept row counts the frames it was drawn in.
    counts.push_back(++win.element_state<int>("rows-of-the-window/kept-row-with-a-long-id"));
    if (frame != 1) root.child(row("dropped-row-with-a-long-id"));
    return root.child(row("kept-row-with-a-long-id")).child(row("kept-row-with-a-long-id"));
  });
  const std::vector<std::vector<std::string>> paths = {
      {"rows-of-the-window", "rows-of-the-window/dropped-row-with-a-long-id",
       "rows-of-the-window/dropped-row-with-a-long-id/cell-with-a-long-id", "rows-of-the-window/kept-row-with-a-long-id",
       "rows-of-the-window/kept-row-with-a-long-id/cell-with-a-long-id", "rows-of-the-window/kept-row-with-a-long-id",
       "rows-of-the-window/kept-row-with-a-long-id/cell-with-a-long-id"},
      {"rows-of-the-window", "rows-of-the-window/kept-row-with-a-long-id",
       "rows-of-the-window/kept-row-with-a-long-id/cell-with-a-long-id", "rows-of-the-window/kept-row-with-a-long-id",
       "rows-of-the-window/kept-row-with-a-long-id/cell-with-a-long-id"},
  };
  for (frame = 0; frame < 3; frame++) {
    w.build_and_layout();
    std::vector<std::string> drawn;
    for (const FrameNode& n : w.nodes()) drawn.emplace_back(n.path);
    EXPECT_EQ(drawn, paths[frame == 1 ? 1 : 0]) << "frame " << frame;
    EXPECT_EQ(w.state("rows-of-the-window/dropped-row-with-a-long-id") != nullptr, frame != 1) << "frame " << frame;
    // The two rows of one path are one state; the last drawn is the one found.
    ASSERT_TRUE(w.find("rows-of-the-window/kept-row-with-a-long-id"));
    EXPECT_EQ(w.nodes()[size_t(w.find("rows-of-the-window/kept-row-with-a-long-id") - w.nodes().data())].state,
              w.nodes()[w.nodes().size() - 2].state);
    EXPECT_EQ(w.nodes()[w.nodes().size() - 2].state, w.nodes()[w.nodes().size() - 4].state);
  }
  EXPECT_EQ(counts.back(), int(counts.size())) << "the kept row's state lived through every frame";
}
TEST(Windows, APaintOnlyChangeReusesTheLastLayoutAndGivesTheSamePixelsAsABuild) {
  test::TestApp t;
  auto cells = t.app.create<Cells>();
  auto label = t.app.create<Counter>();
  int renders = 0, prepaints = 0;
  auto& w = t.open(
      [&](AppWindow&) {
        renders++;
        return div().id("root").flex_col().size(px(240), px(120)).bg(Color::hex(0x101010))
            .child(div().id("sidebar").h(px(40)).bg(Color::hex(0x334455)).w(px(20 + 10 * label.read(t.app).n)))
            .child(custom(std::make_shared<CellsElement>(cells, t.app, prepaints)).id("cells"));
      },
      {240, 120});
  t.run_until_idle();
  auto kept = Renderer::create({.width = 240, .height = 120});
  ASSERT_TRUE(kept) << kept.error().message();
  Scene scene;
  auto frame = [&] {
    w.begin_frame();
    return (*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); });
  };
  ASSERT_TRUE(frame());

  struct Step {
    const char* what;
    bool cells, label;  // which entity changes, with notify_paint and notify
    bool built;
  };
  const Step steps[] = {
      {"a lit cell moves", true, false, false},
      {"and again", true, false, false},
      {"the sidebar changes", false, true, true},
      {"both in one batch", true, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const int renders_before = renders, prepaints_before = prepaints;
    if (st.cells) cells.update(t.app, [](Cells& c, Context<Cells>& cx) { c.lit++, cx.notify_paint(); });
    if (st.label) label.update(t.app, [](Counter& c, Context<Counter>& cx) { c.n++, cx.notify(); });
    ASSERT_TRUE(frame());
    EXPECT_EQ(renders - renders_before, st.built ? 1 : 0);
    EXPECT_EQ(prepaints - prepaints_before, 1);
    auto got = (*kept)->read_back();
    ASSERT_TRUE(got) << got.error().message();

    auto whole = Renderer::create({.width = 240, .height = 120});
    ASSERT_TRUE(whole) << whole.error().message();
    Scene whole_scene;
    ASSERT_TRUE((*whole)->draw(whole_scene, [&](Scene& s) { w.draw(s, (*whole)->mono_atlas(), (*whole)->color_atlas()); }));
    auto want = (*whole)->read_back();
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->rgba.size(), want->rgba.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got->rgba.size(); i++)
      if (got->rgba[i] != want->rgba[i] && differ++ == 0) first = i / 4;
    EXPECT_EQ(differ, 0u) << "first stale pixel at " << first % 240 << "," << first / 240;
  }
  // A repaint asked, then input that restyles: the frame builds.
  cells.update(t.app, [](Cells& c, Context<Cells>& cx) { c.lit++, cx.notify_paint(); });
  w.refresh();
  EXPECT_FALSE(w.begin_frame());
}

// A view attached as its window opens is built and laid out before the
// renderer is made, once; the first frame then paints that layout without
// building or prepainting it again, unless something asked for more in
// between: a build builds, a repaint prepaints anew. The window is listed
// while the view attaches, as the views that look it up expect.
TEST(Windows, AViewAttachedAtOpenIsBuiltAheadAndItsFirstFrameOnlyPaintsIt) {
  struct Case {
    const char* what;
    int ask;  // 0: nothing, 1: refresh, 2: repaint, 3: the first render asks a refresh
    int renders, prepaints;  // after the first frame
  };
  const Case cases[] = {
      {"nothing asked", 0, 1, 1},
      {"a build asked", 1, 2, 2},
      {"a repaint asked", 2, 1, 2},
      {"the build ahead asks for another", 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestApp t;
    auto cells = t.app.create<Cells>();
    auto label = t.app.create<Counter>();
    int renders = 0, prepaints = 0;
    bool listed = false;
    auto w = t.app.open_window(
        {"test", "io.varlith.test", {0, 0, 240, 120}, {}},
        [&](AppWindow& win) {
          if (renders++ == 0 && c.ask == 3) win.refresh();
          return div().id("root").flex_col().size(px(240), px(120))
              .child(text(std::to_string(label.read(t.app).n)).id("n"))
              .child(custom(std::make_shared<CellsElement>(cells, t.app, prepaints)).id("cells"));
        },
        [&](AppWindow& win) {
          listed = t.app.windows().size() == 1 && t.app.windows()[0] == &win;
          label.update(t.app, [](Counter& n, Context<Counter>&) { n.n = 7; });
        });
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(listed);
    EXPECT_EQ(renders, 1) << "built ahead, once";
    EXPECT_EQ(prepaints, 1);
    EXPECT_EQ((*w)->frames(), 0u);
    if (c.ask == 1) (*w)->refresh();
    if (c.ask == 2) (*w)->repaint();
    t.run_until_idle();
    EXPECT_EQ((*w)->frames(), 1u);
    EXPECT_EQ(renders, c.renders);
    EXPECT_EQ(prepaints, c.prepaints);
    EXPECT_NE(test::TestApp::dump_tree(**w).find("\"text\":\"7\""), std::string::npos);
    // Later frames are as any window's.
    (*w)->repaint();
    t.run_until_idle();
    EXPECT_EQ(renders, c.renders);
    EXPECT_EQ(prepaints, c.prepaints + 1);
  }
}

// A pulsing dot's frames draw the last painted frame again with only the
// dot's colour read anew: nothing is built, prepainted or painted, the
// pixels are those a build gives, and the damage is the dot's own tiles.
// Anything else asked meanwhile does more.
TEST(Windows, AnAnimatedFrameRedrawsOnlyTheLiveBackgrounds) {
  test::TestApp t;
  auto cells = t.app.create<Cells>();
  int renders = 0, prepaints = 0, reads = 0;
  float alpha = 1;
  bool no_dot = false;
  auto& w = t.open(
      [&](AppWindow&) {
        renders++;
        if (no_dot)
          return div().id("root").flex_col().size(px(240), px(120)).bg(Color::hex(0x101010))
              .child(custom(std::make_shared<CellsElement>(cells, t.app, prepaints)).id("cells"));
        Element dot = div().id("dot").size(px(8), px(8)).rounded(4).bg(Color::hex(0x33cc66));
        dot.edit_extras().paint_background = [&] {
          reads++;
          return Color{0.2f, 0.8f, 0.4f, alpha};
        };
        return div().id("root").flex_col().size(px(240), px(120)).bg(Color::hex(0x101010))
            .child(div().id("row").flex_row().h(px(40)).items(Align::center).child(div().w(px(100)))
                       .child(div().opacity(0.5f).child(std::move(dot))))
            .child(custom(std::make_shared<CellsElement>(cells, t.app, prepaints)).id("cells"));
      },
      {240, 120});
  t.run_until_idle();
  auto kept = Renderer::create({.width = 240, .height = 120});
  ASSERT_TRUE(kept) << kept.error().message();
  Scene scene;
  auto frame = [&] {
    w.begin_frame();
    return (*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); });
  };
  ASSERT_TRUE(frame());

  for (float a : {0.6f, 0.2f, 0.9f}) {
    SCOPED_TRACE(a);
    const int renders_before = renders, prepaints_before = prepaints, reads_before = reads;
    const uint64_t frames = w.frames(), painted = w.painted(), builds = w.builds();
    alpha = a;
    w.animate();
    EXPECT_TRUE(w.begin_frame());
    ASSERT_TRUE((*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); }));
    EXPECT_EQ(renders, renders_before);
    EXPECT_EQ(prepaints, prepaints_before);
    EXPECT_EQ(reads, reads_before + 2) << "read once to ask for the frame, once to draw it";
    EXPECT_EQ(w.frames(), frames + 1);
    EXPECT_EQ(w.painted(), painted);
    EXPECT_EQ(w.builds(), builds);
    // The dot's 8 px lie in one or two tiles of 32.
    auto drawn = (*kept)->last_frame();
    EXPECT_FALSE(drawn.full);
    EXPECT_GT(drawn.pixels, 0);
    EXPECT_LE(drawn.pixels, 2 * 32 * 32);
    auto got = (*kept)->read_back();
    ASSERT_TRUE(got) << got.error().message();

    auto whole = Renderer::create({.width = 240, .height = 120});
    ASSERT_TRUE(whole) << whole.error().message();
    Scene whole_scene;
    ASSERT_TRUE((*whole)->draw(whole_scene, [&](Scene& s) { w.draw(s, (*whole)->mono_atlas(), (*whole)->color_atlas()); }));
    auto want = (*whole)->read_back();
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->rgba.size(), want->rgba.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got->rgba.size(); i++)
      if (got->rgba[i] != want->rgba[i] && differ++ == 0) first = i / 4;
    EXPECT_EQ(differ, 0u) << "first stale pixel at " << first % 240 << "," << first / 240;
    ASSERT_TRUE(frame()) << "the whole draw above built the window: it paints again";
  }

  // A colour within an 8-bit step of the drawn one moves no pixel: no
  // frame is asked for it; a real change after it is drawn, its tiles alone.
  for (float a : {0.9f, 0.9005f, 0.5f}) {
    SCOPED_TRACE(a);
    alpha = a;
    const uint64_t frames = w.frames();
    w.animate();
    if (a != 0.5f) {
      EXPECT_FALSE(w.frame_due());
      continue;
    }
    ASSERT_TRUE(w.frame_due());
    EXPECT_TRUE(w.begin_frame());
    ASSERT_TRUE((*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); }));
    EXPECT_EQ(w.frames(), frames + 1);
    auto drawn = (*kept)->last_frame();
    EXPECT_FALSE(drawn.full);
    EXPECT_GT(drawn.pixels, 0);
    EXPECT_LE(drawn.pixels, 2 * 32 * 32);
  }

  // A repaint or a build asked beside it wins.
  w.animate();
  cells.update(t.app, [](Cells& c, Context<Cells>& cx) { c.lit++, cx.notify_paint(); });
  const int prepaints_before = prepaints;
  EXPECT_TRUE(w.begin_frame());
  ASSERT_TRUE((*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); }));
  EXPECT_EQ(prepaints, prepaints_before + 1);
  w.animate();
  w.refresh();
  EXPECT_FALSE(w.begin_frame());
  ASSERT_TRUE((*kept)->draw(scene, [&](Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); }));

  // A frame with nothing live in it: an animation that still asks (its
  // loop not yet ended) gets no frame, where a repaint of the whole window
  // would have been drawn.
  no_dot = true;
  w.refresh();
  ASSERT_TRUE(frame());
  ASSERT_FALSE(w.find("dot"));
  w.animate();
  EXPECT_FALSE(w.frame_due()) << "nothing moves in the frame";
}

}  // namespace
}  // namespace ui
