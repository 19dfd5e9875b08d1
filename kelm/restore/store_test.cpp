/*
 * Drives the store inside a temporary home, passing in fixed times so that ids and order are known
 * beforehand: a save at 1000 ms makes 1000.json. snapshotOf builds a snapshot with one pane, and
 * the tests vary its server or working folder to make Save start a new file, or other fields to
 * show that it does not. Files are also written by hand where the store would not produce them.
 * Only the FindPending test needs tmux, with StoreTestCanned standing in for an answer that a real
 * server does not give on demand.
 */
#include "kelm/restore/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/format.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using namespace std::chrono_literals;
using StoreTestClock = std::chrono::system_clock;

// tmux's answer to one question, for the answers a real server never gives.
struct StoreTestCanned : restore::Tmux {
  // Returned for any command, whatever its arguments, so it also decides what Probe sees.
  kelm::Result<std::string> answer;
  explicit StoreTestCanned(kelm::Result<std::string> a) : answer(std::move(a)) {}
  kelm::Result<std::string> Run(const restore::Ctx&, const std::vector<std::string>&) const override { return answer; }
};

// server is given as {pid, start}. A different cwd counts as a new layout, a different title does
// not.
Snapshot snapshotOf(Server server, std::string cwd = "/w", std::string title = "t") {
  Snapshot s;
  s.server = server;
  Pane p;
  p.id = "%1";
  p.cwd = std::move(cwd);
  p.command = "bash";
  p.title = std::move(title);
  s.sessions.push_back({"main", 1700000000, "", {{0, "w", "layout", true, {p}, ""}}});
  return s;
}

StoreTestClock::time_point at(int64_t ms) { return StoreTestClock::time_point(std::chrono::milliseconds(ms)); }

struct StoreTest : ::testing::Test {
  testkit::TempUserHome home;
  // Keep 0 stands for the default of 5. The folder does not exist yet; the first write makes it.
  Store store{home.path + "/snaps", 0};
  // Counts by name without loading, so it shows what lies on disk. The folder must exist, or the
  // iterator throws.
  int files() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(store.Dir))
      if (e.path().extension() == ".json" && e.path().filename() != "restored.json") ++n;
    return n;
  }
};

TEST_F(StoreTest, SaveRewritesWhileTheLayoutStaysAndStartsAFileWhenItChanges) {
  auto a = store.Save(snapshotOf({10, 500}), at(1000));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->made);
  EXPECT_EQ(a->snapshot.id, "1000");
  // Title, pane id and creation time all change, yet Save must still recognise the layout and
  // rewrite the file.
  Snapshot moved = snapshotOf({10, 500}, "/w", "other title");
  moved.sessions[0].windows[0].panes[0].id = "%7";
  moved.sessions[0].created = 5;
  auto b = store.Save(moved, at(2000));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->made);
  EXPECT_EQ(b->snapshot.id, "1000");
  EXPECT_EQ(b->snapshot.first, 1000);
  // Read back from disk: the rewrite moved taken to 2000 while id and first stayed at 1000.
  EXPECT_EQ(store.Load("1000")->taken, 2000);
  EXPECT_EQ(files(), 1);

  // The cases build on each other, as each is compared with the file left before it. At 4000 pid
  // 11 follows pid 10 and starts a file; at 5000 the start is 0, so the equal pid is enough; at
  // 6000 the folder differs.
  struct Case {
    Snapshot snap;
    bool made;
  } cases[] = {
      {snapshotOf({11, 500}), true},  // a new server
      {snapshotOf({11, 0}), false},   // start unknown: the pid decides
      {snapshotOf({11, 500}, "/x"), true},
  };
  int64_t now = 3000;
  for (auto& c : cases) {
    auto r = store.Save(c.snap, at(now += 1000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->made, c.made) << now;
  }
  EXPECT_EQ(store.Save(Snapshot{}, at(9000)).error().message(), "nothing to save");
}

TEST_F(StoreTest, FilesAreOneSpaceIndentedPrivateAndWithoutAFinalNewline) {
  Snapshot s = snapshotOf({10, 500});
  s.sessions[0].windows[0].panes[0].args = std::string("vim caf\xc3", 8);  // cut inside a character
  s.sessions[0].windows[0].panes[0].agent = Agent{"claude", ""};
  s.sessions[0].windows[0].panes[0].title = "<b>&";
  s.sessions.push_back({"view", 1, "main", {}});
  auto r = store.Save(s, at(1000));
  ASSERT_TRUE(r) << r.error().message();
  std::string path = store.Dir + "/1000.json";
  std::string text = *read_file(path);
  EXPECT_TRUE(text.starts_with("{\n \"v\": 1,\n \"id\": \"1000\",\n \"taken\": 1000,\n \"first\": 1000,\n \"server\": {\n  \"pid\": 10,"))
      << text;
  EXPECT_NE(text.back(), '\n');
  // The lone byte c3 is replaced by U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_NE(text.find("\"args\": \"vim caf\xef\xbf\xbd\""), std::string::npos) << text;
  // The agent's empty id is left out rather than written as "".
  EXPECT_NE(text.find("\"agent\": {\n        \"kind\": \"claude\"\n       }"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  EXPECT_NE(text.find("\"groupOf\": \"main\",\n   \"windows\": null"), std::string::npos) << text;
  EXPECT_EQ(text.find("socket"), std::string::npos);
  EXPECT_EQ(text.find("scrollback"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = store.Load("1000");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions[1].groupOf, "main");
  EXPECT_EQ(back->sessions[0].windows[0].panes[0].title, "<b>&");

  Marker m;
  m.at = 5;
  m.from = "1000";
  ASSERT_TRUE(store.SetMarker(m));
  // The whole text is compared, so it also proves what is absent: resumed, waiting, noRecord,
  // skipped and the three false flags. "auto" is written even when false.
  EXPECT_EQ(*read_file(store.markerPath()),
            "{\n \"at\": 5,\n \"stoppedAt\": 0,\n \"from\": \"1000\",\n \"into\": {\n  \"pid\": 0,\n  \"start\": 0\n },\n"
            " \"sessions\": null,\n \"windows\": 0,\n \"panes\": 0,\n \"agents\": 0,\n \"auto\": false\n}");
  // Each temporary file must have been renamed away by now.
  for (auto& e : std::filesystem::directory_iterator(store.Dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

TEST_F(StoreTest, PruneKeepsFiveTheMarkedOneAndThePreviousServersLast) {
  ASSERT_TRUE(store.Save(snapshotOf({1, 1}, "/old"), at(100)));  // the earlier server's last
  for (int i = 0; i < 8; ++i) {
    // Each round has its own folder, so each save starts a file and prunes.
    ASSERT_TRUE(store.Save(snapshotOf({2, 2}, "/w" + std::to_string(i)), at(1000 + i)));
    if (i == 0) {
      Marker m;
      m.from = "1000";
      ASSERT_TRUE(store.SetMarker(m));
      // Made before snapshot 1001 is saved in the next round; pruning that snapshot later must
      // take this folder along.
      std::filesystem::create_directories(store.Dir + "/1001");
      std::ofstream(store.Dir + "/1001/1.txt") << "screen";
    }
  }
  std::vector<std::string> ids;
  for (auto& s : store.List()) ids.push_back(s.id);
  // 1007 to 1003 stay under the limit of five, 1000 because the marker names it and 100 as the
  // newest of another server. Only 1001 and 1002 go.
  EXPECT_EQ(ids, (std::vector<std::string>{"1007", "1006", "1005", "1004", "1003", "1000", "100"}));
  EXPECT_FALSE(std::filesystem::exists(store.Dir + "/1001")) << "its scrollback folder goes with it";
}

TEST_F(StoreTest, ListAndLoad) {
  ASSERT_TRUE(store.Save(snapshotOf({1, 1}), at(100)));
  Snapshot later = snapshotOf({2, 2});
  ASSERT_TRUE(store.Save(later, at(200)));
  // Rewrites move taken on: the order is by first.
  Snapshot rewritten = *store.Load("100");
  // Taken is now later than that of snapshot 200 while first is still 100, so sorting by taken
  // would put this one in front.
  rewritten.taken = 900;
  ASSERT_TRUE(writeAtomic(store.Dir + "/100.json", restoreText(to_json(rewritten)), 0600));
  // List has to pass over four things: text that does not parse, a name starting with a dot, a
  // folder ending in .json and, below, the marker.
  std::ofstream(store.Dir + "/broken.json") << "{";
  std::ofstream(store.Dir + "/.tmp-abc.json") << "{}";
  std::filesystem::create_directories(store.Dir + "/folder.json");
  Marker m;
  ASSERT_TRUE(store.SetMarker(m));
  auto all = store.List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "200");
  EXPECT_EQ(all[1].id, "100");
  EXPECT_EQ(store.Latest()->id, "200");
  // The first three ids are refused before the disk is touched, the last has no file; the caller
  // cannot tell them apart.
  for (std::string id : {"", "a/b", "a\\b", "404"})
    EXPECT_EQ(store.Load(id).error().message(), "no snapshot " + quote(id)) << id;
  // This file exists, so the failure comes from parsing.
  EXPECT_FALSE(store.Load("broken"));
}

TEST_F(StoreTest, DeclineAndConfig) {
  ASSERT_TRUE(store.Save(snapshotOf({1, 1}), at(100)));
  // Decline loads the snapshot before anything else, so an unknown id gives Load's message and
  // writes no marker.
  EXPECT_EQ(store.Decline("nope", at(200)).error().message(), "no snapshot \"nope\"");
  ASSERT_TRUE(store.Decline("100", at(200)));
  ASSERT_TRUE(store.Decline("100", at(300))) << "declined again";
  auto m = store.Marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at, 300);
  // stoppedAt is the snapshot's taken, the last moment its server was seen, and not the time of
  // declining.
  EXPECT_EQ(m->stoppedAt, 100);
  EXPECT_TRUE(m->declined && m->shown);
  // Without declined the marker reads as a finished restore, which Decline must not overwrite.
  m->declined = false;
  ASSERT_TRUE(store.SetMarker(*m));
  EXPECT_EQ(store.Decline("100", at(400)).error().message(), "snapshot 100 was restored already");

  struct Case {
    std::string text;
    bool autoOn, resumeOn;
    int lines;
  } cases[] = {
      {"", true, true, 0},
      {"{\"auto\": false}", false, true, 0},
      {"{\"resumeAgents\": false, \"scrollbackLines\": 5000}", true, false, 2000},
      {"{\"scrollbackLines\": -3}", true, true, 0},
      {"{\"scrollbackLines\": 40}", true, true, 40},
      {"not json", true, true, 0},
  };
  for (const auto& c : cases) {
    // Removes the file of the case before; the first case, with empty text, runs with no file at
    // all.
    std::filesystem::remove(home.path + "/restore.json");
    if (!c.text.empty()) std::ofstream(home.path + "/restore.json") << c.text;
    Config cfg = LoadConfig(home.path);
    EXPECT_EQ(cfg.AutoOn(), c.autoOn) << c.text;
    EXPECT_EQ(cfg.ResumeOn(), c.resumeOn) << c.text;
    EXPECT_EQ(cfg.Lines(), c.lines) << c.text;
  }
}

TEST_F(StoreTest, WithKeysAndDescribe) {
  Snapshot s = snapshotOf({1, 1});
  auto& panes = s.sessions[0].windows[0].panes;
  panes[0].command = "node";
  panes[0].key = "k-1";
  // The copies are made before the insert below, which may move the vector's elements.
  Pane shell = panes[0];
  shell.id = "%2";
  shell.command = "bash";
  shell.key = "k-2";
  Pane codex = panes[0];
  codex.id = "%3";
  codex.command = "codex";
  codex.key = "k-3";
  codex.agent = Agent{"codex", ""};
  Pane named = codex;
  named.id = "%4";
  named.key = "k-4";
  named.agent = Agent{"codex", "own"};
  panes.insert(panes.end(), {shell, codex, named});
  // One rule per key: k-1 has no kind anywhere and must be looked up, k-2 is a shell, k-3 has a
  // kind but no id, and k-4 already has its own id.
  std::map<std::string, Agent> keys{{"k-1", {"", "c1"}}, {"k-2", {"claude", "c2"}}, {"k-3", {"", "c3"}}, {"k-4", {"", "c4"}}};
  // "claude" is tried first and refused, so the kind of k-1 can come only from the second try.
  RecordTest onlyCodex = [](const Agent& a) { return a.kind == "codex"; };
  Snapshot got = s.WithKeys(keys, onlyCodex);
  EXPECT_EQ(got.sessions[0].windows[0].panes[0].agent, (Agent{"codex", "c1"})) << "the first kind on record";
  EXPECT_FALSE(got.sessions[0].windows[0].panes[1].agent) << "a shell is left alone";
  EXPECT_EQ(got.sessions[0].windows[0].panes[2].agent, (Agent{"codex", "c3"}));
  EXPECT_EQ(got.sessions[0].windows[0].panes[3].agent, (Agent{"codex", "own"}));
  EXPECT_FALSE(s.sessions[0].windows[0].panes[0].agent) << "the given snapshot is unchanged";
  // With no record of either kind the pane gets no agent, although an id is known.
  EXPECT_FALSE(s.WithKeys(keys, [](const Agent&) { return false; }).sessions[0].windows[0].panes[0].agent);

  s.id = "7";
  ApplyOptions o;
  o.Resume = true;
  o.Keys = keys;
  o.HasRecord = [](const Agent& a) { return a.id == "c3"; };
  RunsByKey runs{{"k-3", {"r-2", "r-1"}}, {"k-4", {"r-1"}}, {"k-9", {"r-9"}}};
  PendingInfo info = Describe(s, runs, o);
  // agents counts k-3 and k-4 only: c1 has no record here, so the first pane stays without an
  // agent. r-1 belongs to two panes but appears once, and r-9 is absent because no pane has the
  // key k-9.
  EXPECT_EQ(to_json(info).dump(), "{\"id\":\"7\",\"taken\":0,\"first\":0,\"sessions\":[\"main\"],\"windows\":1,\"panes\":4,"
                                  "\"agents\":{\"codex\":2},\"resumes\":1,\"typed\":1,\"runs\":[\"r-1\",\"r-2\"]}");
  PendingInfo bare = Describe(snapshotOf({1, 1}), {}, ApplyOptions{});
  // Empty maps and lists must come out as {} and [], not as null as in the marker.
  EXPECT_EQ(to_json(bare)["agents"].dump(), "{}");
  EXPECT_EQ(to_json(bare)["runs"].dump(), "[]");
}

class Pending : public testkit::TmuxServer {
 protected:
  testkit::TempUserHome home;
  Store store{home.path + "/snaps", 0};
};

TEST_F(Pending, FindPendingAsksTheServerOnlyWhenItMust) {
  // No server runs under this name, so a probe finds none.
  Exec none(tmux->Command(), {"-L", socket + "-none"});
  EXPECT_FALSE(FindPending(ctx, none, store, StoreTestClock::now()).snapshot) << "no snapshots";
  int64_t taken = 1000000000000;
  Snapshot s = snapshotOf({4, 4});
  ASSERT_TRUE(store.Save(s, at(taken)));
  // 72 hours are 259200000 ms; the limit itself still counts, and one millisecond more, below,
  // does not.
  auto exactly = FindPending(ctx, none, store, at(taken + 72 * 3600 * 1000));
  EXPECT_TRUE(exactly.snapshot && exactly.decided) << "72 hours still count";
  auto older = FindPending(ctx, none, store, at(taken + 72 * 3600 * 1000 + 1));
  EXPECT_TRUE(!older.snapshot && older.decided);
  // An error that does not say whether a server runs leaves the question open, so decided is
  // false.
  auto unsureAnswer = FindPending(ctx, StoreTestCanned(kelm::fail("list-sessions: signal: killed")), store, at(taken));
  EXPECT_TRUE(!unsureAnswer.snapshot && !unsureAnswer.decided);

  newSession("live");
  Exec live(tmux->Command(), {"-L", socket});
  auto p = Probe(ctx, live);
  ASSERT_EQ(p.state, 1);
  // The snapshot came from server {4, 4}, which is not the live one, so it is still offered.
  EXPECT_TRUE(FindPending(ctx, live, store, at(taken)).snapshot) << "another server runs";
  // Carries the live server's own pid and start and becomes the latest, so the next call must
  // offer nothing.
  ASSERT_TRUE(store.Save(snapshotOf({p.pid, p.start}, "/own"), at(taken + 1)));
  auto same = FindPending(ctx, live, store, at(taken + 2));
  EXPECT_TRUE(!same.snapshot && same.decided) << "its own server still runs";
  // With no server running the snapshot would be offered again; the marker alone now holds it
  // back.
  ASSERT_TRUE(store.Decline(store.Latest()->id, at(taken + 3)));
  EXPECT_FALSE(FindPending(ctx, none, store, at(taken + 4)).snapshot) << "the marker names it";
}

}  // namespace
