#include "kelm/restore/snapshot.hpp"

#include <gtest/gtest.h>

#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;

struct SnapshotTestCanned : restore::Tmux {
  kelm::Result<std::string> answer;
  explicit SnapshotTestCanned(kelm::Result<std::string> a) : answer(std::move(a)) {}
  kelm::Result<std::string> Run(const restore::Ctx&, const std::vector<std::string>&) const override { return answer; }
};

// A snapshot file's text: a key renamed or moved in a record's table
// changes it, and a value of the wrong kind keeps its error.
TEST(Snapshot, FileTextRoundTripsAndWrongKindsKeepTheirErrors) {
  const std::string text =
      R"({"v":1,"id":"7","taken":2,"first":1,"server":{"pid":10,"start":11},"socket":"/tmp/s","sessions":[)"
      R"({"name":"main","created":3,"windows":[{"index":0,"name":"w","layout":"l","active":true,"panes":[)"
      R"({"index":0,"id":"%1","active":true,"cwd":"/c","command":"claude","args":"claude -c","title":"t",)"
      R"("agent":{"kind":"claude","id":"x"},"scrollback":"s","key":"k"},{"index":1,"id":"%2","active":false,)"
      R"("cwd":"/","command":"bash","agent":{"kind":"codex"}}],"restored":"r"},{"index":1,"name":"e","layout":"",)"
      R"("active":false,"panes":null}]},{"name":"follower","created":4,"groupOf":"main","windows":null}]})";
  auto again = [](const std::string& in) {
    auto r = snapshotFrom(Json::parse(in));
    return r ? to_json(*r).dump() : "error: " + r.error().message();
  };
  EXPECT_EQ(again(text), text);
  EXPECT_EQ(again("{}"), R"({"v":1,"id":"","taken":0,"first":0,"server":{"pid":0,"start":0},"sessions":null})");
  struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"[]", "error: json: cannot read a snapshot from array"},
      {R"({"server":3,"socket":4})", "error: json: server is not an object"},
      {R"({"taken":"2"})", "error: json: [json.exception.type_error.302] type must be number, but is string"},
      {R"({"sessions":[{"windows":[{"panes":[{"agent":{"kind":1}}]}]}]})",
       "error: json: [json.exception.type_error.302] type must be string, but is number"},
      {R"({"sessions":{}})",
       "error: json: [json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is object"},
  };
  for (const auto& c : cases) EXPECT_EQ(again(c.in), c.error) << c.in;
}

TEST(Snapshot, ProbeReadsTheFirstLineOnly) {
  struct Case {
    kelm::Result<std::string> answer;
    int state;
    int64_t pid, start;
  } cases[] = {
      {std::string("12|&|1700000000\n13|&|1\n"), 1, 12, 1700000000},
      {std::string("12\n"), 2, 0, 0},
      {std::string("0|&|1700000000\n"), 2, 0, 0},
      {std::string("12|&|0\n"), 2, 0, 0},
      {std::string(""), 2, 0, 0},
      {std::string("x|&|y|&|z"), 2, 0, 0},
      {kelm::fail("list-sessions: no server running on /tmp/tmux-0/default"), 0, 0, 0},
      {kelm::fail("signal: killed"), 2, 0, 0},
      {kelm::fail("timed out"), 2, 0, 0},
  };
  restore::Ctx ctx;
  for (const auto& c : cases) {
    auto p = Probe(ctx, SnapshotTestCanned(c.answer));
    EXPECT_EQ(p.state, c.state) << (c.answer ? *c.answer : c.answer.error().message());
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.start, c.start);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(unsure(restore::Ctx(stop.get_token()), kelm::Error("exit status 1")));
  EXPECT_FALSE(Capture(ctx, SnapshotTestCanned(std::string(""))));
}

TEST(Snapshot, IsShellAndServers) {
  struct Case {
    std::string command;
    bool shell;
  } cases[] = {{"bash", true},     {"/usr/bin/zsh", true}, {"-zsh", true},   {"login", true}, {"mksh", true},
               {"bashful", false}, {"", false},            {"--bash", false}, {"vim", false}, {"claude", false}};
  for (const auto& c : cases) EXPECT_EQ(IsShell(c.command), c.shell) << c.command;
  EXPECT_TRUE((Server{5, 9}).Same({5, 9}));
  EXPECT_FALSE((Server{5, 9}).Same({5, 8}));
  EXPECT_TRUE((Server{5, 0}).Same({5, 8}));
  EXPECT_FALSE((Server{0, 0}).Same({0, 0}));
}

TEST(Snapshot, AttachCountsAndFingerprint) {
  Snapshot s;
  s.sessions.push_back({"a", 1, "", {{0, "w", "L", true, {}, ""}}});
  auto& panes = s.sessions[0].windows[0].panes;
  for (auto [id, cmd] : {std::pair{"%1", "codex"}, {"%2", "claudette"}, {"%3", "vim"}, {"%4", "gemini"}}) {
    Pane p;
    p.id = id;
    p.command = cmd;
    p.title = "t";
    panes.push_back(p);
  }
  s.sessions.push_back({"b", 1, "a", {}});
  Snapshot same = s;
  s.Attach({{"%1", {"", "ignored"}}, {"%3", {"claude", "c3"}}});
  EXPECT_EQ(panes[0].agent, (Agent{"codex", ""}));
  EXPECT_FALSE(panes[1].agent);
  EXPECT_EQ(panes[2].agent, (Agent{"claude", "c3"}));
  EXPECT_EQ(panes[3].agent, (Agent{"gemini", ""}));
  auto c = s.Counts();
  EXPECT_EQ(c.sessions, 2);
  EXPECT_EQ(c.windows, 1);
  EXPECT_EQ(c.panes, 4);

  std::string base = same.fingerprint();
  EXPECT_EQ(base.size(), 16u);
  Snapshot moved = same;
  moved.id = "9";
  moved.taken = moved.first = 9;
  moved.server = {3, 3};
  moved.sessions[0].created = 77;
  moved.sessions[0].windows[0].panes[0].id = "%9";
  moved.sessions[0].windows[0].panes[0].title = "other";
  moved.sessions[0].windows[0].panes[0].scrollback = "/x.txt";
  EXPECT_EQ(moved.fingerprint(), base);
  std::vector<std::function<void(Snapshot&)>> changes = {
      [](Snapshot& x) { x.sessions[0].windows[0].panes[0].cwd = "/other"; },
      [](Snapshot& x) { x.sessions[0].windows[0].panes[0].args = "codex --x"; },
      [](Snapshot& x) { x.sessions[0].windows[0].panes[0].agent = Agent{"codex", "id"}; },
      [](Snapshot& x) { x.sessions[0].windows[0].name = "renamed"; },
      [](Snapshot& x) { x.sessions[0].windows[0].layout = "L2"; },
      [](Snapshot& x) { x.sessions[0].windows[0].restored = "2026-01-01T00:00:00Z"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Snapshot x = same;
    changes[i](x);
    EXPECT_NE(x.fingerprint(), base) << i;
  }
}

class CaptureLive : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    internal::clearForegroundCache();
  }
  Exec run() { return Exec(tmux->Command(), {"-L", socket}); }
  ViewTest views = [](std::string_view name, std::string_view group, const std::vector<std::string>& names) {
    return mux::IsInternalView(name, group, names);
  };
};

TEST_F(CaptureLive, GroupsViewsTitlesAndForegroundPrograms) {
  newSession("g");
  ASSERT_TRUE(raw({"split-window", "-t", "=g:", "-d"}));
  ASSERT_TRUE(raw({"new-window", "-t", "=g:", "-d", "-n", "second"}));
  ASSERT_TRUE(raw({"select-pane", "-t", "=g:0.1", "-T", "a|&|b"}));
  newView("h", "g");
  newView("g__abc", "g");
  std::string longArgs = "sleep 1000";
  std::vector<std::string> argv{"sleep", "1000"};
  while (longArgs.size() < 400) {
    longArgs += " 0";
    argv.push_back("0");
  }
  newSession("solo", argv);
  ASSERT_TRUE(raw({"set-option", "-p", "-t", "=solo:0.0", "@kelm-key", "k-1"}));

  auto snap = Capture(ctx, run(), views);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->v, 1);
  EXPECT_GT(snap->server.pid, 0);
  ASSERT_EQ(snap->sessions.size(), 3u);
  const Session& g = snap->sessions[0];
  EXPECT_EQ(g.name, "g");
  EXPECT_EQ(g.groupOf, "");
  ASSERT_EQ(g.windows.size(), 2u);
  EXPECT_EQ(g.windows[1].name, "second");
  ASSERT_EQ(g.windows[0].panes.size(), 2u);
  EXPECT_EQ(g.windows[0].panes[1].title, "a|&|b");
  EXPECT_EQ(g.windows[0].panes[0].args, "") << "a shell has no args";
  EXPECT_EQ(snap->sessions[1].name, "h");
  EXPECT_EQ(snap->sessions[1].groupOf, "g");
  EXPECT_TRUE(snap->sessions[1].windows.empty());
  const Pane& solo = snap->sessions[2].windows[0].panes[0];
  EXPECT_EQ(solo.command, "sleep");
  EXPECT_EQ(solo.args, longArgs.substr(0, 300));
  EXPECT_EQ(solo.key, "k-1");
  EXPECT_GT(solo.cwd.size(), 0u);
  EXPECT_EQ(to_json(*snap).dump().find("g__abc"), std::string::npos);

  // Without a session named like the group, the smallest name leads.
  ASSERT_TRUE(raw({"kill-session", "-t", "=g"}));
  newView("f", "h");
  auto again = Capture(ctx, run(), views);
  ASSERT_TRUE(again);
  std::map<std::string, std::string> groupOf;
  for (const auto& s : again->sessions) groupOf[s.name] = s.groupOf;
  EXPECT_EQ(groupOf["f"], "");
  EXPECT_EQ(groupOf["h"], "f");
  EXPECT_EQ(groupOf.count("g__abc"), 0u);
}

TEST_F(CaptureLive, NoServerNoSnapshot) {
  Exec none(tmux->Command(), {"-L", socket + "-none"});
  EXPECT_EQ(Probe(ctx, none).state, 0);
  EXPECT_FALSE(Capture(ctx, none));
}

}  // namespace
