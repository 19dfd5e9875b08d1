// Subagents, teams, Claude session discovery, chat support, the graph and
// the saved pane file: the pure parts with tables of cases, the Watcher's
// parts through the agent's real router on a loopback server, with Claude
// Code's folders laid out in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kelm/gate/auth.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/watch/watcher.hpp"
#include "kelm/watch/watcher_testing.hpp"

namespace kelm::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks subagents, teams, sessions and graphs on two levels. The first tests call parsers and
// builders directly with made-up text, panes and times, so every limit can be hit exactly. The
// ChatAndGraph tests instead post hooks through the HTTP router and read the outcome back from its
// API or from the Watcher behind it. Files the code is to find are written under temporary folders
// handed to it as Claude's configuration folder.
constexpr const char* kTeamsToken = "0123456789abcdef0123456789abcdef";

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Foreground, PsLinesAndElapsedTimes) {
  // Two lines survive: 4713 has differing second and third columns, 4714 lacks its time, and the
  // last has no numeric pid. The result puts 4711 before 4712, the reverse of the input.
  auto got = parseForeground(
      "4712 4711 4711 00:05\n 4711 4711 4711 01:02:03\n4713 4700 4711 00:01\n4714 4711 4711\nx 4711 4711 00:01\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 4711);
  EXPECT_EQ(got[0].elapsed, 1h + 2min + 3s);
  EXPECT_EQ(got[1].pid, 4712);
  EXPECT_EQ(got[1].elapsed, 5s);
  struct {
    const char* text;
    std::optional<std::chrono::seconds> want;
  } cases[] = {{"2-03:04:05", 2 * 24h + 3h + 4min + 5s}, {"07:30", 7min + 30s}, {"5", std::nullopt},
               {"1:2:3:4", std::nullopt}, {"x-01:00", std::nullopt}, {"01:-1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseEtime(c.text), c.want) << c.text;
  // A real terminal: this test's own process has none, so ps answers nothing.
  EXPECT_TRUE(foregroundProcs("").empty());
}

TEST(Teams, CommandLineArguments) {
  auto t = parseTeamArgs({"claude", "--agent-id", "x", "--team-name", "\"alpha\"", "--agent-name=bob",
                          "--parent-session-id", "s1"});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (teamArgs{"alpha", "bob", "s1"}));
  // A team name without --agent-id is not enough.
  EXPECT_FALSE(parseTeamArgs({"claude", "--team-name", "alpha", "--agent-name=bob"}));
  // The option is the last word, so its value stays empty and there is no team.
  EXPECT_FALSE(parseTeamArgs({"claude", "--agent-id", "x", "--team-name"}));
  paneState ps;
  EXPECT_TRUE(needArgs(nullptr, "claude", "/dev/pts/1", 0));
  EXPECT_FALSE(needArgs(nullptr, "bash", "/dev/pts/1", 0));
  EXPECT_FALSE(needArgs(nullptr, "claude", "", 0));
  // The key joins command and terminal just as needArgs builds it; without an exact match every
  // later case would be true.
  ps.team.argsKey = "claude|/dev/pts/1";
  ps.team.argsAt = 1000;
  // 19 seconds after the last read is too early, while 39 seconds is past the 30 second wait. A
  // new terminal does not wait at all.
  EXPECT_FALSE(needArgs(&ps, "claude", "/dev/pts/1", 20000));
  EXPECT_TRUE(needArgs(&ps, "claude", "/dev/pts/1", 40000));
  EXPECT_TRUE(needArgs(&ps, "claude", "/dev/pts/2", 20000));
  // Once arguments are known they are not read again for the same key, even after the wait.
  ps.team.args = teamArgs{"a", "b", ""};
  EXPECT_FALSE(needArgs(&ps, "claude", "/dev/pts/1", 40000));
}

TEST(Texts, TitlesDescriptionsAndCuts) {
  EXPECT_EQ(titleText("✳ fix the login page"), "fix the login page");
  EXPECT_EQ(titleText("fix the login page"), "fix the login page");
  // Only a leading symbol is taken off; a title that starts with a number keeps it.
  EXPECT_EQ(titleText("12 steps"), "12 steps");
  EXPECT_EQ(titleText("✳ x"), "x");
  EXPECT_EQ(collapseSpace("  scan  the\nrepo\t "), "scan the repo");
  // The ellipsis counts towards the limit: 79 letters and the mark make 80 characters. Exactly 80
  // pass uncut.
  EXPECT_EQ(cutText(std::string(100, 'a'), 80), std::string(79, 'a') + "…");
  EXPECT_EQ(cutText(std::string(80, 'a'), 80), std::string(80, 'a'));
}

TEST(Subagents, SpawnsItemsAndPruning) {
  auto w = New(Options{});
  paneState ps;
  auto pre = [&](const char* tool, const char* typ, const char* desc, int64_t at) {
    // The time is passed in, so the age and order of spawns do not depend on the real clock.
    WatcherTest::noteSpawn(*w, ps, "PreToolUse", Json{{"tool_use_id", tool}, {"agent_subtype", typ}, {"agent_desc", desc}}, at);
  };
  // Two calls of one type: the first start takes the older description.
  pre("t1", "Explore", "first", 1000);
  pre("t2", "Explore", "second", 1100);
  WatcherTest::subStart(*w, ps, "a1", "Explore", 1200);
  WatcherTest::subStart(*w, ps, "a2", "Explore", 1300);
  ASSERT_EQ(ps.pub.subagents.items.size(), 2u);
  EXPECT_EQ(ps.pub.subagents.items[0].description, "first");
  EXPECT_EQ(ps.pub.subagents.items[1].description, "second");
  // A reference names the subagent before it starts, over an older spawn.
  pre("t3", "Plan", "older", 2000);
  pre("t4", "Plan", "by ref", 2001);
  // The subagent has no item yet, so the reference is stored on spawn t4 and waits for the start
  // of a4.
  WatcherTest::noteSpawn(*w, ps, "PostToolUse", Json{{"tool_use_id", "t4"}, {"agent_ref", "a4"}}, 2002);
  WatcherTest::subStart(*w, ps, "a4", "Plan", 2003);
  // The view sorts running items by start, so the newest one is at the back.
  EXPECT_EQ(subItemsView(ps).back().description, "by ref");
  // No type: taken by general-purpose only; name@team gives its name.
  ps.subs.spawns.clear();
  WatcherTest::noteSpawn(*w, ps, "PreToolUse", Json{{"tool_use_id", "t5"}, {"agent_desc", "any"}}, 3000);
  // The untyped spawn does not match Explore, so the description comes from the part of the id
  // before the @.
  WatcherTest::subStart(*w, ps, "bob@crew", "Explore", 3001);
  EXPECT_EQ(subItemsView(ps).back().description, "bob");
  // The spawn that Explore passed over is still there and goes to this one.
  WatcherTest::subStart(*w, ps, "g1", "general-purpose", 3002);
  EXPECT_EQ(subItemsView(ps).back().description, "any");
  // Stale spawns go; a seventeenth is not noted.
  for (int i = 0; i < 17; ++i) pre(("s" + std::to_string(i)).c_str(), "X", "d", 4000);
  EXPECT_EQ(ps.subs.spawns.size(), 16u);
  // Exactly 120000 after the others, which is already too old: all 16 go and only the new one is
  // left.
  pre("late", "X", "d", 4000 + 120000);
  EXPECT_EQ(ps.subs.spawns.size(), 1u);
  // Pruning: 13 items, 2 running: the oldest ended one goes.
  ps.pub.subagents.items.clear();
  // Later items end earlier, e2 at 98 down to e11 at 89, so the test fails if pruning goes by
  // position or start time instead of end time.
  for (int i = 0; i < 12; ++i)
    ps.pub.subagents.items.push_back(SubagentItem{"e" + std::to_string(i), "", "", i < 2 ? "running" : "done", i,
                                                  i < 2 ? std::nullopt : std::optional<int64_t>(100 - i)});
  // The thirteenth item. Ten have ended, so one of those makes room, and the two running ones and
  // the new one stay.
  WatcherTest::subStart(*w, ps, "new", "", 500);
  EXPECT_EQ(ps.pub.subagents.items.size(), 12u);
  for (const auto& i : ps.pub.subagents.items) EXPECT_NE(i.id, "e11");
  ps.pub.subagents.items.clear();
  for (int i = 0; i < 13; ++i) ps.pub.subagents.items.push_back(SubagentItem{"r" + std::to_string(i), "", "", "running", i, std::nullopt});
  pruneSubItems(ps);
  // Running items are never dropped, so the list may exceed its limit of 12.
  EXPECT_EQ(ps.pub.subagents.items.size(), 13u);
  // A running item is written with endedAt null, first in the view.
  EXPECT_TRUE(Json(subItemsView(ps)[0])["endedAt"].is_null());
}

TEST(Sessions, ClaudeSessionFilesAndMeta) {
  std::string d = testkit::tempDir("kelm-claude");
  auto start = std::chrono::system_clock::now();
  int64_t ms = unix_millis(start);
  claudeSessionFile f{1, "s", "", ms - 40000, ""};
  // A session recorded 40 seconds before its process began belongs to an earlier process; 20
  // seconds is within the tolerance.
  EXPECT_FALSE(plausibleStart(f, start));
  f.startedAt = ms - 20000;
  EXPECT_TRUE(plausibleStart(f, start));
  // With no recorded start there is nothing to compare, so the file is accepted.
  f.startedAt = 0;
  EXPECT_TRUE(plausibleStart(f, start));
  // Without a known process start, even 100 seconds pass.
  EXPECT_TRUE(plausibleStart(claudeSessionFile{1, "s", "", ms - 100000, ""}, std::nullopt));
  // A session id with a slash is refused, as ids become parts of file paths.
  writeFile(d + "/bad.json", R"({"pid":5,"sessionId":"a/b"})");
  EXPECT_FALSE(parseClaudeSession(d + "/bad.json"));
  // The same file in the wrong place first, so the later success is known to come from the
  // projects folder.
  writeFile(d + "/p/x/sid1/subagents/agent-a9.meta.json",
            "{\"agentType\":\"Explore\",\"description\":\"look  at\\n\\nthe  code\\n twice\"}");
  auto m = findSubagent({d}, "sid1", "a9");
  ASSERT_FALSE(m) << "only projects/ folders count";
  writeFile(d + "/projects/x/sid1/subagents/agent-a9.meta.json",
            "{\"agentType\":\"Explore\",\"description\":\"look  at\\n\\nthe  code\\n twice\"}");
  m = findSubagent({d}, "sid1", "a9");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->typ, "Explore");
  // Line breaks and double spaces in the file are folded to single spaces, as for a description
  // from a hook.
  EXPECT_EQ(m->desc, "look at the code twice");
  EXPECT_FALSE(findSubagent({d}, "sid1", "../a9"));
  // Were the star allowed through, it would match sid1 and find the file.
  EXPECT_FALSE(findSubagent({d}, "s*", "a9"));

  // A real process's session file, found through its terminal's processes.
  RunOptions o;
  // A live process gives a real pid to name the session files after; it is killed at the end of
  // the test.
  o.argv = {"sleep", "30"};
  auto p = kelm::start(o);
  ASSERT_TRUE(p);
  Options opts;
  opts.ClaudeDir = d;
  // Replaces the process lookup, so no real terminal is needed: only /dev/pts/77 has a process.
  opts.Procs = [&](const std::string& tty) {
    return tty == "/dev/pts/77" ? std::vector<Proc>{{p->pid(), start}} : std::vector<Proc>{};
  };
  auto w = New(opts);
  std::string d2 = testkit::tempDir("kelm-claude2");
  writeFile(d + "/sessions/" + std::to_string(p->pid()) + ".json",
            "{\"pid\":" + std::to_string(p->pid()) + ",\"sessionId\":\"older\",\"cwd\":\"rel\"}");
  // Leaves a gap between the two writes, so the second file has the later modification time.
  std::this_thread::sleep_for(20ms);
  writeFile(d2 + "/sessions/" + std::to_string(p->pid()) + ".json",
            "{\"pid\":" + std::to_string(p->pid()) + ",\"sessionId\":\"newer\",\"cwd\":\"/work\"}");
  EXPECT_EQ(w->claudeSession("/dev/pts/77", {d, d2}), (std::pair<std::string, std::string>{"newer", "/work"}));
  // The relative folder "rel" is not passed on; the session is still found, with an empty folder.
  EXPECT_EQ(w->claudeSession("/dev/pts/77", {d}), (std::pair<std::string, std::string>{"older", ""}));
  // The file is named after the process but holds another pid, so it does not count.
  writeFile(d + "/sessions/" + std::to_string(p->pid()) + ".json", R"({"pid":1,"sessionId":"other"})");
  EXPECT_EQ(w->claudeSession("/dev/pts/77", {d}), (std::pair<std::string, std::string>{}));
  p->kill(SIGKILL);
  (void)p->wait();
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::remove_all(d2, ec);
}

// Gives an idle Claude pane without team, orchestration or subagents, so each test sets only what
// it is about.
Pane paneOf(std::string id, std::string session, int window, int index) {
  Pane p;
  p.id = std::move(id);
  p.session = std::move(session);
  p.window = window;
  p.pane = index;
  p.agent = "claude";
  p.state = "idle";
  return p;
}

TEST(Graph, EdgesAcrossSessionsTeamsAndSubagents) {
  Pane coord = paneOf("%1", "A", 0, 0), worker = paneOf("%2", "B", 0, 0), self = paneOf("%3", "A", 1, 0);
  coord.orch = Orch{};
  coord.orch->run = "r1";
  coord.orch->role = "coordinator";
  coord.orch->inRun = "r1";
  worker.orch = Orch{};
  worker.orch->run = "r1";
  worker.orch->role = "worker";
  worker.orch->parent = "%1";
  worker.orch->task = "the task";
  worker.title = "worker title";
  self.orch = Orch{};
  // Names itself as its parent, which must produce neither a member nor an edge.
  self.orch->parent = "%3";
  self.orch->inRun = "r2";
  Pane lead = paneOf("%4", "A", 2, 0), mate = paneOf("%5", "A", 2, 1);
  lead.team = Team{"crew", "lead", "team-lead", "%4", false};
  // ann also has a pane of her own, %5, while bob and cy are known by name only.
  lead.teammates = {{"ann", "working"}, {"bob", "idle"}, {"cy", "idle"}};
  mate.team = Team{"crew", "teammate", "ann", "%4", false};
  // Stored with the ended one first, to show that the graph puts the running one before it.
  lead.subagents.items = {{"s2", "", "", "done", 20, 30}, {"s1", "Explore", "look", "running", 10, std::nullopt}};
  std::vector<Pane> panes{coord, worker, self, lead, mate};
  // Has to run before the graph is built, because the node's team object is taken from what it
  // marks.
  markOrchTeams(panes);
  ASSERT_TRUE(panes[0].orch->team);
  EXPECT_EQ(panes[0].orch->team->members, 1);
  EXPECT_FALSE(panes[2].orch->team) << "a pane is not its own member";

  Json a = BuildGraph("A", panes);
  std::vector<std::string> ids;
  for (auto& n : a["nodes"]) ids.push_back(n["id"]);
  // The session's own panes come first, then %2, pulled in from session B by its edge, then
  // teammates without a pane, then subagents. ann gets no second node.
  EXPECT_EQ(ids, (std::vector<std::string>{"%1", "%3", "%4", "%5", "%2", "%4/tm-bob", "%4/tm-cy", "%4/s1", "%4/s2"}));
  EXPECT_EQ(a["nodes"][4]["session"], "B");
  EXPECT_EQ(a["nodes"][4]["detail"], "worker title");
  EXPECT_EQ(a["nodes"][0]["team"], (Json{{"run", "r1"}, {"members", 1}}));
  EXPECT_EQ(a["nodes"][3]["label"], "ann");
  // With neither a type nor a description, the label falls back to a plain word.
  EXPECT_EQ(a["nodes"][8]["label"], "subagent");
  EXPECT_EQ(a["nodes"][8]["endedAt"], 30);
  EXPECT_EQ(a["nodes"][5]["team"], "crew");
  // team is the node's last key.
  EXPECT_EQ(std::prev(a["nodes"][5].end()).key(), "team");
  Json edges = a["edges"];
  EXPECT_EQ(edges[0], (Json{{"from", "%4"}, {"to", "%5"}, {"kind", "team"}}));
  EXPECT_EQ(edges[1], (Json{{"from", "%1"}, {"to", "%2"}, {"kind", "orch"}}));
  // One team edge to %5, one to the worker, two to bob and cy, and two to the subagents.
  EXPECT_EQ(edges.size(), 6u);
  Json b = BuildGraph("B", panes);
  // Seen from B, the worker brings in only its coordinator, not the rest of session A.
  EXPECT_EQ(b["nodes"].size(), 2u);
  EXPECT_EQ(b["nodes"][1]["session"], "A");
  EXPECT_EQ(b["edges"][0], (Json{{"from", "%1"}, {"to", "%2"}, {"kind", "orch"}}));
  auto sums = Graphs(panes);
  ASSERT_EQ(sums.size(), 2u);
  // All panes are idle, so the one counted is subagent s1.
  EXPECT_EQ(sums[0].working, 1) << "a running subagent counts as working";
  // A lone pane without any relation makes no graph.
  EXPECT_TRUE(Graphs({paneOf("%9", "C", 0, 0)}).empty());
  // A node reads back what it wrote, team object or name.
  GraphNode n = a["nodes"][0].get<GraphNode>(), m = a["nodes"][5].get<GraphNode>();
  EXPECT_EQ(Json(n), a["nodes"][0]);
  EXPECT_EQ(Json(m), a["nodes"][5]);
}

// A pane at a permission prompt waits for the person, in its node and in
// the session's count, though its screen may still read as working.
TEST(Graph, APaneAtAPromptIsWaiting) {
  Pane coord = paneOf("%1", "A", 0, 0), worker = paneOf("%2", "A", 1, 0);
  coord.orch = Orch{};
  coord.orch->run = "r1";
  coord.orch->role = "coordinator";
  worker.orch = Orch{};
  worker.orch->run = "r1";
  worker.orch->role = "worker";
  worker.orch->parent = "%1";
  // Both start as working, so only the prompt can make the difference between them.
  coord.state = worker.state = "working";
  worker.prompt = Prompt{};
  worker.prompt->kind = "permission";
  Json g = BuildGraph("A", {coord, worker});
  ASSERT_EQ(g["nodes"].size(), 2u);
  EXPECT_EQ(g["nodes"][0]["state"], "working");
  EXPECT_EQ(g["nodes"][1]["state"], "waiting");
  auto sums = Graphs({coord, worker});
  ASSERT_EQ(sums.size(), 1u);
  // The worker is counted as waiting and no longer as working, so the two numbers add up to the
  // two panes.
  EXPECT_EQ(sums[0].working, 1);
  EXPECT_EQ(sums[0].waiting, 1);
}

// Puts a Watcher behind the real router, with no terminal multiplexer, so panes exist only through
// the hooks a test posts. Each test gets its own Claude folder, which is removed afterwards.
class ChatAndGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    claude = testkit::tempDir("kelm-claudedir");
    Options o;
    o.ClaudeDir = claude;
    watcher = New(o);
    agent::ProxyOptions po;
    po.Mux = std::make_shared<mux::None>("bash");
    gate::AuthConfig auth;
    auth.Token = kTeamsToken;
    po.Auth = gate::NewAuth(auth);
    po.Agents = watcher;
    served = std::make_unique<testkit::AgentRouter>(std::move(po));
  }
  http::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    return served->call(method, target, body, {{"x-varlith-token", kTeamsToken}});
  }
  // Posts one hook in the form the API takes, stamped with the current time. A failed status check
  // leaves only this helper, so the test itself still runs on.
  void hook(const std::string& pane, const std::string& event, Json data, bool background = false) {
    Json e{{"kind", "claude"}, {"pane", pane},  {"socket", ""}, {"event", event}, {"at", unix_millis()},
           {"data", data},     {"background", background}};
    ASSERT_EQ(call("POST", "/api/hook", e.dump()).status, 200);
  }
  // Returns null when the pane is not listed, so a missing pane shows up as failed expectations on
  // its fields.
  Json pane(const std::string& id) {
    Json all = Json::parse(call("GET", "/api/agents").body);
    for (auto& p : all["panes"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(claude, ec);
  }
  std::string claude;
  std::shared_ptr<Watcher> watcher;
  std::unique_ptr<testkit::AgentRouter> served;
};

TEST_F(ChatAndGraph, TaskThenSubagentStartMakesAnItemAndAnEdge) {
  hook("%3", "UserPromptSubmit", {{"session_id", "s1"}});
  // The call comes before the start and carries the description; the start carries only the id and
  // the type, and the two are joined by "Explore".
  hook("%3", "PreToolUse", {{"session_id", "s1"}, {"tool_name", "Task"}, {"tool_use_id", "tu1"},
                            {"agent_desc", "scan  the\nrepo"}, {"agent_subtype", "Explore"}});
  hook("%3", "SubagentStart", {{"session_id", "s1"}, {"agent_id", "a1"}, {"agent_type", "Explore"}});
  Json item = pane("%3")["subagents"]["items"][0];
  EXPECT_EQ(item["id"], "a1");
  EXPECT_EQ(item["type"], "Explore");
  EXPECT_EQ(item["description"], "scan the repo");
  EXPECT_EQ(item["state"], "running");
  EXPECT_TRUE(item["startedAt"].is_number_integer());
  // endedAt has to be present and null while the subagent runs; leaving the key out would not do.
  EXPECT_TRUE(item.contains("endedAt") && item["endedAt"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, _] : item.items()) keys.push_back(k);
  // This order is not alphabetical, so it also checks that the keys keep the order they were
  // written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "description", "state", "startedAt", "endedAt"}));

  // The pane has no session until a listing: its graph is the "" session's.
  Json list = Json::parse(call("GET", "/api/graph").body);
  keys.clear();
  for (auto& [k, _] : list.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "sessions", "v"}));
  ASSERT_EQ(list["sessions"].size(), 1u);
  // The pane and its subagent are both working, which gives two nodes, one edge and a count of
  // two.
  EXPECT_EQ(list["sessions"][0], (Json{{"session", ""}, {"nodes", 2}, {"edges", 1}, {"working", 2}, {"waiting", 0}}));
  EXPECT_EQ(Json::parse(call("GET", "/api/graph?session=").body), Json::parse(call("GET", "/api/graph").body));
  Json g = Json::parse(call("GET", "/api/graph?session=nosuch").body);
  // An unknown session gets an empty graph, not an error. The sequence number is copied from the
  // answer because its value does not matter here.
  EXPECT_EQ(g, (Json{{"v", 1}, {"seq", g["seq"]}, {"session", "nosuch"}, {"nodes", Json::array()},
                     {"edges", Json::array()}}));
  Graph mine = watcher->GraphOf("");
  ASSERT_EQ(mine.edges.size(), 1u);
  EXPECT_EQ(Json(mine.edges[0]), (Json{{"from", "%3"}, {"to", "%3/a1"}, {"kind", "subagent"}}));
}

TEST_F(ChatAndGraph, UnknownSubagentIsAdoptedFromItsMetaFile) {
  writeFile(claude + "/projects/-work-x/s2/subagents/agent-a9.meta.json",
            "{\"agentType\":\"Plan\",\"description\":\"write\\n  the   plan\"}");
  // No SubagentStart came before this, so the agent id is unknown to the pane and makes the
  // watcher look for the meta file.
  hook("%4", "PreToolUse", {{"session_id", "s2"}, {"agent_id", "a9"}, {"agent_type", "Plan"}, {"tool_name", "Read"}});
  Json p = pane("%4");
  ASSERT_EQ(p["subagents"]["items"].size(), 1u);
  Json item = p["subagents"]["items"][0];
  EXPECT_EQ(item["id"], "a9");
  EXPECT_EQ(item["type"], "Plan");
  EXPECT_EQ(item["description"], "write the plan");
  EXPECT_EQ(item["state"], "running");
  EXPECT_EQ(p["subagents"]["running"], 1);
  // A second hook of an unknown subagent without a file searches once only.
  hook("%4", "PreToolUse", {{"session_id", "s2"}, {"agent_id", "b1"}});
  // The file appears only after the first search failed. The next hook must not find it, which
  // shows that the id was marked as tried.
  writeFile(claude + "/projects/-work-x/s2/subagents/agent-b1.meta.json", R"({"agentType":"X","description":"y"})");
  hook("%4", "PostToolUse", {{"session_id", "s2"}, {"agent_id", "b1"}});
  EXPECT_EQ(pane("%4")["subagents"]["items"].size(), 1u);
}

TEST_F(ChatAndGraph, TranscriptOwnersAndBackgroundSessions) {
  hook("%1", "SessionStart", {{"session_id", "c1"}, {"transcript_path", "/t/c1.jsonl"}, {"cwd", "/w"}});
  auto [t, ok] = watcher->Transcript("%1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.SessionID, "c1");
  EXPECT_EQ(t.Path, "/t/c1.jsonl");
  EXPECT_EQ(t.Cwd, "/w");
  auto since = t.Since;
  EXPECT_NE(since.time_since_epoch().count(), 0);
  hook("%1", "PreToolUse", {{"session_id", "c1"}, {"tool_name", "Read"}});
  EXPECT_EQ(watcher->Transcript("%1").first.Since, since) << "the same conversation keeps its start";
  // The conversation resumed in another pane moves there.
  hook("%2", "SessionStart", {{"session_id", "c1"}});
  // The first pane still has its record but now points to the pane that took the conversation
  // over.
  EXPECT_EQ(watcher->Transcript("%1").first.MovedTo, "%2");
  EXPECT_EQ(watcher->Transcript("%2").first.MovedTo, "");
  // Once the second pane moves on to another conversation, c1 is no longer held elsewhere and the
  // mark goes away.
  hook("%2", "SessionStart", {{"session_id", "c2"}});
  EXPECT_EQ(watcher->Transcript("%1").first.MovedTo, "");
  // A SessionStart clears the old transcript even without a new one.
  hook("%1", "SessionStart", {{"session_id", "c3"}});
  EXPECT_EQ(watcher->Transcript("%1").first.Path, "");
  // An unknown pane is told apart by the second value, not by an empty record.
  EXPECT_FALSE(watcher->Transcript("%99").second);
  hook("%1", "UserPromptSubmit", {{"session_id", "c3"}});
  EXPECT_TRUE(watcher->Working("%1"));
  EXPECT_NE(watcher->Submitted("%1").time_since_epoch().count(), 0);
  // The zero time means nothing was ever submitted, here for a pane that does not exist.
  EXPECT_EQ(watcher->Submitted("%99").time_since_epoch().count(), 0);
  EXPECT_FALSE(watcher->ChatPending("%1"));
  // A permission prompt makes the chat pending, where a submitted text alone did not.
  hook("%1", "PermissionRequest", {{"session_id", "c3"}, {"tool_name", "Bash"}});
  EXPECT_TRUE(watcher->ChatPending("%1"));

  // Background session names that belong to no pane give an empty id.
  EXPECT_EQ(watcher->bgPane("short", ""), "");
  EXPECT_EQ(watcher->bgPane("bg.session.1", ""), "");
}

}  // namespace
}  // namespace kelm::watch
