// The pane header on a bare workspace: when a view has one and what it
// holds, the window strip's overflow and list, the listeners' stale
// captures, and the rename card's save and answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/layout.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;
namespace kc = varlith::core;

// Builds a window row for the tests. The defaults give an inactive window running "sh", so a test
// spells out just what it is about.
kc::mux::WindowInfo header_win(std::int64_t index, std::string name, bool active = false, std::string command = "sh") {
  kc::mux::WindowInfo w;
  w.index = index;
  // The id is shifted from the index on purpose of telling them apart: index 0 has id "@10" and
  // index 6 has "@16". Code that passes one where the other belongs therefore finds nothing.
  w.id = "@" + std::to_string(index + 10);
  w.name = std::move(name);
  w.command = std::move(command);
  w.active = active;
  return w;
}

kc::agents::AgentPane header_agent(std::string id, std::string session, std::int64_t window, std::string state,
                            std::string name = "claude", std::string title = "") {
  kc::agents::AgentPane a;
  a.id = std::move(id);
  a.session = std::move(session);
  a.window = window;
  a.state = std::move(state);
  a.agent = std::move(name);
  a.title = std::move(title);
  // Every agent built here sits in pane 3, which is where the 3 in the expected chip labels
  // ("claude 3", "pi 3") comes from.
  a.pane = 3;
  return a;
}

// The fixture of the header tests. State is changed inside with(), which also draws a frame, and
// the helpers below then look at what that last frame holds. A node pointer or text taken before a
// with() describes the older frame.
struct Header : desk_test::BareWorkspace {
  void prepare(Workspace& ws) override { ws.tabs_restored = true; }
  // The app hands out a const workspace; the cast lets view() and card() return something a test
  // can write to. The tests do their writes inside with(), so that a frame is drawn from the new
  // state.
  Workspace& ws() { return const_cast<Workspace&>(e->read(t.app)); }
  // One terminal tab of views of the sessions side by side, the first focused.
  std::vector<std::uint32_t> add_term(std::vector<std::string> sessions) {
    std::vector<std::uint32_t> ids;
    with([&](Workspace& ws, Cx& cx) {
      TermContent c;
      // The root is a split with no view of its own; its children and ratios are filled in step,
      // one of each per session.
      SplitNode root{std::nullopt, false, {}, {}};
      for (auto& s : sessions) {
        c.views.push_back(new_terminal_view(ws, LocalTarget{}, s, cx));
        ids.push_back(c.views.back().id);
        root.children.push_back(SplitNode::of(ids.back()));
        // Equal shares that add up to 1: two sessions get 0.5 each, twelve get 1/12 each.
        root.ratios.push_back(1.0f / float(sessions.size()));
      }
      // Reads the first id unchecked, so the list of sessions must not be empty.
      c.focused = ids[0];
      // A single view is laid out as a bare leaf rather than as a split with one child.
      c.layout = ids.size() == 1 ? SplitNode::of(ids[0]) : root;
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
      // The new tab becomes the active one. view() searches the active tab alone, so the ids
      // returned here resolve only while this tab stays active.
      ws.group.active = ws.group.tabs.size() - 1;
    });
    return ids;
  }
  // Finds a view of the active terminal tab by id and throws for an unknown one, which fails the
  // test at once. The reference points into the tab's vector of views: take it again after a view
  // was added or closed.
  TabView& view(std::uint32_t id) {
    for (auto& v : ws().group.active_term()->views)
      if (v.id == id) return v;
    throw std::runtime_error("no view");
  }
  // A few frames, so the strips settle on what they measured.
  void frames(int n = 4) {
    for (int i = 0; i < n; i++) with([](Workspace&, Cx&) {});
  }
  // Stricter than find(): an element can be in the tree and still be hidden or fully transparent.
  // Tests use find() where the element must not be built at all, and this where it must be
  // visible.
  bool drawn(const std::string& id) {
    const ui::FrameNode* n = w->find(id);
    return n && !n->hidden && n->element->style.opacity > 0;
  }
  std::string text_of(const std::string& id) {
    const ui::FrameNode* n = w->find(id);
    if (!n) return "";
    const auto& nodes = w->nodes();
    std::string out;
    // The frame's nodes lie in one flat list with each subtree contiguous, and end is the index
    // just past the subtree. The loop therefore visits the element and its descendants in order;
    // their texts are joined with nothing between them, so "w0" and "w1" read "w0w1".
    for (std::size_t i = std::size_t(n - nodes.data()); i < n->end; i++)
      if (nodes[i].element->kind == ui::ElementKind::text) out += nodes[i].element->text;
    return out;
  }
  std::string tip_of(const std::string& id) {
    const ui::FrameNode* n = w->find(id);
    if (!n || !n->element->extras().tooltip_builder) return "";
    // The tooltip is built by calling its builder directly, so no hover or delay is needed. The
    // result is a loose element tree outside the frame's nodes, which is why it is walked by its
    // children here and not by index as in text_of().
    ui::Element tip = n->element->extras().tooltip_builder(*w);
    std::string out;
    std::function<void(const ui::Element&)> walk = [&](const ui::Element& x) {
      if (x.kind == ui::ElementKind::text) out += x.text;
      for (auto& c : x.children) walk(c);
    };
    walk(tip);
    return out;
  }
  // An empty optional means that no rename card is open, so EXPECT_FALSE(card()) checks that it is
  // closed.
  std::optional<RenameCard>& card() { return frame_of(ws()).rename.card; }
};

// Runs one view through the modes. The view is the same in all cases, so each case sets the mode
// and refills the agents before it looks.
TEST_F(Header, WhoGetsOneAndWhatItHolds) {
  auto ids = add_term({"bars"});
  std::uint32_t id = ids[0];
  struct Case {
    const char* name;
    bool ui_mode;
    std::size_t agents;
    bool header, strip, switcher;
  } cases[] = {
      {"classic, no agent: none", false, 0, false, false, false},
      {"classic, one agent: the switch", false, 1, true, false, true},
      {"UI mode, no agent: the strip", true, 0, true, true, false},
  };
  for (auto& c : cases) {
    with([&](Workspace& ws, Cx&) {
      ws.ui_mode = c.ui_mode;
      view(id).agents.clear();
      for (std::size_t i = 0; i < c.agents; i++) view(id).agents.push_back(header_agent("k" + std::to_string(i), "bars", 0, "idle"));
    });
    EXPECT_EQ(drawn(ui::element_id("header", id)), c.header) << c.name;
    EXPECT_EQ(drawn(ui::element_id("win-strip", id)), c.strip) << c.name;
    EXPECT_EQ(drawn(ui::element_id("chat-switch", id)), c.switcher) << c.name;
    if (!c.header) continue;
    EXPECT_EQ(w->bounds_of(ui::element_id("header", id))->h, 30) << c.name;
    EXPECT_TRUE(drawn(ui::element_id("compose", id)) && drawn(ui::element_id("view-right", id))) << c.name;
    // The view is alone in its tab, so there is no button to close it.
    EXPECT_FALSE(drawn(ui::element_id("close-view", id))) << c.name;
    EXPECT_EQ(drawn(ui::element_id("split-right", id)), c.ui_mode) << c.name;
    // One agent gives the chat switch but no chip to choose among agents; chips are checked with
    // two agents further down.
    EXPECT_FALSE(w->find(ui::element_id("chat-pane", id, "k0"))) << c.name;
  }
  // These tooltips are read after the loop and rely on its last case, UI mode, having left the
  // split and new window buttons in the header.
  EXPECT_EQ(tip_of(ui::element_id("compose", id)),
            "Write a message and send it to this terminal in one go (Ctrl+Shift+K)");
  EXPECT_EQ(tip_of(ui::element_id("split-down", id)), "Split the pane down (Ctrl+Shift+E)");
  EXPECT_EQ(tip_of(ui::element_id("new-win", id)), "New window (Ctrl+Shift+T)");
}

TEST_F(Header, SeveralViewsNameTheirSessionAndClose) {
  auto ids = add_term({"bars", "desk"});
  // Classic mode with no agents is the case where a lone view has no header. Here the second view
  // is what gives both of them one.
  with([&](Workspace& ws, Cx&) { ws.ui_mode = false; });
  for (auto id : ids) {
    EXPECT_TRUE(drawn(ui::element_id("close-view", id)));
    EXPECT_EQ(tip_of(ui::element_id("close-view", id)), "Close this view (the session keeps running)");
  }
  EXPECT_NE(text_of(ui::element_id("header", ids[1])).find(" › desk"), std::string::npos)
      << text_of(ui::element_id("header", ids[1]));
  // The focused one of several is raised by the text colour.
  auto bg = [&](std::uint32_t id) { return w->find(ui::element_id("header", id))->element->style.background; };
  // The first view is the focused one, so the two headers must differ in background.
  EXPECT_NE(bg(ids[0]), bg(ids[1]));
}

TEST_F(Header, WorkingDotChipsAndAgentsButton) {
  auto ids = add_term({"bars"});
  std::uint32_t id = ids[0];
  std::string long_title(30, 't');
  with([&](Workspace& ws, Cx&) {
    ws.ui_mode = true;
    // Window 1 is marked active, which makes it the current window the working dot is judged by.
    view(id).windows = {header_win(0, "w0"), header_win(1, "w1", true)};
    view(id).agents = {header_agent("k1", "bars", 1, "idle", "claude", long_title), header_agent("k2", "bars", 1, "idle", "pi")};
    // The view's own agents both say "idle" while the machine's row for k1 says "working". The dot
    // must appear, which shows that it follows the machine's rows and not the view's list.
    poke(ws.model.agent_rows).agent_rows[LocalTarget{}] = {header_agent("k1", "bars", 1, "working", "")};
  });
  EXPECT_TRUE(drawn(ui::element_id("turn", id)));
  EXPECT_EQ(tip_of(ui::element_id("turn", id)), "The agent is working");
  // An open prompt waits for the user: not working.
  with([&](Workspace& ws, Cx&) { poke(ws.model.agent_rows).agent_rows[LocalTarget{}][0].prompt = kc::agents::Prompt{}; });
  EXPECT_FALSE(w->find(ui::element_id("turn", id)));
  // Another window than the current one: not this header's.
  with([&](Workspace& ws, Cx&) { poke(ws.model.agent_rows).agent_rows[LocalTarget{}] = {header_agent("k1", "bars", 0, "working")}; });
  EXPECT_FALSE(w->find(ui::element_id("turn", id)));

  // The title is 30 characters long and is cut to 24 in the label.
  EXPECT_EQ(agent_chip_label(view(id).agents[0]), "claude 3 · " + std::string(24, 't'));
  // With an empty title the separator goes too, so the label ends after the pane number.
  EXPECT_EQ(agent_chip_label(view(id).agents[1]), "pi 3");
  with([&](Workspace&, Cx& cx) { toggle_chat_view(ws(), id, cx); });
  EXPECT_TRUE(drawn(ui::element_id("chat-pane", id, "k1")) && drawn(ui::element_id("chat-pane", id, "k2")));

  // No tallies have been read yet, and until then the header has no agents button.
  EXPECT_FALSE(w->find(ui::element_id("graph", id)));
  with([&](Workspace& ws, Cx& cx) {
    kc::answers::GraphSessionList list;
    // The 5 is the number the button shows. The last 1 is an agent waiting, which turns the
    // button's border to the attention colour.
    list.sessions.push_back({"bars", 5, 2, 0, 1});
    apply_graph_summaries(ws, LocalTarget{}, list, cx);
  });
  EXPECT_EQ(text_of(ui::element_id("graph", id)), "◇ Agents 5");
  Palette p = palette(t.app);
  EXPECT_EQ(w->find(ui::element_id("graph", id))->element->style.border_color, color_of(p.attention));
  // An answer that lists no sessions differs from a failed one: the button stays without a number
  // here, and disappears after the failure below.
  with([&](Workspace& ws, Cx& cx) { apply_graph_summaries(ws, LocalTarget{}, kc::answers::GraphSessionList{}, cx); });
  EXPECT_EQ(text_of(ui::element_id("graph", id)), "◇ Agents");
  with([&](Workspace& ws, Cx& cx) { apply_graph_summaries(ws, LocalTarget{}, kc::fail("down"), cx); });
  EXPECT_FALSE(w->find(ui::element_id("graph", id)));
}

// What the header draws, element by element: ids, texts and colours.
std::string drawn_header(ui::AppWindow& w, std::uint32_t id) {
  // Turns the header into one string so that two frames can be compared as a whole. Places are
  // left out and only the top border is read; shown_header() below is the one that compares
  // places.
  const ui::FrameNode* n = w.find(ui::element_id("header", id));
  if (!n) return "none";
  const auto& nodes = w.nodes();
  auto colour = [](std::optional<ui::Color> c) {
    // An unset colour prints as "-", which keeps it apart from a transparent one that was set,
    // printed as "0.000,0.000,0.000,0.000".
    return c ? fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", c->r, c->g, c->b, c->a) : std::string("-");
  };
  std::string out;
  for (std::size_t i = std::size_t(n - nodes.data()); i < n->end; i++) {
    const ui::Element& e = *nodes[i].element;
    out += fmt::format("{} '{}' bg {} text {} border {} {}; ", e.id_, e.text, colour(e.style.background),
                       colour(e.style.text.color), e.style.border.top, colour(e.style.border_color));
  }
  return out;
}

// The header keeps its built buttons between frames. Each change must alter the drawing, and the
// kept header must then equal one built anew; a value the buttons are drawn from but not compared
// by would show here as a stale header.
TEST_F(Header, KeptButtonsFollowWhatTheyAreDrawnFrom) {
  auto ids = add_term({"bars", "desk"});
  std::uint32_t id = ids[0];
  with([&](Workspace& ws, Cx&) {
    ws.ui_mode = true;
    view(id).agents = {header_agent("k1", "bars", 0, "idle")};
  });
  auto graphs = [](std::uint32_t nodes, std::uint32_t waiting) {
    // Captures by value, since the returned function runs long after graphs() has returned.
    return [=](Workspace& ws, Cx& cx) {
      kc::answers::GraphSessionList list;
      list.sessions.push_back({"bars", nodes, 2, 0, waiting});
      apply_graph_summaries(ws, LocalTarget{}, list, cx);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Workspace&, Cx&)> change;
  } cases[] = {
      {"the chat shown", [&](Workspace& ws, Cx& cx) { toggle_chat_view(ws, id, cx); }},
      {"a second agent", [&](Workspace&, Cx&) { view(id).agents.push_back(header_agent("k2", "bars", 0, "idle", "pi")); }},
      {"the chat of the other agent", [&](Workspace& ws, Cx& cx) { set_view_chat_pane(ws.group, id, "k2", cx); }},
      {"an agent's title", [&](Workspace&, Cx&) { view(id).agents[0].title = "fixing the build"; }},
      {"the agents' tallies read", graphs(5, 0)},
      {"a tally", graphs(7, 0)},
      {"an agent waiting", graphs(7, 1)},
      {"zoomed", [&](Workspace&, Cx&) { view(id).zoomed = true; }},
      {"the theme", [&](Workspace&, Cx&) { kit::theme(t.app) = kit::Theme::light(); }},
      {"classic mode", [&](Workspace& ws, Cx&) { ws.ui_mode = false; }},
      {"the chat hidden", [&](Workspace& ws, Cx& cx) { toggle_chat_view(ws, id, cx); }},
      {"the other view closed", [&](Workspace& ws, Cx& cx) { close_view(ws, ids[1], cx); }},
  };
  // The cases build on each other, so their order matters. The tally goes from 5 to 7 and then
  // keeps 7 while the waiting count goes from 0 to 1, so each step changes a single input; the
  // agent's title shows because the chat and a second agent came first.
  for (auto& c : cases) {
    std::string before = drawn_header(*w, id);
    with(c.change);
    // Settled: a pane too narrow for its buttons hides those past its edge
    // from the frame after it learnt where they lie.
    frames();
    std::string kept = drawn_header(*w, id);
    // Without this check a change that never reached the header would pass, as the old and the new
    // drawing would be equal anyway.
    EXPECT_NE(kept, before) << c.name;
    // The same frames with every header built anew.
    with([](Workspace& ws, Cx&) { panes_of(ws.group).header_buttons.clear(); });
    frames();
    EXPECT_EQ(kept, drawn_header(*w, id)) << c.name;
  }
}

TEST_F(Header, AFrameWithNothingNewBuildsNoButtons) {
  auto ids = add_term({"bars", "desk", "logs"});
  with([&](Workspace& ws, Cx&) { ws.ui_mode = true; });
  // A reference to the counter, so later reads see its current value; the next line copies the
  // value to compare against.
  const std::uint64_t& built = panes_of(ws().group).header_buttons_built;
  const std::uint64_t first = built;
  frames();
  EXPECT_EQ(built, first);
  // One view changed: its buttons alone are built again.
  with([&](Workspace&, Cx&) { view(ids[1]).zoomed = true; });
  // Exactly one more build, although three views are drawn: the other two headers reuse their kept
  // buttons.
  EXPECT_EQ(built, first + 1);
  // A closed view's go with it.
  with([&](Workspace& ws, Cx& cx) { close_view(ws, ids[2], cx); });
  EXPECT_FALSE(panes_of(ws().group).header_buttons.contains(ids[2]));
}

// What of a header its pane shows (every element reaching into the
// header's box, with its place and colours), and how many elements it has.
std::pair<std::string, std::size_t> shown_header(ui::AppWindow& w, std::uint32_t id) {
  // Returns the visible part as a string and the size of the whole subtree. The two together tell
  // whether a header looks the same while holding fewer elements.
  const ui::FrameNode* n = w.find(ui::element_id("header", id));
  if (!n) return {"none", 0};
  const auto& nodes = w.nodes();
  const ui::Rect h = n->element->bounds;
  auto colour = [](std::optional<ui::Color> c) {
    return c ? fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", c->r, c->g, c->b, c->a) : std::string("-");
  };
  std::string out;
  const std::size_t from = std::size_t(n - nodes.data());
  for (std::size_t i = from; i < n->end; i++) {
    const ui::Element& e = *nodes[i].element;
    const ui::Rect& b = e.bounds;
    // Skips what lies wholly beside the header. For a header from 0 to 100, an element starting at
    // 100 is dropped, while one that ends exactly at 0 is still listed.
    if (b.x >= h.x + h.w || b.x + b.w < h.x) continue;
    out += fmt::format("{} '{}' {:.2f},{:.2f},{:.2f},{:.2f} bg {} text {}; ", e.id_, e.text, b.x, b.y, b.w, b.h,
                       colour(e.style.background), colour(e.style.text.color));
  }
  // The count covers the skipped elements as well, so buttons that are built but lie past the edge
  // add to it.
  return {out, n->end - from};
}

// Compares a header that leaves out the buttons past its edge with one built whole, while the
// first pane's width jumps back and forth. Both must show the same, also in the first frame after
// a change.
TEST_F(Header, ANarrowPaneBuildsOnlyTheButtonsItShows) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 12; i++) sessions.push_back("s" + std::to_string(i));
  auto ids = add_term(sessions);
  with([&](Workspace& ws, Cx&) { ws.ui_mode = true; });
  frames();
  struct Case {
    const char* name;
    float first;  // the first pane's share of the width, the rest shared evenly
    bool hides;   // whether it is too narrow for its buttons
  };
  const std::vector<Case> cases = {
      {"even", 1 / 12.f, true},
      {"the first wider by a little", 0.1f, true},
      {"the first wide", 0.7f, false},
      {"the first narrow again", 0.06f, true},
      {"the first wide at once", 0.7f, false},
  };
  for (const Case& c : cases) {
    with([&](Workspace& ws, Cx&) {
      auto& r = ws.group.active_term()->layout.ratios;
      // The shares keep adding up to 1: with 0.7 for the first pane, the other eleven get 0.3 /
      // 11, about 0.027 each.
      r.assign(ids.size(), (1 - c.first) / float(ids.size() - 1));
      r[0] = c.first;
    });
    // The frame that follows a new width shows what a header built whole
    // shows; so do the frames after, which build fewer.
    for (int i = 0; i < 3; i++) {
      // Must be taken before the kept buttons are cleared below, as that update draws a new frame
      // with everything built.
      auto kept = shown_header(*w, ids[0]);
      with([](Workspace& ws, Cx&) { panes_of(ws.group).header_buttons.clear(); });
      auto whole = shown_header(*w, ids[0]);
      EXPECT_EQ(kept.first, whole.first) << c.name << ", frame " << i;
      // The counts are compared in the last round alone. Right after a width change the header may
      // still be built whole, because it first has to learn where its buttons lie.
      if (i == 2) {
        if (c.hides) EXPECT_LT(kept.second, whole.second) << c.name;
        else EXPECT_EQ(kept.second, whole.second) << c.name;
      }
      // Clearing the kept buttons also made the header forget its measurements; two more frames
      // let it settle before the next round.
      frames(2);
    }
  }
}

// A pane too narrow for its header's title and buttons cuts the title at
// its buttons rather than drawing it beneath them, whichever header it is.
TEST_F(Header, ANarrowPaneCutsItsTitleAtItsButtons) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 12; i++) sessions.push_back("a-long-session-name-" + std::to_string(i));
  auto ids = add_term(sessions);
  frames();
  const ui::FrameNode* header = w->find(ui::element_id("header", ids[0]));
  ASSERT_TRUE(header);
  // The header has two groups, the title's on the left and the buttons' on the right. The left
  // edge of the second is the line the title may not cross.
  ASSERT_EQ(header->element->children.size(), 2u);
  const float buttons = header->element->children[1].bounds.x;
  const auto& nodes = w->nodes();
  std::size_t titles = 0;
  for (std::size_t i = std::size_t(header - nodes.data()); i < header->end; i++) {
    // The searched name fits the first session only: "a-long-session-name-10" has a 1 after the
    // last dash and does not contain it.
    if (nodes[i].element->text.find("a-long-session-name-0") == std::string::npos) continue;
    ++titles;
    // Makes sure the title's full box really reaches past the buttons; if it fitted, the clip
    // check on the next line would prove nothing.
    EXPECT_GT(nodes[i].element->bounds.x + nodes[i].element->bounds.w, buttons) << "the title does not fit";
    // The half pixel allows for rounding of the clip's edge.
    EXPECT_LE(nodes[i].clip.x + nodes[i].clip.w, buttons + 0.5f) << "what shows of it ends at the buttons";
  }
  // One match exactly, so the checks in the loop did run, and the title is not drawn twice.
  EXPECT_EQ(titles, 1u);
}

TEST_F(Header, TheStripKeepsTheActiveWindowAndListsThemAll) {
  auto ids = add_term({"bars", "desk"});
  with([&](Workspace& ws, Cx&) {
    ws.ui_mode = true;
    for (auto id : ids) {
      // Both views get eight windows: index 6 is active and index 4 has an empty name. Two views
      // share the width, so the strip can't show all eight.
      auto& v = view(id);
      for (int i = 0; i < 8; i++)
        v.windows.push_back(header_win(i, i == 4 ? "" : "w" + std::to_string(i + 1), i == 6, "vim"));
    }
  });
  frames();
  std::uint32_t id = ids[0];
  ASSERT_TRUE(drawn(ui::element_id("win-more", id)));
  // The active window is next to last, so plain filling from the left would drop it; it has to be
  // shown all the same.
  EXPECT_TRUE(drawn(ui::element_id("win", id, 6)));
  int shown = 0;
  for (int i = 0; i < 8; i++) shown += drawn(ui::element_id("win", id, i));
  EXPECT_GT(shown, 0);
  // The button counts what the strip leaves out: with 3 of the 8 tabs drawn it reads "5 more⌄".
  EXPECT_EQ(text_of(ui::element_id("win-more", id)), std::to_string(8 - shown) + " more⌄");
  EXPECT_EQ(tip_of(ui::element_id("win-more", id)), "All windows");
  // The "+" follows the strip, inside the header.
  auto plus = w->bounds_of(ui::element_id("new-win", id)), more = w->bounds_of(ui::element_id("win-more", id));
  EXPECT_GT(plus->x, more->x);

  // Opened in one view, moved to the other, closed there.
  auto rb = w->bounds_of(ui::element_id("win-strip", id));
  EXPECT_LE(more->x + more->w, rb->x + rb->w + 0.5f) << "the button is inside the strip";
  ASSERT_TRUE(t.click(ui::element_id("win-more", id)));
  EXPECT_TRUE(drawn(ui::element_id("win-list", id)));
  std::string list_text = text_of(ui::element_id("win-list", id));
  EXPECT_NE(list_text.find("vim"), std::string::npos) << "an empty name shows the command";
  int rows = 0;
  for (int i = 0; i < 8; i++) rows += bool(w->find(ui::element_id("win-list", id) + "/" + ui::element_id("win-list-item", i))) ||
                                      bool(w->find(ui::element_id("win-list-item", i)));
  // The list holds all eight windows, including those that already have a tab in the strip.
  EXPECT_EQ(rows, 8);
  t.click(ui::element_id("win-more", ids[1]));
  // The open list is one state of the whole group, so opening it in the second view takes it away
  // from the first.
  EXPECT_FALSE(w->find(ui::element_id("win-list", id)));
  EXPECT_TRUE(drawn(ui::element_id("win-list", ids[1])));
  t.click(ui::element_id("win-more", ids[1]));
  EXPECT_FALSE(ws().group.window_list_open);
  // A press outside the open list closes it.
  t.click(ui::element_id("win-more", id));
  ASSERT_TRUE(ws().group.window_list_open);
  // The press lands in the other view's header, on a button that has nothing to do with the list.
  t.click(ui::element_id("compose", ids[1]));
  EXPECT_FALSE(ws().group.window_list_open);
}

TEST_F(Header, AllWindowsFitWithoutMore) {
  auto ids = add_term({"bars"});
  with([&](Workspace& ws, Cx&) {
    ws.ui_mode = true;
    view(ids[0]).windows = {header_win(0, "a", true), header_win(1, "b")};
  });
  frames();
  EXPECT_TRUE(drawn(ui::element_id("win", ids[0], 0)) && drawn(ui::element_id("win", ids[0], 1)));
  // Uses find() and not drawn(): with room for all tabs the button is not even in the tree.
  EXPECT_FALSE(w->find(ui::element_id("win-more", ids[0])));
  EXPECT_GT(w->bounds_of(ui::element_id("new-win", ids[0]))->x, w->bounds_of(ui::element_id("win", ids[0], 1))->x);
}

TEST_F(Header, StaleCapturesChangeNothing) {
  auto ids = add_term({"bars", "desk"});
  // The second view lists just window 0, with id "@10". Index 5 and id "@99" used below therefore
  // name windows it does not have.
  with([&](Workspace&, Cx&) { view(ids[1]).windows = {header_win(0, "one", true)}; });
  with([&](Workspace& ws, Cx& cx) {
    // A closed view, and a window its view no longer lists.
    click_window_tab(ws, 99, 0, "one", kit::Click{true, 0, 2}, cx);
    click_window_tab(ws, ids[1], 5, "gone", kit::Click{true, 0, 2}, cx);
    header_mux_command(ws, 99, "split-right", cx);
    close_window_tab(ws, ids[1], "@99", "gone", cx);
    new_window_from_header(ws, 99, cx);
  });
  EXPECT_FALSE(card());
  // Two of the calls name a live view with an unknown window, and still the focus has not moved to
  // it: the window is checked before the view is focused.
  EXPECT_EQ(ws().group.active_term()->focused, ids[0]);
  // A key goes to the window, whatever the count says.
  with([&](Workspace& ws, Cx& cx) { click_window_tab(ws, ids[1], 0, "one", kit::Click{false, 0, 2}, cx); });
  EXPECT_FALSE(card());
  // The focus is put back to the first view, so that the check after the next click can tell that
  // this click moved it.
  with([&](Workspace& ws, Cx&) { ws.group.active_term()->focused = ids[0]; });
  // A live capture focuses its view first.
  with([&](Workspace& ws, Cx& cx) { click_window_tab(ws, ids[1], 0, "one", kit::Click{true, 0, 2}, cx); });
  EXPECT_EQ(ws().group.active_term()->focused, ids[1]);
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->current, "one");
  EXPECT_EQ(card()->placeholder, "Window name");
}

TEST_F(Header, RenameSavesOnceAndKeepsAFailure) {
  auto ids = add_term({"bars"});
  std::uint32_t id = ids[0];
  with([&](Workspace& ws, Cx& cx) {
    // Windows 2 and 3 are both marked active; the first of them is taken. The card's target holds
    // the window's index, 2, and not its place in the list, which is 1.
    open_window_rename(ws, id, {header_win(0, "zero"), header_win(2, "two", true), header_win(3, "three", true)}, cx);
  });
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->current, "two");
  EXPECT_EQ(std::get<WindowTarget>(card()->target).index, 2);

  // Spaces only, or the same name: closed, nothing sent.
  with([&](Workspace& ws, Cx& cx) { save_rename_card(ws, "   ", cx); });
  EXPECT_FALSE(card());
  with([&](Workspace& ws, Cx& cx) {
    open_rename_card(ws, WindowTarget{id, 2}, "two", "Window name", cx);
    // The name is trimmed before it is compared, so " two " counts as unchanged.
    save_rename_card(ws, " two ", cx);
  });
  EXPECT_FALSE(card());

  // A view waiting to attach keeps the window and the trimmed name.
  with([&](Workspace& ws, Cx& cx) {
    // A pending window marks the view as waiting to attach. Saving then replaces the 0 with the
    // card's window 2 and stores the name for later.
    view(id).pending_window = 0;
    open_rename_card(ws, WindowTarget{id, 2}, "two", "Window name", cx);
    save_rename_card(ws, "  build ", cx);
  });
  EXPECT_FALSE(card());
  EXPECT_EQ(view(id).pending_window, 2);
  EXPECT_EQ(view(id).pending_rename, "build");

  // Saving: a second save is refused, the failure is shown in the open card.
  with([&](Workspace& ws, Cx& cx) {
    view(id).pending_window.reset();
    open_rename_card(ws, WindowTarget{id, 2}, "two", "Window name", cx);
    // Set by hand to stand for a request already on its way; the save on the next line must leave
    // the card and its text as they are.
    frame_of(ws).rename.card->saving = true;
    save_rename_card(ws, "other", cx);
  });
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->text, "two");
  with([&](Workspace& ws, Cx& cx) {
    frame_of(ws).rename.card->text = "build";
    // The failure carries a cause, "because", but the card shows the outer message alone. It also
    // keeps the typed text and drops the saving state, so the user can try again.
    apply_window_rename(ws, kc::fail(kc::error_with_cause("tmux said no", kc::Error{"because", {}, {}})), cx);
  });
  ASSERT_TRUE(card());
  EXPECT_FALSE(card()->saving);
  EXPECT_EQ(card()->error, "tmux said no");
  EXPECT_EQ(card()->text, "build");
  with([&](Workspace& ws, Cx& cx) { apply_window_rename(ws, {}, cx); });
  EXPECT_FALSE(card());
  // An answer after the card was closed opens nothing.
  with([&](Workspace& ws, Cx& cx) { apply_window_rename(ws, kc::fail("late"), cx); });
  EXPECT_FALSE(card());
}

// The header's icon buttons.
struct Pieces : desk_test::BareWorkspace {
  Workspace& ws() { return const_cast<Workspace&>(e->read(t.app)); }
  // Works on an element that was never put in a window, by following its children; the fixture
  // above reads the nodes of a drawn frame instead.
  static std::string text_of(const ui::Element& e) {
    std::string s = e.text;
    for (auto& c : e.children) s += text_of(c);
    return s;
  }
  std::string tip_of(const ui::Element& e) { return e.extras().tooltip_builder ? text_of(e.extras().tooltip_builder(*w)) : ""; }
};

// What an icon button draws: its outlines, edges and fills, where the
// layout puts them in the button.
TEST_F(Pieces, IconButtonsDrawTheirIcons) {
  Palette p = palette(t.app);
  struct Drawn {
    float x, y, w, h;
    ui::Edges border;
    bool filled;
  };
  using E = ui::Edges;
  // Places are measured from the button's corner. For split_right, the outline of 15 by 12 has a 1
  // pixel edge, leaving 13 by 10 inside from (5, 5); the inner box takes half of it, 6.5, and its
  // right edge is the dividing line. The widths add up too: 4 + 15 + 4 = 23, and 4 + 7 + 2 + 7 + 4
  // = 24.
  struct Case {
    PaneIcon icon;
    float width;
    std::vector<Drawn> boxes;
  } cases[] = {
      {PaneIcon::split_right, 23, {{4, 4, 15, 12, E::all(1), false}, {5, 5, 6.5f, 10, {0, 1, 0, 0}, false}}},
      {PaneIcon::split_down, 23, {{4, 4, 15, 12, E::all(1), false}, {5, 5, 13, 5, {0, 0, 1, 0}, false}}},
      {PaneIcon::zoom, 23, {{4, 4, 15, 12, E::all(1), false}, {7, 7, 9, 6, {}, true}}},
      {PaneIcon::open_beside, 24, {{4, 4, 7, 12, E::all(1), false}, {13, 4, 7, 12, E::all(1), true}}},
  };
  for (auto& c : cases) {
    ui::Element b = pane_icon_button("split-right-3", c.icon, "Split the pane right (Ctrl+Shift+D)", p);
    EXPECT_EQ(b.id_, "split-right-3");
    EXPECT_EQ(tip_of(b), "Split the pane right (Ctrl+Shift+D)");
    // The row aligns its child to the start, so the button keeps its own height of 20 and is not
    // stretched to the row's.
    ui::Element row = ui::div().items(ui::Align::start).child(std::move(b));
    ui::layout_tree(row, {200, 100}, t.app.text(), 16);
    const ui::Element& laid = row.children[0];
    EXPECT_EQ(laid.bounds.w, c.width);
    EXPECT_EQ(laid.bounds.h, 20);
    std::vector<Drawn> boxes;
    // A lambda can't name itself, so it is handed itself as the last argument in order to recurse.
    auto walk = [&](const ui::Element& e, float x, float y, auto& self) -> void {
      // The bounds are relative to the parent here, so the offsets are summed on the way down,
      // through plain wrappers as well.
      x += e.bounds.x, y += e.bounds.y;
      const ui::Edges& r = e.style.border;
      bool filled = e.style.background.has_value();
      // Leaves out the button itself and boxes that draw nothing, that is, those with neither a
      // fill nor an edge.
      if (&e != &laid && (filled || r.top || r.right || r.bottom || r.left))
        boxes.push_back({x, y, e.bounds.w, e.bounds.h, r, filled});
      for (auto& k : e.children) self(k, x, y, self);
    };
    // Starting at minus the button's own position cancels it in the first step, which puts the
    // button's corner at (0, 0).
    walk(laid, -laid.bounds.x, -laid.bounds.y, walk);
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(boxes.size(), c.boxes.size()) << int(c.icon);
    for (std::size_t i = 0; i < boxes.size(); i++) {
      const Drawn &got = boxes[i], &want = c.boxes[i];
      EXPECT_TRUE(got.x == want.x && got.y == want.y && got.w == want.w && got.h == want.h)
          << int(c.icon) << " box " << i << ": " << got.x << "," << got.y << " " << got.w << "x" << got.h;
      EXPECT_TRUE(got.border.top == want.border.top && got.border.right == want.border.right &&
                  got.border.bottom == want.border.bottom && got.border.left == want.border.left)
          << int(c.icon) << " box " << i;
      EXPECT_EQ(got.filled, want.filled) << int(c.icon) << " box " << i;
    }
  }
}

}  // namespace

namespace machine_name_test {

using namespace varlith;
using namespace varlith::workspace;

struct Here : desk_test::BareWorkspace {};

// This machine's name: the account's name for its slug, else its host name,
// else "This machine".
TEST_F(Here, TheAccountsNameComesBeforeTheHostName) {
  // Reads the workspace anew on each call, so the name follows the changes made in between.
  auto name = [&] { return this_machine_name(e->read(t.app)); };
  EXPECT_EQ(name(), "This machine");
  with([&](Workspace& ws, Cx&) {
    LocalReady r;
    r.version.slug = "here";
    r.version.hostname = "box";
    ws.machine.local_agent = r;
  });
  EXPECT_EQ(name(), "box");
  auto machines = [&](std::vector<core::machines::Machine> list) {
    with([&](Workspace& ws, Cx&) { poke(ws.model.machines).account_machines = std::move(list); });
  };
  // The named entry belongs to another slug, and the entry for "here" has an empty name. Neither
  // may be used, so the host name stays.
  machines({{.slug = "other", .name = "Studio"}, {.slug = "here", .name = ""}});
  EXPECT_EQ(name(), "box") << "an entry without a name";
  machines({{.slug = "other", .name = "Studio"}, {.slug = "here", .name = "Desk"}});
  EXPECT_EQ(name(), "Desk");
  // With the host name gone, the account's name still holds, so it does not depend on there being
  // one.
  with([&](Workspace& ws, Cx&) { std::get<LocalReady>(ws.machine.local_agent).version.hostname.clear(); });
  EXPECT_EQ(name(), "Desk");
}

}  // namespace machine_name_test
