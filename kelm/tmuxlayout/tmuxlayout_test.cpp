/*
 * Checks Size, Pane and Fault in two ways: against tables of literal layouts, and against what a
 * running tmux reports. The tables pin down how differently the three read one text: only Fault
 * verifies the checksum, and Size looks no further than the root cell of a layout string. The live
 * tests drive a private server through TmuxServer, split and rearrange its window, and compare the
 * parsed boxes with tmux's own pane listing. Without tmux installed they skip themselves, and the
 * tables alone exercise the parser.
 */
#include "kelm/tmuxlayout/tmuxlayout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::tmuxlayout;

// A chain of containers with the one leaf, pane 7, at the given level.
std::string nested(int levels) {
  // Pane drops everything up to the first comma unread, so a made-up checksum serves here. One
  // level gives ab12,10x10,0,0{10x10,0,0,7}; zero levels leave the leaf itself as the root.
  std::string s = "ab12,";
  for (int i = 0; i < levels; ++i) s += "10x10,0,0{";
  s += "10x10,0,0,7";
  s += std::string(levels, '}');
  return s;
}

// In a layout string, width and height are converted separately, so one can fall to 0 while the
// other survives: 80x24x3 splits at the first x, 80 is read, and 24x3 is not wholly a number,
// giving 80 and 0. The JSON form is all or nothing: a root side of 0 or a field of the wrong type
// gives (0, 0).
TEST(TmuxLayout, Size) {
  struct Case {
    std::string layout;
    WindowSize want;
  };
  const std::vector<Case> cases = {
      {"b25d,80x24,0,0,2", {80, 24}},
      {"bb62,159x48,0,0{79x48,0,0,1,79x48,80,0,2}", {159, 48}},
      {"80x24,0,0,2", {0, 0}},  // no checksum: the part after the first "," is "0"
      {"", {0, 0}},
      {"b25d", {0, 0}},
      {"b25d,", {0, 0}},
      {"b25d,80x", {80, 0}},
      {"b25d,ax24,0,0,2", {0, 24}},
      {"b25d,80x24", {80, 24}},
      // Only the root's size is read; the rest is not checked.
      {"b25d,80x24,0,0{", {80, 24}},
      {"b25d,80x24,0,0,2 and more", {80, 24}},
      {"b25d,+80x-24,0,0,2", {80, -24}},
      {"b25d,80x24x3,0,0,2", {80, 0}},
      {"b25d,99999999999x24,0,0,2", {0, 24}},
      {R"({"L":{"t":"p","w":80,"h":24,"x":0,"y":0,"I":"%3"}})", {80, 24}},
      {R"({"L":{"t":"p","w":0,"h":24,"x":0,"y":0,"I":"%3"}})", {0, 0}},
      {R"({"L":{"t":"p","w":80,"h":24)", {0, 0}},
      {R"({"L":{"t":"p","w":"80","h":24}})", {0, 0}},
      {R"({"X":{"w":80,"h":24}})", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.layout), c.want) << c.layout;
}

TEST(TmuxLayout, Pane) {
  struct Case {
    std::string layout;
    std::string pane;
    Box want_pane;
    Box want_window;
  };
  // Box lists left and top before width and height, the reverse of the layout text: the cell
  // 79x48,80,0,2 is expected as {80, 0, 79, 48}.
  const Box w80{0, 0, 80, 24};
  // Prefixes such as "x" are accepted in these rows because Pane does not verify the checksum;
  // that is left to Fault. The window box keeps the root's own offsets too, as the row with 3,4
  // shows.
  const std::vector<Case> found = {
      {"b25d,80x24,0,0,2", "%2", w80, w80},
      {"bb62,159x48,0,0{79x48,0,0,1,79x48,80,0,2}", "%2", {80, 0, 79, 48}, {0, 0, 159, 48}},
      {"bb62,159x48,0,0{79x48,0,0,1,79x48,80,0,2}", "%1", {0, 0, 79, 48}, {0, 0, 159, 48}},
      // Taken from tmux 3.3a at 159x48, with what it reported for the pane.
      {"d03d,159x48,0,0,0", "%0", {0, 0, 159, 48}, {0, 0, 159, 48}},
      {"d463,159x48,0,0{79x48,0,0,0,79x48,80,0,1}", "%1", {80, 0, 79, 48}, {0, 0, 159, 48}},
      {"3777,159x48,0,0{79x48,0,0,0,79x48,80,0[79x24,80,0,1,79x23,80,25{39x23,80,25,2,39x23,120,25,3}]}",
       "%2",
       {80, 25, 39, 23},
       {0, 0, 159, 48}},
      {"3777,159x48,0,0{79x48,0,0,0,79x48,80,0[79x24,80,0,1,79x23,80,25{39x23,80,25,2,39x23,120,25,3}]}",
       "%3",
       {120, 25, 39, 23},
       {0, 0, 159, 48}},
      {"44d1,159x48,0,0[159x23,0,0{79x23,0,0,0,79x23,80,0,1},159x24,0,24{79x24,0,24,2,79x24,80,24,3}]",
       "%2",
       {0, 24, 79, 24},
       {0, 0, 159, 48}},
      {"x,80x24,0,0[80x12,0,0,4,80x11,0,13{40x11,0,13,5,39x11,41,13,6}]", "%6", {41, 13, 39, 11}, w80},
      // The last leaf with the number wins.
      {"x,80x24,0,0[80x12,0,0,5,80x11,0,13,5]", "%5", {0, 13, 80, 11}, w80},
      {"x,80x24,3,4,2", "%2", {3, 4, 80, 24}, {3, 4, 80, 24}},
      {"x,80x24,0,0,123456789", "%123456789", w80, w80},
      {nested(64), "%7", {0, 0, 10, 10}, {0, 0, 10, 10}},
      {R"({"L":{"t":"p","w":80,"h":24,"x":0,"y":0,"I":"%3"}})", "%3", w80, w80},
      {R"({"L":{"t":"h","w":80,"h":24,"x":0,"y":0,"c":[)"
       R"({"t":"p","w":40,"h":24,"x":0,"y":0,"I":"%1","i":0},)"
       R"({"t":"v","w":39,"h":24,"x":41,"y":0,"c":[{"t":"p","w":39,"h":12,"x":41,"y":0,"I":"%2"},)"
       R"({"t":"p","w":39,"h":11,"x":41,"y":13,"I":"%3"}]}]}})",
       "%3",
       {41, 13, 39, 11},
       w80},
  };
  for (const auto& c : found) {
    Placement p = Pane(c.layout, c.pane);
    EXPECT_TRUE(p.found) << c.layout << " " << c.pane;
    EXPECT_EQ(p.pane, c.want_pane) << c.layout << " " << c.pane;
    EXPECT_EQ(p.window, c.want_window) << c.layout << " " << c.pane;
  }

  // Many of these rows do contain the wanted pane, yet a single error elsewhere voids the result.
  // In "x,80x24,0,0,2," the cell for pane 2 is read and remembered, but the comma left over means
  // the text was not consumed, so nothing is returned. A bare "%" leaves an empty number, which no
  // leaf can match because a leaf needs at least one digit.
  const std::vector<std::pair<std::string, std::string>> not_found = {
      {"b25d,80x24,0,0,2", "2"},  // no "%"
      {"b25d,80x24,0,0,2", "%9"},
      {"b25d,80x24,0,0,2", "%"},
      {"b25d,80x24,0,0,2", "%02"},  // pane numbers compare as written
      {"b25d,80x24,0,0,2", ""},
      {"", "%2"},
      {"80x24", "%2"},
      {"x,80x24,0,0,2,", "%2"},  // text left over
      {"x,80x24,0,0,2}", "%2"},
      {"x,80x24,0,0{}", "%2"},             // empty container
      {"x,80x24,0,0{80x24,0,0,1]", "%1"},  // wrong closer
      {"x,80x24,0,0{80x24,0,0,1", "%1"},   // no closer
      {"x,80x24,0,0{80x24,0,0,1,}", "%1"},
      {"x,80x24,0,0{80x24,0,0,1;80x24,0,0,2}", "%1"},
      {"x,0x24,0,0,2", "%2"},  // zero root width
      {"x,80x0,0,0,2", "%2"},
      {"x,80x24,0,0,1234567890", "%1234567890"},  // 10 digits
      {"x,1234567890x24,0,0,2", "%2"},
      {"x,80x24,0,0", "%2"},
      {"x,80x24,0,2", "%2"},
      {"x,80,24,0,0,2", "%2"},
      {"x,-80x24,0,0,2", "%2"},
      {"x,80x24, 0,0,2", "%2"},
      {"x,80x24,0,0,%2", "%2"},
      {nested(65), "%7"},
      {R"({"L":{"t":"p","w":0,"h":24,"x":0,"y":0,"I":"%3"}})", "%3"},
      {R"({"L":{"t":"p","w":80,"h":24,"x":0,"y":0,"I":"%3"}})", "%4"},
      {R"({"L":{"t":"p","w":80,"h":24,"x":0,"y":0,"I":3}})", "%3"},
      {R"({"L":{"t":"p","w":80.5,"h":24,"I":"%3"}})", "%3"},
      {R"({"L":{"t":"p","w":80,"h":24,"I":"%3"}} trailing)", "%3"},
      {R"({"L":null})", "%3"},
      // A pane's own children are not searched.
      {R"({"L":{"t":"p","w":80,"h":24,"I":"%1","c":[{"t":"p","w":8,"h":2,"I":"%3"}]}})", "%3"},
      // A wrongly typed node anywhere makes the whole document unusable.
      {R"({"L":{"t":"h","w":80,"h":24,"c":[{"t":"p","w":8,"h":2,"I":"%3"},{"t":"p","w":"x"}]}})", "%3"},
  };
  for (const auto& [layout, pane] : not_found) {
    // Comparing with a default Placement also requires both boxes to be zero, so a half-filled
    // answer with found false would fail.
    EXPECT_EQ(Pane(layout, pane), Placement{}) << layout << " " << pane;
  }
}

TEST(TmuxLayout, JsonNestingLimit) {
  // Wraps the one pane in the given number of "h" containers, so the pane sits exactly at that
  // level, counting the root as level 0.
  auto tree = [](int levels) {
    std::string s = R"({"L":)";
    for (int i = 0; i < levels; ++i) s += R"({"t":"h","w":10,"h":10,"c":[)";
    s += R"({"t":"p","w":10,"h":10,"I":"%7"})";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s + "}";
  };
  // The search gives up only when the level exceeds 64: a pane at level 64 is still reached, and
  // one at 65 is not.
  EXPECT_TRUE(Pane(tree(64), "%7").found);
  EXPECT_FALSE(Pane(tree(65), "%7").found);
  // Depth far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(Pane(tree(20000), "%7").found);
  // The string parser stops on entering level 65, long before it could reach the leaf or the
  // closers.
  EXPECT_FALSE(Pane(nested(20000), "%7").found);
  // Size has no depth limit: the type check walks the tree with a list, and then only the root's
  // box is used.
  EXPECT_EQ(Size(tree(20000)), (WindowSize{10, 10}));
}

// What may reach select-layout: tmux's own form, checksum included; the rest
// is refused before tmux sees it.
TEST(TmuxLayout, Fault) {
  struct Case {
    std::string layout;
    std::string want;
  };
  // Fault tests the checksum first, then the grammar, then the sizes, so a row meant to reach a
  // later stage must carry the right checksum for its cells. For "0078,x" the sum of the single
  // character x is its code, hex 78, which lets the text through to the parser. Upper-case hex
  // digits count the same as lower-case ones, and the comma must be the fifth character, which is
  // why both three and five digits in front are refused.
  const std::vector<Case> cases = {
      {"b25f,80x24,0,0,2", ""},
      {"B25F,80x24,0,0,2", ""},
      {"5468,159x48,0,0{79x48,0,0,1,79x48,80,0,2}", ""},
      {"8f17,80x24,0,0{40x24,0,0[40x12,0,0,1,40x11,0,13,2],39x24,41,0,3}", ""},
      // What kills tmux 3.3a's server: no hex number in front.
      {"x", "no checksum"},
      {"x,80x24,0,0,2", "no checksum"},
      {",80x24,0,0,2", "no checksum"},
      {"{80x24,0,0,2}", "no checksum"},
      {"", "no checksum"},
      {"b25f", "no checksum"},
      {"b25,80x24,0,0,2", "no checksum"},
      {"b25fa,80x24,0,0,2", "no checksum"},
      {"b2 f,80x24,0,0,2", "no checksum"},
      {"0078,x", "not a layout of cells"},
      {"b25d,80x24,0,0,2", "the checksum does not match"},
      {"b25f,80x24,0,0,3", "the checksum does not match"},
      {"c85e,80x24,0,0", "not a layout of cells"},
      {"645b,80x24,0,0,", "not a layout of cells"},
      {"32d2,80x24,0,0{}", "not a layout of cells"},
      {"d95b,80x24,0,0,2,", "not a layout of cells"},
      {"d94f,80x24,0,0,2 ", "not a layout of cells"},
      {"a3b2,80x24,0,0{40x24,0,0,1]", "not a layout of cells"},
      {"d11d,80x24,0,0[40x24,0,0,1,]", "not a layout of cells"},
      // tmux's own form, but sizes that kill its server (tens of millions of
      // lines) or take it 100 MB, past the 10000 it bounds a window by.
      {"a002,80x99999999,0,0{40x99999999,0,0,1,39x99999999,41,0,2}", "a size or offset over 10000"},
      {"878e,999999999x999999999,0,0{499999999x999999999,0,0,1,499999999x999999999,500000000,0,2}",
       "a size or offset over 10000"},
      {"b958,80x999999,0,0{40x999999,0,0,1,39x999999,41,0,2}", "a size or offset over 10000"},
      {"bb66,10001x24,0,0,1", "a size or offset over 10000"},
      {"6c5e,80x10001,0,0,1", "a size or offset over 10000"},
      {"947e,80x24,10001,0,1", "a size or offset over 10000"},
      {"3f7f,80x24,0,10001,1", "a size or offset over 10000"},
      // The largest window tmux makes.
      {"6e2e,10000x10000,0,0{5000x10000,0,0,1,4999x10000,5001,0,2}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.layout), c.want) << c.layout;
  // Nesting past the parser's bound is refused without exhausting the stack.
  std::string deep;
  // Builds the cells without a checksum, since the checksum must be computed over exactly this
  // text.
  for (int i = 0; i < 20000; ++i) deep += "10x10,0,0{";
  deep += "10x10,0,0,7" + std::string(20000, '}');
  // Repeats tmux's rotate-and-add so that the refusal comes from the nesting bound; with a wrong
  // sum Fault would stop earlier with a different reason. For the two characters "80" the sum is
  // hex 38, then 1c plus 30, which is 4c.
  unsigned sum = 0;
  for (unsigned char ch : deep) sum = (((sum >> 1) + ((sum & 1) << 15)) + ch) & 0xffff;
  // Needs six bytes: four hex digits, the comma and the terminating zero. The mask to 16 bits
  // keeps the sum from printing more than four digits.
  char head[8];
  std::snprintf(head, sizeof head, "%04x,", sum);
  EXPECT_EQ(Fault(head + deep), "not a layout of cells");
}

// A private tmux server, killed at the end.
class TmuxServer {
 public:
  // The process id keeps test processes that run at once on different socket names, and each
  // object also gets its own directory for the socket.
  TmuxServer() : socket_("kelmtest-" + std::to_string(getpid())) {
    std::string tmpl = kelm::testkit::tempTemplate("kelm-layout");
    // mkdtemp writes the final name into the buffer it is given, so the template must be a
    // modifiable string. On failure it returns null, and dir_ stays empty.
    const char* d = mkdtemp(tmpl.data());
    dir_ = d ? d : "";
  }
  // The server must be told to quit while its socket directory still exists, since that socket is
  // the way to reach it. The error_code form keeps a failed removal from throwing out of the
  // destructor, and the empty check avoids removing a directory that was not made.
  ~TmuxServer() {
    tmux({"kill-server"});
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  kelm::RunResult tmux(std::vector<std::string> args) {
    kelm::RunOptions o;
    // These options belong to tmux itself and have to precede the command. The named socket keeps
    // the test away from the user's own server, and /dev/null as the configuration keeps personal
    // settings from changing sizes or layouts.
    o.argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"TMUX_TMPDIR", dir_}, {"TMUX", std::nullopt}};
    o.timeout = std::chrono::seconds(10);
    auto r = kelm::run(o);
    return r ? *r : kelm::RunResult{};
  }

  // A failed command is recorded but does not end the test, so the caller goes on with whatever
  // text came back. Trailing newlines are cut because Fault and Pane would treat them as part of
  // the layout and refuse it.
  std::string out(std::vector<std::string> args) {
    auto r = tmux(std::move(args));
    EXPECT_TRUE(r.ok()) << r.err;
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  std::string socket_;
  std::string dir_;
};

// Every pane's place as read from the layout matches what tmux itself says.
void expect_layout_matches_panes(TmuxServer& t, const std::string& window) {
  // The layout and the pane list come from two separate commands, so nothing may change the window
  // between them.
  std::string layout = t.out({"display-message", "-p", "-t", window, "#{window_layout}"});
  std::string panes =
      t.out({"list-panes", "-t", window, "-F", "#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{pane_height}"});
  std::istringstream in(panes);
  int count = 0;
  // None of the five fields contains a space, so reading word by word stays in step: one id, then
  // its four numbers.
  for (std::string id; in >> id; ++count) {
    Box want;
    in >> want.left >> want.top >> want.width >> want.height;
    Placement p = Pane(layout, id);
    EXPECT_TRUE(p.found) << layout << " " << id;
    EXPECT_EQ(p.pane, want) << layout << " " << id;
    // The size is fixed here, so a session passed to this helper must be 159x48 with its window
    // size held.
    EXPECT_EQ(p.window, (Box{0, 0, 159, 48})) << layout;
  }
  // Without this, an empty pane list would skip the loop and its checks unnoticed.
  EXPECT_GT(count, 0);
  EXPECT_EQ(Fault(layout), "") << layout;
  EXPECT_EQ(Size(layout), (WindowSize{159, 48})) << layout;
  EXPECT_FALSE(Pane(layout, "%99999").found) << layout;
}

TEST(TmuxLayout, RealTmuxLayouts) {
  if (!kelm::look_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  TmuxServer t;
  ASSERT_TRUE(t.tmux({"new-session", "-d", "-s", "lay", "-x", "159", "-y", "48"}).ok());
  // With a manual size the window keeps its 159x48 instead of following attached clients.
  ASSERT_TRUE(t.tmux({"set-option", "-t", "lay", "window-size", "manual"}).ok());
  expect_layout_matches_panes(t, "lay:0");

  // Side by side, then one half stacked, then a split inside the stack.
  ASSERT_TRUE(t.tmux({"split-window", "-h", "-t", "lay:0"}).ok());
  expect_layout_matches_panes(t, "lay:0");
  ASSERT_TRUE(t.tmux({"split-window", "-v", "-t", "lay:0"}).ok());
  // A new pane becomes the active one, and splitting a window splits its active pane, so each
  // split lands inside the previous one. The result is a row holding a column holding another row.
  ASSERT_TRUE(t.tmux({"split-window", "-h", "-t", "lay:0"}).ok());
  expect_layout_matches_panes(t, "lay:0");
  std::string layout = t.out({"display-message", "-p", "-t", "lay:0", "#{window_layout}"});
  // Confirms that both kinds of container really occurred, "[" for cells stacked vertically and
  // "{" for cells side by side; otherwise the comparisons above would prove less than intended.
  EXPECT_NE(layout.find('['), std::string::npos) << layout;
  EXPECT_NE(layout.find('{'), std::string::npos) << layout;

  // Each preset rearranges the same four panes, giving further tree shapes without new splits.
  for (const char* preset : {"tiled", "even-vertical", "main-vertical"}) {
    ASSERT_TRUE(t.tmux({"select-layout", "-t", "lay:0", preset}).ok());
    expect_layout_matches_panes(t, "lay:0");
  }
}

// The bound on sizes leaves every layout tmux writes sendable, up to the
// largest window it makes, and tmux takes such a layout back.
TEST(TmuxLayout, TheLargestWindowTmuxMakesIsSendable) {
  if (!kelm::look_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  TmuxServer t;
  ASSERT_TRUE(t.tmux({"new-session", "-d", "-s", "big", "-x", "10000", "-y", "10000"}).ok());
  ASSERT_TRUE(t.tmux({"set-option", "-t", "big", "window-size", "manual"}).ok());
  // If tmux ever allowed a wider window, a layout it wrote could exceed kMaxExtent and Fault would
  // refuse it; this line would show that.
  EXPECT_FALSE(t.tmux({"resize-window", "-t", "big:0", "-x", "10001"}).ok()) << "tmux's own bound";
  ASSERT_TRUE(t.tmux({"split-window", "-h", "-t", "big:0"}).ok());
  ASSERT_TRUE(t.tmux({"split-window", "-v", "-t", "big:0"}).ok());
  std::string layout = t.out({"display-message", "-p", "-t", "big:0", "#{window_layout}"});
  EXPECT_EQ(Size(layout), (WindowSize{10000, 10000})) << layout;
  EXPECT_EQ(Fault(layout), "") << layout;
  ASSERT_TRUE(t.tmux({"select-layout", "-t", "big:0", "tiled"}).ok());
  // The arrangement must really have changed, or restoring the saved layout below would prove
  // nothing.
  ASSERT_NE(t.out({"display-message", "-p", "-t", "big:0", "#{window_layout}"}), layout);
  ASSERT_TRUE(t.tmux({"select-layout", "-t", "big:0", layout}).ok());
  // The same text coming back shows that tmux accepted the layout and applied it unchanged.
  EXPECT_EQ(t.out({"display-message", "-p", "-t", "big:0", "#{window_layout}"}), layout);
}

}  // namespace
