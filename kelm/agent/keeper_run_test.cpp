// The multiplexer keeper in the real agent: snapshots of a private tmux
// server, the automatic restore after `tmux kill-server`, the snapshot that
// waits for a decision at the next start, and the event the account's
// devices get; and the heartbeat's sources from the watch engine, which is
// made after the heartbeat.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/signed_in_agent.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using testkit::call;
using testkit::within;
namespace fs = std::filesystem;

Json keeperBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// The newest snapshot in the agent's home that holds the session, with its
// file's text; none yet.
std::optional<std::pair<Json, std::string>> snapshotWith(const testkit::AgentProcess& a, const std::string& session) {
  std::optional<std::pair<Json, std::string>> best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(a.home + "/snapshots", ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".json") || name == "restored.json" || name.starts_with(".")) continue;
    auto text = read_file(e.path().string());
    if (!text) continue;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    bool has = false;
    for (const auto& s : j.value("sessions", Json::array())) has = has || s.value("name", "") == session;
    if (has && (!best || j.value("first", 0) > best->first.value("first", 0))) best = std::pair{j, *text};
  }
  return best;
}

Json paneIn(const Json& snap, const std::string& session, int window) {
  for (const auto& s : snap["sessions"])
    if (s["name"] == session)
      for (const auto& w : s["windows"])
        if (w["index"] == window) return w["panes"][0];
  return nullptr;
}

// Whether the snapshot holds all of workSession: both sessions, the split of
// the first window and the program of the second. The agent may snapshot
// between those tmux commands, and a snapshot taken then is not the last one.
bool holdsTheWork(const Json& snap) {
  if (snap["sessions"].size() != 2 || paneIn(snap, "work", 1)["args"] != "sleep 600") return false;
  for (const auto& s : snap["sessions"])
    if (s["name"] == "work")
      for (const auto& w : s["windows"])
        if (w["index"] == 0) return w["panes"].size() == 2;
  return false;
}

bool hasSession(const testkit::AgentProcess& a, const std::string& name) {
  RunOptions o;
  o.argv = {"tmux", "has-session", "-t", "=" + name};
  o.env = a.env();
  auto r = run(o);
  return r && r->ok();
}

// Two windows in their own folders, one running a program, and a client view
// that snapshots leave out.
void workSession(testkit::AgentProcess& a) {
  fs::create_directories(a.dir + "/proj");
  a.runTmux({"new-session", "-d", "-s", "work", "-c", a.dir + "/proj"});
  a.runTmux({"new-window", "-t", "=work:", "-c", a.dir, "exec sleep 600"});
  a.runTmux({"split-window", "-t", "=work:0", "-c", a.dir + "/proj"});
  a.runTmux({"new-session", "-d", "-s", "work__c0ffee", "-t", "=work"});
}

TEST(AgentKeeper, SnapshotsTheServerAndAnswersNothingPending) {
  testkit::AgentProcess a(KELM_BIN);
  a.start();
  auto r = call("GET", a.url("/api/restore"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"pending":null,"restoring":false})" "\n");
  EXPECT_EQ(keeperBody(call("GET", a.url("/api/version")))["restore"], 1);

  workSession(a);
  std::optional<std::pair<Json, std::string>> snap;
  ASSERT_TRUE(within([&] { return (snap = snapshotWith(a, "work")).has_value(); }, 25s)) << a.out;
  auto [j, text] = *snap;
  std::vector<std::string> names;
  for (const auto& s : j["sessions"]) names.push_back(s["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "work"}));
  EXPECT_EQ(paneIn(j, "work", 1)["args"], "sleep 600");
  EXPECT_EQ(text.substr(0, 3), "{\n ");
  EXPECT_NE(text.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat((a.home + "/snapshots/" + j["id"].get<std::string>() + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing changes: the same file, taken again.
  ASSERT_TRUE(within([&] {
    auto again = snapshotWith(a, "work");
    return again && again->first["id"] == j["id"] && again->first["taken"] > j["taken"];
  }, 25s));
}

TEST(AgentKeeper, RestoresTheSessionsAfterTmuxWasKilled) {
  testkit::AgentProcess a(KELM_BIN);
  a.start();
  workSession(a);
  std::optional<std::pair<Json, std::string>> snap;
  // A snapshot after the split, with the layout of both windows.
  ASSERT_TRUE(within([&] {
    snap = snapshotWith(a, "work");
    return snap && holdsTheWork(snap->first);
  }, 25s)) << a.out;
  a.runTmux({"kill-server"});

  ASSERT_TRUE(within([&] { return hasSession(a, "work"); }, 40s)) << a.out;
  static const RE2 line(R"(tmux stopped \(last seen \d\d:\d\d:\d\d\); restored \d of 2 sessions from snapshot (\d+))");
  std::string from;
  ASSERT_TRUE(a.waitFor(line, 20s, &from)) << a.out;
  // The last snapshot before the kill: one that holds all of the work (a
  // later one than seen above, when tmux renamed a window in between).
  Json used = Json::parse(read_file(a.home + "/snapshots/" + from + ".json").value_or(""), nullptr, false);
  EXPECT_GE(from, snap->first["id"].get<std::string>());
  EXPECT_TRUE(used.is_object() && holdsTheWork(used)) << used.dump();
  std::string id = from;
  EXPECT_EQ(a.runTmux({"display-message", "-p", "-t", "=work:0", "#{window_panes}"}), "2");
  // tmux reads a pane's folder off its process, a moment after the window.
  auto folder = [&] { return a.runTmux({"display-message", "-p", "-t", "=work:1", "#{pane_current_path}"}); };
  EXPECT_TRUE(testkit::within([&] { return !folder().empty() && fs::canonical(folder()) == fs::canonical(a.dir); }, 60s))
      << folder();
  EXPECT_NE(a.runTmux({"display-message", "-p", "-t", "=work:1", "#{@kelm_restored}"}), "");
  Json marker = Json::parse(read_file(a.home + "/snapshots/restored.json").value_or(""), nullptr, false);
  EXPECT_EQ(marker["from"], id);
  EXPECT_EQ(marker["auto"], true);
}

TEST(AgentKeeper, AStartAfterTmuxDiedWaitsForTheUsersDecision) {
  std::string id, folder;
  auto first = std::make_unique<testkit::AgentProcess>(KELM_BIN);
  first->start();
  workSession(*first);
  ASSERT_TRUE(within([&] {
    auto s = snapshotWith(*first, "work");
    return s && holdsTheWork(s->first);
  }, 25s)) << first->out;
  first->proc.kill(SIGTERM);
  ASSERT_EQ(first->exitWithin(10s), 0);
  first->runTmux({"kill-server"});
  // The snapshot that waits is the newest the first agent took.
  auto last = snapshotWith(*first, "work");
  ASSERT_TRUE(last && holdsTheWork(last->first));
  id = last->first["id"];

  testkit::AgentProcess a(KELM_BIN, first->dir);
  a.start();
  EXPECT_NE(a.out.find("snapshot " + id + " of the tmux server before this start waits to be restored; s1 is not made "
                       "until then"),
            std::string::npos)
      << a.out;
  EXPECT_FALSE(hasSession(a, "s1"));
  Json g = keeperBody(call("GET", a.url("/api/restore")));
  EXPECT_EQ(g["pending"]["id"], id);
  EXPECT_EQ(g["restoring"], false);

  auto decide = [&](const std::string& action, const std::string& which) {
    return call("POST", a.url("/api/restore"), Json{{"action", action}, {"id", which}}.dump());
  };
  auto other = decide("restore", "42");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(keeperBody(other)["error"], "that snapshot is not the one waiting to be restored");
  EXPECT_EQ(keeperBody(other)["pending"]["id"], id);
  auto stop = decide("stop", id);
  EXPECT_EQ(stop.status, 500);
  EXPECT_EQ(keeperBody(stop)["error"], "action is \"restore\" or \"decline\"");
  EXPECT_EQ(call("POST", a.url("/api/restore"), "{nope").status, 400);

  auto done = decide("restore", id);
  ASSERT_EQ(done.status, 200) << done.body;
  Json d = keeperBody(done);
  EXPECT_EQ(d["sessions"], (Json{"s1", "work"}));
  EXPECT_TRUE(hasSession(a, "work"));
  EXPECT_EQ(keeperBody(call("GET", a.url("/api/restore")))["pending"], nullptr);
  auto again = decide("restore", id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(keeperBody(again)["pending"], nullptr);
  auto put = call("PUT", a.url("/api/restore"), "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET, POST");
}

TEST(AgentKeeper, MuxRestoredEventGoesSealedToTheDevices) {
  testkit::SignedInAgent s(KELM_BIN);
  s.fake.addDevice("phone");
  s.start();
  ASSERT_TRUE(within([&] { return s.beats() >= 1; }, 30s)) << s.agent.out;
  workSession(s.agent);
  ASSERT_TRUE(within([&] {
    auto snap = snapshotWith(s.agent, "work");
    return snap && snap->first["sessions"].size() == 2;
  }, 25s)) << s.agent.out;
  s.agent.runTmux({"kill-server"});
  ASSERT_TRUE(within([&] { return hasSession(s.agent, "work"); }, 40s)) << s.agent.out;

  auto restoredEvents = [&] {
    std::vector<Json> out;
    std::lock_guard lk(s.fake.mu);
    for (const auto& post : s.fake.eventPosts)
      for (const auto& e : post.value("events", Json::array()))
        if (e.value("type", "") == "mux-restored") out.push_back(e);
    return out;
  };
  ASSERT_TRUE(within([&] { return !restoredEvents().empty(); }, 30s)) << s.agent.out;
  std::this_thread::sleep_for(1s);
  auto events = restoredEvents();
  ASSERT_EQ(events.size(), 1u);
  Json e = events[0];
  Json marker = Json::parse(read_file(s.agent.home + "/snapshots/restored.json").value_or(""), nullptr, false);
  EXPECT_EQ(e["stoppedAt"], marker["stoppedAt"]);
  EXPECT_EQ(e["restoredSessions"], marker["sessions"].size());
  EXPECT_EQ(e["windows"], marker["windows"]);
  EXPECT_EQ(e["panes"], marker["panes"]);
  EXPECT_EQ(e["agents"], marker["agents"]);
  EXPECT_EQ(e["skipped"], marker.value("skipped", Json::array()).size());
  std::lock_guard lk(s.fake.mu);
  auto opened = s.fake.opened.find(e["eventId"].get<std::string>());
  ASSERT_NE(opened, s.fake.opened.end());
  Json plain = Json::parse(opened->second.at("phone"), nullptr, false);
  EXPECT_EQ(plain["type"], "mux-restored");
  EXPECT_EQ(plain["title"], "tmux restored");
}

TEST(AgentKeeper, TheHeartbeatCarriesTheWatchedAgentsOfEachWindow) {
  testkit::SignedInAgent s(KELM_BIN);
  fs::create_symlink(KELM_FAKEAGENT_BIN, s.agent.path + "/claude");
  s.start();
  s.agent.runTmux({"new-window", "-t", "=s1:", "-c", s.agent.dir, "exec claude"});
  // The beat after the engine found the agent. Beats come every 30 s, and at
  // once after a change through the agent: once the engine lists the agent,
  // opening the session that is there already is such a change.
  Json agent, rollup;
  int looks = 0;
  ASSERT_TRUE(within([&] {
    if (looks++ % 20 == 0 &&
        call("GET", s.agent.url("/api/agents"), "", {s.auth()}).body.find("\"claude\"") != std::string::npos)
      call("POST", s.agent.url("/api/sessions"), Json{{"name", "s1"}}.dump(), {s.auth()});
    std::lock_guard lk(s.fake.mu);
    for (const auto& beat : s.fake.heartbeats)
      for (const auto& session : beat.value("sessions", Json::array())) {
        if (session.value("name", "") != "s1") continue;
        for (const auto& w : session.value("windowList", Json::array()))
          for (const auto& a : w.value("agents", Json::array()))
            if (a.value("agent", "") == "claude") agent = a, rollup = session.value("agents", Json());
      }
    return !agent.is_null();
  }, 75s)) << s.agent.out << s.agent.runTmux({"list-panes", "-a", "-F", "#{pane_id} #{pane_current_command}"})
            << (s.fake.heartbeats.empty() ? std::string() : s.fake.heartbeats.back().dump());
  EXPECT_EQ(agent["pane"], 0);
  EXPECT_TRUE(agent["id"].get<std::string>().starts_with("%")) << agent;
  EXPECT_TRUE(rollup.is_object()) << rollup;
}

}  // namespace
