// The saved pane file: which files load, what a flush writes and when, and
// what a saved entry puts back into a live pane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/format.hpp"
#include <re2/re2.h>

#include "kelm/testkit/testkit.hpp"
#include "kelm/watch/watcher.hpp"
#include "kelm/watch/watcher_testing.hpp"

namespace kelm::watch {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own directory, removed afterwards, and a clock that stands still until the
// test moves now. The member order matters: path is computed from dir and sock, so both must be
// declared before it.
struct Persist : ::testing::Test {
  std::string dir = testkit::tempDir("kelm-persist");
  std::string sock = "/tmp/tmux-1/default";
  std::string path = StatePath(dir, sock);
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  ~Persist() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<Watcher> make() {
    Options o;
    o.Socket = sock;
    o.StatePath = path;
    o.ClaudeDir = dir + "/claude";
    // The lambda reads the fixture's now on each call, so a test that moves now later also moves
    // the time of watchers it has already made.
    o.Now = [this] { return now; };
    return New(o);
  }
  // Replaces the whole file with one of the given age and socket, so a test can present a file
  // that no watcher wrote.
  void writeState(int64_t savedAt, const std::string& socket, Json panes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << Json{{"v", 1}, {"socket", socket}, {"savedAt", savedAt}, {"panes", panes}}.dump();
  }
};

// A saved pane's text: a key renamed or moved in the record's table changes
// it, and a value of the wrong kind keeps its error.
TEST(SavedPaneRecord, FileTextRoundTripsAndWrongKindsKeepTheirErrors) {
  // The text lists the keys in the order they are written. Tracker c and the second spawn carry
  // few keys on purpose: fields at their default must stay out of the output, or the strings would
  // differ.
  const std::string text =
      R"({"id":"%1","tty":"/dev/pts/3","command":"claude","agent":"claude","fromHook":true,"resumeId":"r",)"
      R"("state":"working","since":5,"source":"hook","turnStart":6,"lastTurnMs":7,"delegated":true,)"
      R"("delegatedSent":true,"turnLost":2,"done":1,"lost":3,"items":[{"id":"a","type":"t","description":"d",)"
      R"("state":"done","startedAt":8,"endedAt":9},{"id":"b","type":"t","description":"e","state":"running",)"
      R"("startedAt":10,"endedAt":null}],"running":{"b":{"seen":11,"inTool":true,"heard":true},"c":{"seen":12}},)"
      R"("lostIds":["x","y"],"spawns":[{"toolUseId":"u","type":"t","desc":"d","ref":"f","at":13},{"at":14}],)"
      R"("teammates":[{"name":"n","state":"idle"}]})";
  // Parses, converts and dumps again; a failed conversion gives its message instead, so one helper
  // serves both the good and the bad inputs.
  auto again = [](const std::string& in) {
    auto r = savedPaneOf(Json::parse(in));
    return r ? Json(*r).dump() : "error: " + r.error().message();
  };
  EXPECT_EQ(again(text), text);
  // A record with nothing but an id shows which keys are written even when empty or zero: agent,
  // state, since, done and lost. The others appear only once they hold something.
  EXPECT_EQ(again(R"({"id":"%2"})"), R"({"id":"%2","agent":"","state":"","since":0,"done":0,"lost":0})");
  // Each case breaks a different level of the record, because items, trackers, spawns and
  // teammates each report their own error. The number 1.5 fails since turnLost takes whole numbers
  // only.
  struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"[]", "error: not an object"},
      {R"({"turnLost":1.5})", "error: bad saved pane"},
      {R"({"items":[{"startedAt":"1"}]})", "error: bad saved item"},
      {R"({"running":{"b":{"inTool":1}}})", "error: bad saved tracker"},
      {R"({"spawns":[{"at":"now"}]})", "error: bad saved spawn"},
      {R"({"teammates":[{"name":1}]})", "error: bad teammate"},
  };
  for (const auto& c : cases) EXPECT_EQ(again(c.in), c.error) << c.in;
}

TEST_F(Persist, PathAndWhichFilesLoad) {
  EXPECT_EQ(StatePath(dir, ""), "");
  EXPECT_TRUE(RE2::FullMatch(fs::path(path).filename().string(), R"(panes-[0-9a-f]{12}\.json)"));
  EXPECT_NE(StatePath(dir, "/tmp/tmux-1/other"), path);
  Json one = Json::array({Json{{"id", "%1"}, {"agent", "claude"}, {"state", "done"}, {"since", 5}, {"done", 0},
                               {"lost", 0}}});
  int64_t ms = unix_millis(now);
  // Ages on both sides of each limit: 29 minutes loads with a gap of 1740000 ms and 31 minutes
  // does not. A time 30 s ahead of the clock still loads, with the gap held at 0 rather than
  // negative, while 2 minutes ahead is refused.
  struct {
    int64_t savedAt;
    std::string socket;
    bool loads;
    int64_t gap;
  } cases[] = {{ms - 29 * 60000, sock, true, 29 * 60000}, {ms - 31 * 60000, sock, false, 0},
               {ms + 30000, sock, true, 0},               {ms + 120000, sock, false, 0},
               {ms - 1000, "/tmp/tmux-1/other", false, 0}, {0, sock, false, 0}};
  for (const auto& c : cases) {
    writeState(c.savedAt, c.socket, one);
    auto w = make();
    EXPECT_EQ(WatcherTest::restore(*w).size(), c.loads ? 1u : 0u) << c.savedAt << " " << c.socket;
    if (c.loads) {
      EXPECT_EQ(w->restoreGap(), c.gap);
    }
  }
  // Over 4 MiB: ignored.
  writeState(ms, sock, one);
  // Trailing spaces keep the JSON valid, and its time and socket are good, so size is the one
  // ground left for ignoring it.
  std::ofstream(path, std::ios::app) << std::string((4 << 20) + 1, ' ');
  EXPECT_TRUE(WatcherTest::restore(*make()).empty());
  // No socket: nothing read or written.
  Options o;
  o.Now = [this] { return now; };
  auto w = New(o);
  w->Flush();
  EXPECT_EQ(w->options().StatePath, "");
}

TEST_F(Persist, FlushWritesOnlyChangesButAStopAlways) {
  auto w = make();
  // The first flush of a fresh watcher leaves a file even though its pane table is empty.
  WatcherTest::flushChanged(*w);
  auto text = read_file(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("panes":[])"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the file and its directory are
  // open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto& ps = WatcherTest::panes(*w)["%2"];
  ps.pub.id = "%2";
  ps.pub.agent = "claude";
  ps.pub.state = "done";
  ps.pub.since = 77;
  ps.resumeID = "conv";
  // The tracker's heard flag is false, so the saved form expected below has seen and inTool but no
  // heard key.
  ps.subs.running["a1"] = RunTracker{10, true, false};
  ps.pub.subagents.items.push_back(SubagentItem{"a1", "Explore", "d", "running", 5, std::nullopt});
  WatcherTest::panes(*w)["%1"].pub.id = "%1";  // no agent: not saved
  WatcherTest::flushChanged(*w);
  text = read_file(path);
  auto j = Json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // The order is checked as well as the names, since the vector follows the order in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "socket", "savedAt", "panes"}));
  EXPECT_EQ(j["socket"], sock);
  ASSERT_EQ(j["panes"].size(), 1u);
  EXPECT_EQ(j["panes"][0]["running"], (Json{{"a1", {{"seen", 10}, {"inTool", true}}}}));
  EXPECT_EQ(j["panes"][0]["resumeId"], "conv");
  // Unchanged: the save loop does not write again, however late.
  now += 31min;
  WatcherTest::flushChanged(*w);
  EXPECT_EQ(Json::parse(*read_file(path))["savedAt"], j["savedAt"]);
  // The stop writes anyway, with its own time, so the next start loads it.
  w->Flush();
  EXPECT_EQ(Json::parse(*read_file(path))["savedAt"], unix_millis(now));
  // The clock now stands 31 minutes after the first save, too late for that one to load. One
  // restored pane therefore proves that the stop renewed savedAt.
  auto next = make();
  EXPECT_EQ(WatcherTest::restore(*next).size(), 1u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// First asks which listed panes a saved one fits, then sends the same record through the file and
// into an empty pane.
TEST_F(Persist, ApplyAndKeep) {
  auto w = make();
  savedPane s;
  s.id = "%5";
  s.tty = "/dev/pts/5";
  s.command = "claude";
  s.agent = "claude";
  s.fromHook = true;
  s.resumeId = "r1";
  s.state = "waiting";
  s.since = 1234;
  s.source = "hook";
  s.turnStart = 1000;
  s.delegated = true;
  s.done = 2;
  // Both items have trackers below, but a2 is done, so only the tracker of a1 may come back.
  s.items = {{"a1", "Explore", "x", "running", 900, std::nullopt}, {"a2", "", "", "done", 800, 950}};
  s.running = {{"a1", {1000, false, true}}, {"a2", {1000, false, true}}};
  s.lostIds = {"z"};
  s.spawns = {{"t1", "Plan", "p", "", 990}};
  s.teammates = {{"ann", "idle"}};
  paneRow row;
  row.id = "%5";
  row.tty = "/dev/pts/5";
  row.command = "claude";
  int64_t savedAt = 100000;
  auto at = [](int64_t ms) { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
  // A program that started 5 s before the save can be the saved one; one that started 3 s after it
  // cannot. With no known start, the terminal and the command decide, as the two changed rows
  // show.
  EXPECT_TRUE(keepRestore(s, at(savedAt - 5000), savedAt, row));
  EXPECT_TRUE(keepRestore(s, std::nullopt, savedAt, row));
  EXPECT_FALSE(keepRestore(s, at(savedAt + 3000), savedAt, row)) << "started after the save";
  paneRow other = row;
  other.tty = "/dev/pts/6";
  EXPECT_FALSE(keepRestore(s, std::nullopt, savedAt, other));
  other = row;
  other.command = "zsh";
  EXPECT_FALSE(keepRestore(s, std::nullopt, savedAt, other));

  // Saving 60 s before now makes the gap 60000 ms, which the tracker check below relies on.
  writeState(unix_millis(now) - 60000, sock, Json::array({Json(s)}));
  w = make();
  ASSERT_EQ(WatcherTest::restore(*w).size(), 1u);
  savedPane back = WatcherTest::restore(*w)["%5"];
  EXPECT_EQ(Json(back), Json(s)) << "a saved pane reads back as written";
  paneState ps;
  ps.pub.state = "unknown";
  WatcherTest::applyRestore(*w, ps, back);
  EXPECT_EQ(ps.pub.agent, "claude");
  EXPECT_TRUE(ps.agentFromHook);
  EXPECT_EQ(ps.resumeID, "r1");
  EXPECT_EQ(ps.pub.state, "working") << "a waiting pane comes back working";
  EXPECT_EQ(ps.turn.start, 1000);
  EXPECT_EQ(ps.pub.since, 1234);
  EXPECT_TRUE(ps.turn.delegated);
  ASSERT_EQ(ps.subs.running.size(), 1u) << "only trackers of running items";
  // The tracker's time moves forward by the gap, 1000 + 60000 = 61000, so its age now equals its
  // age at the save.
  EXPECT_EQ(ps.subs.running["a1"].seen, 1000 + 60000);
  EXPECT_EQ(ps.pub.subagents.running, 1);
  // The count comes from the saved total of 2, not from the items, of which only one is done.
  EXPECT_EQ(ps.pub.subagents.done, 2);
  EXPECT_TRUE(ps.subs.lost.contains("z"));
  EXPECT_EQ(ps.subs.spawns.size(), 1u);
  EXPECT_EQ(ps.pub.teammates.size(), 1u);
  EXPECT_EQ(ps.pub.subagents.items.size(), 2u);
}

}  // namespace
}  // namespace kelm::watch
