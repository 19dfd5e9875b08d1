/*
 * Checks opening, closing, listing and pasting, from the text parsers up to whole operations on a
 * running tmux. The parser tests run on fixed strings, and CountingBackend stands in for a
 * multiplexer other than tmux to record which sessions AllWindows asks about. The live tests share
 * a TmuxServer fixture: they arrange sessions and views with raw commands, call one Tmux
 * operation, then read the result back from tmux. Several also confirm that a refused call left
 * windows or buffers untouched.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "kelm/mux/capability.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using kelm::testkit::TmuxServer;

TEST(TmuxOpen, ParsePanes) {
  // The blank line yields no pane, so five lines give four. The last one has a window index that
  // is no number and stops after the pane id.
  auto panes = internal::parsePanes(
      "@1|0|%1|bash|/dev/pts/1|0|shells\n"
      "@1|0|%2|true|/dev/pts/2|1|shells\n"
      "\n"
      "@2|3|%3|vim|/dev/pts/3|0|edit | build\n"
      "@4|x|%4\n");
  ASSERT_EQ(panes.size(), 4u);
  EXPECT_EQ(panes[0].Command, "");
  EXPECT_TRUE(panes[1].Dead);
  EXPECT_EQ(panes[1].Command, "") << "a dead pane runs nothing";
  EXPECT_EQ(panes[1].Proc, "true");
  EXPECT_EQ(panes[2].WindowIndex, 3);
  // The seventh field is taken whole, so the bar inside the name survives.
  EXPECT_EQ(panes[2].WindowName, "edit | build");
  EXPECT_FALSE(panes[2].Command.empty());
  // "x" reads as 0, and the fields missing from the short line read as empty.
  EXPECT_EQ(panes[3].WindowIndex, 0);
  EXPECT_EQ(panes[3].Proc, "");
}

TEST(TmuxOpen, SmallParsers) {
  // "|x" has no session name and "nobar" has no separator, so neither makes an entry; only the
  // first bar splits, which leaves "0|a|b" whole.
  auto by = internal::parseAllWindows("work|0|80|1\nwork|1|80|0\n|x\nnobar\nother|0|a|b\n");
  EXPECT_EQ(by, (std::map<std::string, std::string>{{"work", "0|80|1\n1|80|0"}, {"other", "0|a|b"}}));
  EXPECT_TRUE(internal::containsLine("@1\n @3 \n", "@3"));
  // "@30" contains "@3" but is another window.
  EXPECT_FALSE(internal::containsLine("@1\n@30\n", "@3"));
  std::set<std::string> names;
  // Fifty draws from 48 random bits practically never collide, so a repeat would mean the bytes
  // are not random.
  for (int i = 0; i < 50; ++i) {
    std::string n = internal::pasteBufferName();
    EXPECT_TRUE(RE2::FullMatch(n, "kelm-paste-[0-9a-f]{12}")) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 50u);
}

// Answers a fixed window list for any session and counts the questions.
class CountingBackend : public Multiplexer {
 public:
  // Mutable because ListWindows is const and still has to record the question.
  mutable std::vector<std::string> asked;
  std::vector<Action> Actions() const override { return {}; }
  std::vector<std::string> AttachArgs(const std::string&, const std::string&) const override { return {}; }
  bool Available() const override { return true; }
  std::string Command() const override { return "x"; }
  Result<> CreateSession(const Ctx&, const std::string&) const override { return {}; }
  bool HasSession(const Ctx&, const std::string&) const override { return true; }
  std::string ID() const override { return "zellij"; }
  bool IndependentClientSize() const override { return false; }
  Result<> KillSession(const Ctx&, const std::string&) const override { return {}; }
  std::string Label() const override { return "x"; }
  std::vector<SessionInfo> ListSessions(const Ctx&) const override { return {}; }
  std::vector<WindowInfo> ListWindows(const Ctx&, const std::string& s, const std::string&) const override {
    asked.push_back(s);
    // One session without windows, to show that it is asked but left out of the result.
    if (s == "s3") return {};
    WindowInfo w;
    w.Name = s;
    return {w};
  }
  bool Persistent() const override { return true; }
  Result<> Run(const Ctx&, const std::string&, const Action&, const std::string&, const std::string&) const override {
    return {};
  }
};

TEST(TmuxOpen, AllWindowsAsksTheFirstSessionsOfOtherBackends) {
  CountingBackend b;
  Ctx ctx;
  // Twenty sessions against a limit of 16: s0 to s15 are asked, and without the empty s3 fifteen
  // entries remain.
  std::vector<SessionInfo> sessions(20);
  for (int i = 0; i < 20; ++i) sessions[std::size_t(i)].Name = "s" + std::to_string(i);
  auto all = AllWindows(ctx, b, sessions, 16);
  EXPECT_EQ(b.asked.size(), 16u);
  EXPECT_EQ(all.size(), 15u) << "a session without windows is left out";
  EXPECT_FALSE(all.contains("s3"));
  EXPECT_EQ(all["s15"][0].Name, "s15");
  EXPECT_TRUE(AllWindows(ctx, b, {}, 16).empty());
}

class TmuxOpenLive : public TmuxServer {
 protected:
  std::string paneAt(const std::string& target) { return value(target, "#{pane_id}"); }
  // "?" marks a failed command, so a test expecting no buffers cannot pass just because the
  // listing failed.
  std::string buffers() { return raw({"list-buffers", "-F", "#{buffer_name}"}).value_or("?"); }
  // A session that does not exist gives an empty list here, not a failure.
  std::vector<std::string> windowNames(const std::string& session) {
    std::vector<std::string> out;
    if (auto ls = raw({"list-windows", "-t", "=" + session + ":", "-F", "#{window_name}"}))
      for (auto& l : internal::lines(*ls)) out.push_back(l);
    return out;
  }
};

TEST_F(TmuxOpenLive, AllWindowsAsksOnceAndDropsViews) {
  newSession("work");
  ASSERT_TRUE(raw({"new-window", "-t", "=work:"}));
  newSession("other");
  // The view shares the windows of work, so the server-wide listing reports them a second time
  // under work__ab12; that name was not asked for and must not appear.
  newView("work__ab12", "work");
  std::vector<SessionInfo> sessions(3);
  // "gone" has no session in tmux, so three names asked give two entries.
  sessions[0].Name = "work", sessions[1].Name = "other", sessions[2].Name = "gone";
  auto all = AllWindows(ctx, *tmux, sessions, 16);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["work"].size(), 2u);
  EXPECT_EQ(all["other"].size(), 1u);
  EXPECT_EQ(all["work"][1].Repo, "") << "the single listing looks up no repositories";
}

TEST_F(TmuxOpenLive, KillWindowOnlyInItsOwnSession) {
  newSession("work");
  ASSERT_TRUE(raw({"new-window", "-t", "=work:"}));
  newSession("other");
  // Both ids are read up front, so the refusals below can pair a real window with the wrong
  // session.
  std::string mine = value("=work:1", "#{window_id}"), theirs = value("=other:", "#{window_id}");
  // In order: an index instead of an id, a window of another session, an unknown id, an invalid
  // session name, a malformed id and a session that does not exist. They share one error, so a
  // caller cannot tell them apart.
  for (auto [session, window] : std::vector<std::pair<std::string, std::string>>{
           {"work", "1"}, {"work", theirs}, {"work", "@999"}, {"bad name", mine}, {"work", "@1x"}, {"missing", mine}}) {
    auto r = tmux->KillWindow(ctx, session, window);
    ASSERT_FALSE(r) << session << " " << window;
    EXPECT_TRUE(r.error().is(ErrNoSuchWindow())) << session << " " << window << ": " << r.error().message();
  }
  EXPECT_EQ(windowNames("other").size(), 1u);
  // The same id that was refused under the wrong names works under its own session, taking it from
  // two windows to one.
  ASSERT_TRUE(tmux->KillWindow(ctx, "work", mine));
  EXPECT_EQ(windowNames("work").size(), 1u);
}

TEST_F(TmuxOpenLive, PanesForTheClosePreview) {
  newSession("work");
  // Must be on before the split: otherwise tmux removes the pane as soon as "true" exits and there
  // is no dead pane to list.
  ASSERT_TRUE(raw({"set-option", "-g", "remain-on-exit", "on"}));
  ASSERT_TRUE(raw({"split-window", "-t", "=work:", "true"}));
  // The bar in the name checks that the listing's separator does not cut it.
  ASSERT_TRUE(raw({"new-window", "-t", "=work:", "-n", "a|b", "sleep", "100"}));
  ASSERT_TRUE(eventually([&] {
    auto dead = raw({"list-panes", "-s", "-t", "=work:", "-F", "#{pane_dead}"});
    return dead && dead->find('1') != std::string::npos;
  }));
  // The first window's shell may still be starting its own children on a
  // loaded machine: the preview is read once that shell sits idle.
  decltype(tmux->Panes(ctx, "work")) got;
  decltype(Preview("work", got->panes, got->processes)) preview;
  ASSERT_TRUE(eventually([&] {
    got = tmux->Panes(ctx, "work");
    // Three panes are expected: the first shell, the dead one beside it and the sleep in the
    // second window.
    if (!got || got->panes.size() != 3u) return false;
    preview = Preview("work", got->panes, got->processes);
    return preview.Windows.size() == 2u && preview.Windows[0].Running.empty();
  }));
  EXPECT_TRUE(got->processes);
  ASSERT_EQ(preview.Windows.size(), 2u);
  // The dead pane still counts as a pane of the window, although it has nothing running.
  EXPECT_EQ(preview.Windows[0].Panes, 2);
  EXPECT_TRUE(preview.Windows[0].Running.empty()) << "a shell and a dead pane run nothing";
  EXPECT_EQ(preview.Windows[1].Name, "a|b");
  ASSERT_EQ(preview.Windows[1].Running.size(), 1u);
  EXPECT_FALSE(preview.Windows[1].Running[0].Command.empty());
  EXPECT_FALSE(tmux->Panes(ctx, "bad name"));
  EXPECT_FALSE(tmux->Panes(ctx, "missing"));
}

TEST_F(TmuxOpenLive, NamedWindowIsFoundAgainByNameAndKey) {
  newSession("work");
  newView("work__ab12", "work");
  // Opened through the view, so work now has two windows and the view's current pane is in the new
  // one.
  ASSERT_TRUE(raw({"new-window", "-t", "=work__ab12:"}));
  std::string viewPane = paneAt("=work__ab12:");
  const std::vector<std::string> job{"sleep", "1000"};

  auto first = tmux->NamedWindow(ctx, viewPane, "ci #12 build", "job-7", dir, job);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->session, "work") << "a view's pane opens the window in its base session";
  // The same name and key find the first window again, so work holds three windows, not four. The
  // spaces and "#" in the name have to survive both the opening and the comparison.
  auto again = tmux->NamedWindow(ctx, viewPane, "ci #12 build", "job-7", dir, job);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->window, first->window);
  EXPECT_EQ(windowNames("work").size(), 3u);
  const std::string target = "=work:" + std::to_string(first->window);
  EXPECT_EQ(value(target, "#{window_name}"), "ci #12 build");
  // tmux reads the folder off the pane's process, which a loaded machine may
  // not have started yet.
  EXPECT_TRUE(eventually([&] { return value(target, "#{pane_current_path}") == dir; }))
      << value(target, "#{pane_current_path}");
  EXPECT_EQ(value("=work__ab12:", "#{pane_id}"), viewPane) << "the new window does not become current";

  // Only the key differs, which is enough to open a fourth window.
  auto other = tmux->NamedWindow(ctx, viewPane, "ci #12 build", "job-8", dir, job);
  ASSERT_TRUE(other);
  EXPECT_NE(other->window, first->window);
  EXPECT_EQ(windowNames("work").size(), 4u);

  // "%999" is a well-formed id, so it gets past the argument check and fails when tmux is asked
  // for its owner.
  auto bad = tmux->NamedWindow(ctx, "%999", "x", "k", dir, job);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrNoSuchPane()));
  // A session name in place of a pane, an empty window name and an empty command are each turned
  // down before tmux is asked.
  for (auto [pane, name, argv] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"work", "x", job}, {viewPane, "", job}, {viewPane, "x", {}}}) {
    auto r = tmux->NamedWindow(ctx, pane, name, "k", dir, argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad window");
  }
  EXPECT_EQ(Tmux("", "").NamedWindow(ctx, viewPane, "x", "k", dir, job).error().message(), "no tmux");
}

TEST_F(TmuxOpenLive, NewWindowPaneInTheClientsView) {
  newSession("work");
  newView("work__ab12", "work");
  auto made = tmux->NewWindowPane(ctx, "work", "ab12");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(ValidPaneID(made->pane));
  // The session starts with window 0, so the new one gets index 1.
  EXPECT_EQ(made->window, 1);
  EXPECT_EQ(value("=work__ab12:", "#{pane_id}"), made->pane) << "the client's view shows it";
  EXPECT_EQ(value("=work:", "#{window_index}"), "0") << "other clients keep their window";

  // The id fails ValidClient, so no view is tried and the session itself is the single target.
  auto plain = tmux->NewWindowPane(ctx, "work", "Not-Valid");
  ASSERT_TRUE(plain);
  EXPECT_EQ(value("=work:", "#{pane_id}"), plain->pane) << "an invalid client id opens it in the session";
  // Neither the view nor the session exists; the error comes after both were tried and names the
  // session.
  auto gone = tmux->NewWindowPane(ctx, "missing", "ab12");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "could not open a window in missing");
  EXPECT_EQ(Tmux("", "").NewWindowPane(ctx, "work", "").error().message(), "no tmux");

  EXPECT_EQ(tmux->FirstPane(ctx, "work"), value("=work:", "#{pane_id}"));
  EXPECT_FALSE(tmux->FirstPane(ctx, "missing"));
}

TEST_F(TmuxOpenLive, PasteTextTypesTextThatLooksLikeOptions) {
  // cat leaves the pasted text visible on the screen and does not interpret it as a shell would.
  newSession("work", {"cat"});
  std::string pane = paneAt("=work:");
  // A final ";" is a command separator to tmux unless written "\;".
  ASSERT_TRUE(tmux->PasteText(ctx, pane, "-x #{pane_id} hello;")) << "paste";
  // The paste returns before the terminal has shown the text. The match includes the final ";" and
  // the newline, so a lost semicolon or an expanded "#{pane_id}" would fail.
  EXPECT_TRUE(eventually([&] {
    auto screen = raw({"capture-pane", "-p", "-t", pane});
    return screen && screen->starts_with("-x #{pane_id} hello;\n");
  })) << raw({"capture-pane", "-p", "-t", pane}).value_or("");
  EXPECT_EQ(buffers(), "");

  // The buffer is set successfully here and the paste then fails, which exercises the cleanup
  // after the second step.
  auto gone = tmux->PasteText(ctx, "%999", "text");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNoSuchPane()));
  EXPECT_EQ(buffers(), "") << "a failed paste leaves no buffer";
  // "-t" would read as an option to tmux, and the id check stops it first.
  EXPECT_EQ(tmux->PasteText(ctx, "-t", "x").error().message(), "bad pane");
  EXPECT_EQ(Tmux("", "").PasteText(ctx, pane, "x").error().message(), "no tmux");
}

}  // namespace
