/*
 * Checks how pane listings are parsed, searched and acted on. The TmuxPanes tests hand text or
 * ready-made rows to the helpers and need no server. The TmuxPanesLive tests prepare real sessions
 * with raw tmux commands, call the backend, then read tmux's own format values back to judge the
 * outcome. A pane can be named by bare id (%3), by session and id (work:%3) or by window and index
 * (1.0), and much of what is checked is which of these forms match where.
 */
#include <gtest/gtest.h>

#include "kelm/mux/capability.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using kelm::testkit::TmuxServer;

// One pane-row line: the fields in listing order.
std::string row(std::string window, std::string pane, std::string dead, std::string six, std::string zoomed,
                std::string layout, std::string name, std::string proc = "bash") {
  // The window number serves twice, as index and as @ id. The argument six brings five bars of its
  // own, so a full line has 17 fields. The name must stay last, since it may contain bars itself.
  return window + "|@" + window + "|0|" + pane + "|1|" + proc + "|/dev/pts/9|" + dead + "|" + six + "|" + zoomed + "|" +
         layout + "|" + name;
}

TEST(TmuxPanes, ParseGeometry) {
  using V = std::vector<std::string>;
  struct Case {
    // Left, top, width, height, window width, window height. A pane must end within its window: 80
    // + 79 = 159 fits, 81 + 79 = 160 does not, and downwards 1 + 48 = 49 is more than 48. Blanks
    // around a number are accepted; zero sizes, negative or empty values and a missing sixth field
    // are not.
    V six;
    // The row of largest 64-bit values expects a refusal too: left plus width does not fit the
    // type there, so a wrapped sum must not pass for a small one.
    bool ok;
  } cases[] = {
      {{"80", "0", "79", "48", "159", "48"}, true},
      {{" 0", "0 ", "159", "48", "159", "48"}, true},
      {{"81", "0", "79", "48", "159", "48"}, false},  // one past the window's right edge
      {{"0", "1", "10", "48", "159", "48"}, false},
      {{"0", "0", "0", "48", "159", "48"}, false},
      {{"0", "0", "10", "0", "159", "48"}, false},
      {{"0", "0", "10", "10", "0", "48"}, false},
      {{"-1", "0", "10", "10", "159", "48"}, false},
      {{"x", "0", "10", "10", "159", "48"}, false},
      {{"", "0", "10", "10", "159", "48"}, false},
      {{"9223372036854775807", "0", "9223372036854775807", "1", "9223372036854775807", "1"}, false},
      {{"0", "0", "10", "10", "159"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::parseGeometry(c.six).has_value(), c.ok) << c.six[0] << "," << c.six[2];
  auto g = internal::parseGeometry({"80", "0", "79", "48", "159", "48"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Left, 80);
  EXPECT_EQ(g->WindowWidth, 159);
}

TEST(TmuxPanes, ParsePaneRows) {
  // Two panes of 79 columns with a border column between them, hence the second one's left edge at
  // 80. The last number of each cell is the pane id without its percent sign.
  const std::string layout = "d463,159x48,0,0{79x48,0,0,0,79x48,80,0,1}";
  auto rows = internal::parsePaneRows(
      row("1", "%0", "0", "0|0|79|48|159|48", "0", layout, "edit | build") + "\n" +
      row("1", "%1", "0", "1|1|1|1|159|48", "0", layout, "w") + "\n" +       // layout wins over the fields
      row("1", "%2", "1", "0|0|79|48|159|48", "0", layout, "dead") + "\n" +  // dead: not listed
      "   \n" + row("2", "%3", "0", "0|0|80|24|80|24", "0", "garbage", "fallback", "vim") + "\n" +
      row("3", "%4", "0", "0|0|80|24|80|24", "1", "garbage", "zoomed") + "\n" +
      row("4", "%5", "0", "1|0|80|24|80|24", "0", "garbage", "too wide") + "\n" + "7|@7|2|%9");
  // Eight lines go in; the dead pane and the blank line drop out.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].WindowName, "edit | build");
  EXPECT_EQ(rows[0].WindowID, "@1");
  EXPECT_TRUE(rows[0].Active);
  EXPECT_EQ(rows[0].proc, "bash");
  EXPECT_EQ(rows[0].Command, "");  // a shell has no label
  ASSERT_TRUE(rows[1].Geometry);
  // This line's own fields said left 1 and width 1; the values expected here come from the
  // layout's cell for %1.
  EXPECT_EQ(rows[1].Geometry->Left, 80);
  EXPECT_EQ(rows[1].Geometry->Width, 79);
  ASSERT_TRUE(rows[2].Geometry);
  // %2 was dropped, so %3 moves up to this place. Its layout cannot be read, and the six fields
  // are used instead.
  EXPECT_EQ(rows[2].ID, "%3");
  EXPECT_EQ(rows[2].Geometry->Width, 80);
  EXPECT_FALSE(rows[2].Command.empty());
  // The six fields of this row would parse, but it is zoomed and its layout is unreadable, so no
  // geometry is given.
  EXPECT_FALSE(rows[3].Geometry);
  EXPECT_TRUE(rows[3].Zoomed);
  // 1 + 80 = 81 columns do not fit a window of 80, so the fallback fields are refused while the
  // row itself stays listed.
  EXPECT_FALSE(rows[4].Geometry);
  // Without a geometry the key is left out of the JSON.
  EXPECT_FALSE(Json(rows[4]).contains("geometry"));
  // A short line is padded: numbers read as 0, flags as false.
  EXPECT_EQ(rows[5].Window, 7);
  EXPECT_EQ(rows[5].Index, 2);
  EXPECT_EQ(rows[5].ID, "%9");
  EXPECT_FALSE(rows[5].Active);
}

TEST(TmuxPanes, PickLocation) {
  // Stands for a backend that reports ids just as they were listed; qualify below puts the session
  // in front.
  auto bare = [](const std::string&, const std::string& raw) { return raw; };
  const std::string work = "%7|2|1|work|logs | tail\n", v1 = "%7|3|1|work__x1|logs | tail\n",
                    v2 = "%7|4|1|work__y2|logs | tail\n";
  // The base session's line must win wherever it stands among the lines of its views.
  for (const auto& out : {work + v1 + v2, v1 + work + v2, v1 + v2 + work}) {
    auto loc = internal::pickLocation("%1|0|0|other|x\n" + out, "%7", bare);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->Session, "work");
    EXPECT_EQ(loc->Window, 2);  // the real session's line
    EXPECT_EQ(loc->WindowName, "logs | tail");
    EXPECT_EQ(loc->ID, "%7");
  }
  // With views alone, the first line decides the window, and the session name is cut at the double
  // underscore: work__y2 gives work.
  auto view = internal::pickLocation(v2 + v1, "%7", bare);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Session, "work");
  EXPECT_EQ(view->Window, 4);  // the first view's line
  // The cut is made at the first double underscore, so my__own__s gives my and not my__own.
  auto own = internal::pickLocation("%8|0|0|my__own__s|x\n", "%8", bare);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Session, "my");
  // The first line has too few fields to use, and %70 must not match %7 by its beginning.
  EXPECT_FALSE(internal::pickLocation("%7|1|1\n%70|1|1|work|x\n", "%7", bare));
  auto qualify = [](const std::string& s, const std::string& raw) { return QualifyPane(s, raw); };
  auto psmux = internal::pickLocation(work, "work:%7", qualify);
  ASSERT_TRUE(psmux);
  EXPECT_EQ(psmux->ID, "work:%7");
  // The same target that matched above finds nothing here, because the ids being compared no
  // longer carry a session.
  EXPECT_FALSE(internal::pickLocation(work, "work:%7", bare));
}

TEST(TmuxPanes, FindPane) {
  std::vector<PaneRow> rows(3);
  rows[0].ID = "%3", rows[0].Window = 0, rows[0].Index = 0;
  rows[1].ID = "work:%7", rows[1].Window = 1, rows[1].Index = 0;
  rows[2].ID = "%8", rows[2].Window = 1, rows[2].Index = 1;
  struct Case {
    std::string target;
    // A bare %7 finds the row stored as work:%7, but a target that names a session must equal the
    // stored id: work:%3 does not find a plain %3. The form 1.0 means window 1, index 0.
    int want;  // index into rows, -1 for none
  } cases[] = {
      {"%3", 0},  {"%7", 1},  {"work:%7", 1}, {"other:%7", -1}, {"work:%3", -1},
      {"1.1", 2}, {"1.0", 1}, {"0.0", 0},     {"2.0", -1},      {"%9", -1},
  };
  for (const auto& c : cases) {
    // The result points into rows, so the address is compared and not just the content; it holds
    // only while the vector is left unchanged.
    const PaneRow* got = internal::findPane(rows, c.target);
    if (c.want < 0)
      EXPECT_EQ(got, nullptr) << c.target;
    else
      EXPECT_EQ(got, &rows[std::size_t(c.want)]) << c.target;
  }
}

TEST(TmuxPanes, TargetsOfEachForm) {
  Tmux tmux("tmux", "");
  // Pane ids are unique across a tmux server, so the session is dropped from the target whether or
  // not it was written there.
  EXPECT_EQ(tmux.paneTarget("work", "%3"), "%3");
  EXPECT_EQ(tmux.paneTarget("work", "work:%3"), "%3");
  EXPECT_EQ(tmux.paneOut("work", "%3"), "%3");
  // The second option switches to the psmux forms, where the session is part of both targets and
  // reported ids.
  Tmux psmux("psmux", "", {"", true});
  EXPECT_EQ(psmux.paneTarget("work", "%3"), "work:.%3");
  // With no session argument, the one written in the target is used; with neither, the bare id is
  // passed on.
  EXPECT_EQ(psmux.paneTarget("", "other:%3"), "other:.%3");
  EXPECT_EQ(psmux.paneTarget("", "%3"), "%3");
  EXPECT_EQ(psmux.paneOut("work", "%3"), "work:%3");
  EXPECT_EQ(psmux.paneOut("", "%3"), "%3");
}

class TmuxPanesLive : public TmuxServer {
 protected:
  std::string paneAt(const std::string& target) { return value(target, "#{pane_id}"); }
  // Looks a row up by id so that tests need not rely on listing order. Returns null when it is
  // absent; the pointer lives as long as rows.
  const PaneRow* byID(const std::vector<PaneRow>& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.ID == id) return &r;
    return nullptr;
  }
};

TEST_F(TmuxPanesLive, GeometryOfSideBySidePanesAndNoDeadPanes) {
  ASSERT_TRUE(raw({"new-session", "-d", "-x", "159", "-y", "48", "-s", "work"})) << failure;
  std::string left = paneAt("=work:");
  ASSERT_TRUE(raw({"split-window", "-h", "-t", "=work:"})) << failure;
  // A split makes the new pane active, so the same session target now answers the right-hand pane.
  std::string right = paneAt("=work:");
  // Must be set before the next split: otherwise the pane would vanish when its program ends and
  // there would be no dead pane to leave out.
  ASSERT_TRUE(raw({"set-option", "-w", "-t", "=work:", "remain-on-exit", "on"}));
  ASSERT_TRUE(raw({"split-window", "-v", "-t", left, "true"}));
  // The program ends in its own time, so the test waits until tmux reports the pane dead before
  // listing.
  ASSERT_TRUE(eventually([&] {
    auto dead = raw({"list-panes", "-t", "=work:", "-F", "#{pane_dead}"});
    return dead && dead->find('1') != std::string::npos;
  }));

  auto rows = tmux->ListPanes(ctx, "work");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << "the dead pane is not listed";
  const PaneRow* r = byID(*rows, right);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Geometry);
  EXPECT_EQ(Json(*r->Geometry).dump(),
            R"({"left":80,"top":0,"width":79,"height":48,"windowWidth":159,"windowHeight":48})");
  // The dead pane was split off the left one and took index 1, which pushes the right pane to 2.
  // Indexes of listed panes can therefore have gaps.
  EXPECT_EQ(r->Index, 2);
  EXPECT_FALSE(r->Active);
  EXPECT_NE(byID(*rows, left), nullptr);

  EXPECT_FALSE(tmux->ListPanes(ctx, "no such"));
  EXPECT_FALSE(tmux->ListPanes(ctx, "missing"));
  ASSERT_TRUE(raw({"new-session", "-d", "-s", "work2"}));
  EXPECT_EQ(tmux->ListPanes(ctx, "work")->size(), 2u) << "exactly the named session, not one starting with it";
}

TEST_F(TmuxPanesLive, LocatingPanes) {
  newSession("work");
  ASSERT_TRUE(raw({"rename-window", "-t", "=work:", "logs | tail"}));
  std::string pane = paneAt("=work:");
  // A view shares the windows of its base, so tmux lists the pane under both names; the answer
  // must still be the base.
  newView("work__x1", "work");

  auto loc = tmux->LocatePane(ctx, pane);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Session, "work");
  EXPECT_EQ(loc->WindowName, "logs | tail");
  EXPECT_EQ(loc->ID, pane);
  EXPECT_FALSE(tmux->LocatePane(ctx, "work:" + pane)) << "tmux lists bare ids only";
  EXPECT_FALSE(tmux->LocatePane(ctx, "%999"));
  EXPECT_FALSE(tmux->LocatePane(ctx, "-a"));

  auto rows = tmux->ListPanes(ctx, "work");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].WindowName, "logs | tail");
}

TEST_F(TmuxPanesLive, PaneActions) {
  newSession("work");
  ASSERT_TRUE(raw({"new-window", "-t", "=work:1"}));
  std::string p10 = paneAt("=work:1.0");
  ASSERT_TRUE(raw({"split-window", "-t", "=work:1"}));
  std::string p11 = paneAt("=work:1.1");
  // Puts the base session and the view on window 0 while the panes under test are in window 1, so
  // a change of window in either one shows.
  ASSERT_TRUE(raw({"select-window", "-t", "=work:0"}));
  newView("work__ab12", "work");
  ASSERT_TRUE(raw({"select-window", "-t", "=work__ab12:0"}));

  // Unzooming a pane that is not zoomed succeeds and changes nothing.
  auto r = tmux->RunPane(ctx, "work", "unzoom", "1.0", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, p10);
  EXPECT_EQ(r->Window, 1);
  EXPECT_EQ(r->Pane, 0);
  EXPECT_FALSE(r->Zoomed);
  EXPECT_EQ(value("=work:1", "#{window_zoomed_flag}"), "0");

  r = tmux->RunPane(ctx, "work", "zoom-pane", p10, "ab12");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Zoomed);
  EXPECT_FALSE(r->Unknown);
  EXPECT_EQ(value("=work__ab12:", "#{window_index}"), "1") << "the client's view shows the pane's window";
  EXPECT_EQ(value("=work:", "#{window_index}"), "0") << "the base session keeps its window";
  // The zoom command of tmux is a toggle, so repeating the action must not simply send it again.
  r = tmux->RunPane(ctx, "work", "zoom-pane", p10, "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Zoomed) << "no second toggle";
  EXPECT_EQ(value("=work:1", "#{window_zoomed_flag}"), "1");

  r = tmux->RunPane(ctx, "work", "unzoom", p11, "");  // zoomed, but not the active pane
  ASSERT_TRUE(r);
  EXPECT_EQ(value("=work:1", "#{window_zoomed_flag}"), "1");
  r = tmux->RunPane(ctx, "work", "unzoom", p10, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Zoomed);
  EXPECT_EQ(value("=work:1", "#{window_zoomed_flag}"), "0");

  r = tmux->RunPane(ctx, "work", "select-pane", "1.1", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(value("=work:1", "#{pane_id}"), p11);
  EXPECT_FALSE(r->Zoomed);

  // A session-qualified id, an unknown id and a window that does not exist all end in the same
  // error.
  for (auto target : {"work:" + p10, std::string("%999"), std::string("7.0")}) {
    auto bad = tmux->RunPane(ctx, "work", "select-pane", target, "");
    ASSERT_FALSE(bad) << target;
    EXPECT_TRUE(bad.error().is(ErrNoSuchPane())) << target;
  }
  auto notPane = tmux->RunPane(ctx, "work", "next-window", p10, "");
  ASSERT_FALSE(notPane);
  EXPECT_EQ(notPane.error().message(), "not a pane action");
  // A missing session is not an error: the call succeeds with Unknown set, so callers have to look
  // at that flag before using the other fields.
  auto unknown = tmux->RunPane(ctx, "missing", "select-pane", p10, "");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->Unknown);
  EXPECT_EQ(Json(*unknown).dump(), R"({"id":"","window":0,"pane":0,"zoomed":false,"unknown":true})");
}

TEST_F(TmuxPanesLive, CwdAndKey) {
  newSession("work", {"-c", dir});
  std::string pane = paneAt("=work:");
  EXPECT_EQ(tmux->PaneCwd(ctx, pane), dir);
  // A pane with no process to read a folder off (its program ended, or has
  // not started yet) answers the folder it was opened in.
  const std::string other = dir + "/other";
  std::filesystem::create_directories(other);
  // Has to come before the window is made, or the pane would be gone before its folder could be
  // asked.
  ASSERT_TRUE(raw({"set-option", "-g", "remain-on-exit", "on"}));
  auto ended = raw({"new-window", "-d", "-t", "=work:", "-c", other, "-P", "-F", "#{pane_id}", "true"});
  ASSERT_TRUE(ended);
  const std::string gone(trim(*ended));
  ASSERT_TRUE(testkit::eventually([&] { return value(gone, "#{pane_dead}") == "1"; }));
  EXPECT_EQ(tmux->PaneCwd(ctx, gone), other);
  EXPECT_FALSE(tmux->PaneCwd(ctx, "bad"));
  EXPECT_FALSE(tmux->PaneCwd(ctx, "%999"));
  // A pane without a key and a pane that does not exist both answer an empty string, so the result
  // cannot tell them apart.
  EXPECT_EQ(tmux->PaneKey(ctx, pane), "");
  ASSERT_TRUE(raw({"set-option", "-p", "-t", pane, "@kelm-key", "k-42"}));
  EXPECT_EQ(tmux->PaneKey(ctx, pane), "k-42");
  EXPECT_EQ(tmux->PaneKey(ctx, "nope"), "");
}

}  // namespace
