/*
 * Runs the keeper against a real tmux server on a private socket and checks what it leaves behind:
 * snapshot files, markers, log lines and the sessions tmux lists. The keeper reads its time from a
 * clock field that moves with each tick, so 72 hours pass at once, while tmux works in real time
 * and is polled until it catches up. Keepers made one after another share a snapshots folder and a
 * command runner. A second fixture builds on the first: it leaves a lost server's snapshot waiting
 * and decides on it over HTTP.
 */
#include "kelm/restore/keeper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// tmux on the private server, with the commands named in refuse failing as
// a server that cannot make sessions would.
struct Refusing : mux::Runner {
  mux::Exec real;
  std::vector<std::string> refuse;
  // Looks at the first argument alone, so "new-session" fails whatever its options, and the
  // failure returns before tmux is started. Other commands still reach the real server.
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override {
    for (const auto& r : refuse)
      if (!args.empty() && args[0] == r) return fail(args[0] + ": refused by the test");
    return real.Run(ctx, args);
  }
};

// The callbacks given to a keeper point into this fixture, so they must not run once it is gone.
// The mutex guards logs and restored because Closed returns while its work is still to come.
class Keeper : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    home = dir + "/home";
    fs::create_directories(home);
    snapshots = dir + "/snapshots";
    runner = std::make_shared<Refusing>();
    // The -L option names the private socket on every command sent through this runner, which
    // keeps the tests off the user's own tmux server.
    runner->real = mux::Exec(tmux->Command(), {"-L", socket});
    // Stands still from here until a test moves it, so the ages the keeper works out depend on the
    // ticks and not on how slow the machine is.
    clock = std::chrono::system_clock::now();
  }

  // Hands the keeper the start's finding before anything can tick it; by default that finding is
  // sure and nothing waits. Run is not called, so the test alone decides when a tick happens.
  std::shared_ptr<MuxKeeper> make(bool sure = true, std::optional<Snapshot> pending = std::nullopt) {
    KeeperOptions o;
    o.tmux = runner;
    o.dir = snapshots;
    o.config = [h = home] { return LoadConfig(h); };
    o.now = [this] { return clock; };
    o.log = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    o.restored = [this](const Marker& m) {
      std::lock_guard lk(mu);
      restored.push_back(m);
    };
    // This is where panes whose folder is gone would start; restore.json is read from the home
    // folder below it.
    o.home = dir;
    auto k = std::make_shared<MuxKeeper>(std::move(o));
    k->Started(pending, sure);
    return k;
  }
  // A failed ASSERT leaves only this helper, so the calling test would carry on with the settings
  // it had before.
  void settings(const std::string& json) { ASSERT_TRUE(write_file_atomic(home + "/restore.json", json)); }
  Store store() const { return Store{snapshots, 0}; }
  // The clock moves before the tick, so the keeper finds the interval already past. The 60 s limit
  // is real time and is not touched by the clock.
  void tick(MuxKeeper& k, std::chrono::seconds later = 10s) {
    clock += later;
    k.Tick(Ctx().with_timeout(60s));
  }
  std::vector<std::string> logged(const std::string& pattern) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (RE2::PartialMatch(l, pattern)) out.push_back(l);
    return out;
  }

  std::string home, snapshots;
  std::shared_ptr<Refusing> runner;
  std::chrono::system_clock::time_point clock;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Marker> restored;
};

TEST_F(Keeper, SnapshotsEverySessionButClientViewsAndRewritesItWhileNothingChanges) {
  // A window named by hand, running a shell that is not a login shell: its
  // automatic name, and the programs of a login profile, can change between
  // two ticks, and a renamed window or a new program is a new snapshot.
  newSession("work", {"-n", "main", "-c", dir, "sh"});
  // The server now has two sessions, but the snapshot below must hold just one: a client's view
  // shows the windows of work and is not a session to bring back.
  newView("work__abc123", "work");
  auto k = make();
  tick(*k);
  auto all = store().List();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].sessions.size(), 1u);
  EXPECT_EQ(all[0].sessions[0].name, "work");
  std::string file = snapshots + "/" + all[0].id + ".json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(file);
  ASSERT_TRUE(text);
  // Fixes the form on disk: indented JSON with no newline at its end.
  EXPECT_EQ(text->substr(0, 3), "{\n ");
  EXPECT_NE(text->back(), '\n');

  // One entry in the list with a later time means that the second tick rewrote the same snapshot
  // instead of adding one.
  int64_t first = all[0].taken;
  tick(*k);
  all = store().List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_GT(all[0].taken, first);

  // A new layout starts a new snapshot.
  ASSERT_TRUE(raw({"split-window", "-t", "=work:"}));
  tick(*k);
  EXPECT_EQ(store().List().size(), 2u);
}

TEST_F(Keeper, RestoresALostServerOnceWithItsMarkerLogLineAndEvent) {
  // The layout behind the counts below: work has window 0 in dir and window 1 in home, the latter
  // split into two panes, and notes has one window, which makes three windows in two sessions.
  newSession("work", {"-c", dir});
  ASSERT_TRUE(raw({"new-window", "-t", "=work:", "-c", home}));
  ASSERT_TRUE(raw({"split-window", "-t", "=work:1"}));
  newSession("notes", {"-c", dir});
  auto k = make();
  tick(*k);
  auto snap = store().Latest();
  ASSERT_TRUE(snap);
  killServer();

  tick(*k);
  auto names = sessionNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "work"}));
  EXPECT_EQ(value("=work:1", "#{window_panes}"), "2");
  // Both sides are resolved because tmux may report a folder by its real path where the test's
  // path goes through a symbolic link.
  EXPECT_EQ(fs::canonical(value("=work:1.0", "#{pane_current_path}")), fs::canonical(home));
  EXPECT_FALSE(value("=work:0", "#{@kelm_restored}").empty());
  auto m = store().Marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, snap->id);
  EXPECT_TRUE(m->autoRestore);
  EXPECT_FALSE(m->shown);
  // The moment the server ended is not known, so the marker carries the time of the last snapshot,
  // when it was last seen.
  EXPECT_EQ(m->stoppedAt, snap->taken);
  EXPECT_EQ(m->sessions.size(), 2u);
  EXPECT_EQ(m->windows, 3);
  EXPECT_GT(m->into.pid, 0);
  EXPECT_EQ(logged(R"(^tmux stopped \(last seen \d\d:\d\d:\d\d\); restored 2 of 2 sessions from snapshot )" +
                   snap->id + "$")
                .size(),
            1u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].sessions, m->sessions);
  }
  // The restored server is the newest snapshot's now: no second restore.
  tick(*k);
  std::lock_guard lk(mu);
  EXPECT_EQ(restored.size(), 1u);
}

TEST_F(Keeper, LeavesALostServerAloneWhenAutoIsOffOrTheSnapshotIsOld) {
  struct Case {
    const char* name;
    const char* settings;
    // The first case is 10 s past its snapshot, so the setting alone holds the restore back; the
    // second leaves auto at its default and is 73 h past, so the age does.
    std::chrono::seconds later;
  } cases[] = {{"auto off", R"({"auto": false})", 10s}, {"older than 72 hours", "{}", 73h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    fs::remove_all(snapshots);
    newSession("work");
    auto k = make();
    tick(*k);
    ASSERT_TRUE(store().Latest());
    killServer();
    tick(*k, c.later);
    EXPECT_TRUE(sessionNames().empty());
    EXPECT_FALSE(store().Marker());
    EXPECT_TRUE(logged("restored").empty());
  }
}

TEST_F(Keeper, GivesUpAfterThirtyFailedRestoresOfOneSnapshot) {
  newSession("work");
  auto k = make();
  tick(*k);
  killServer();
  // Set once the snapshot exists, so that the restores fail and not the set-up.
  runner->refuse = {"new-session"};
  // Two ticks more than the limit of 30: they must add neither a try nor a log line. The clock has
  // moved 320 s by the end, far from 72 hours, so it is the count that ends the tries.
  for (int i = 0; i < 32; ++i) tick(*k);
  auto tries = logged(R"(could not restore it \(try \d+ of 30\): )");
  ASSERT_EQ(tries.size(), 30u);
  EXPECT_TRUE(RE2::PartialMatch(tries.front(), R"(\(try 1 of 30\): work: )")) << tries.front();
  EXPECT_NE(tries.back().find("(try 30 of 30)"), std::string::npos);
  EXPECT_FALSE(store().Marker());
}

// The pointer leads into s, so the snapshot must outlive it; null when no pane has that id.
const Pane* paneOf(const Snapshot& s, const std::string& id) {
  for (const auto& se : s.sessions)
    for (const auto& w : se.windows)
      for (const auto& p : w.panes)
        if (p.id == id) return &p;
  return nullptr;
}

TEST_F(Keeper, WritesScrollbackAsTheSettingAsks) {
  // The hold session starts the server so that the limit can be set before the other two exist,
  // since tmux applies it to panes made later. With room for 10000 lines, the cut at 2000 checked
  // below is the keeper's and not tmux's own.
  ASSERT_TRUE(raw({"new-session", "-d", "-s", "hold", ";", "set-option", "-g", "history-limit", "10000"}));
  newSession("short", {"seq 1 5000; exec sleep 300"});
  // Each line is 150 digits and a newline, so 600 of them make 90600 bytes, more than 64 KiB in
  // far fewer than 2000 lines. At a width of 200 none of them wraps.
  newSession("long", {"-x", "200", "printf '%0150d\\n' $(seq 1 600); exec sleep 300"});
  std::string shortPane = value("=short:", "#{pane_id}"), longPane = value("=long:", "#{pane_id}");
  // The leading 0 turns an empty answer from tmux into 0, where stoll would throw.
  auto history = [&](const std::string& s) { return std::stoll("0" + value("=" + s + ":", "#{history_size}")); };
  // Both programs done printing: a pane still growing at the first tick
  // changes the next snapshot, which then writes its files anew.
  long long lastShort = -1, lastLong = -1;
  // Done means that two readings in a row agree; the first round cannot pass, as no size is -1.
  // The thresholds lie below 5000 and 600 because lines still on the screen do not count as
  // history.
  ASSERT_TRUE(testkit::eventually([&] {
    long long s = history("short"), l = history("long");
    bool still = s == lastShort && l == lastLong;
    lastShort = s, lastLong = l;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return still && s > 4900 && l > 500;
  }));
  struct Case {
    const char* settings;
    bool files;
  } cases[] = {{"{}", false}, {R"({"scrollbackLines": 0})", false}, {R"({"scrollbackLines": -5})", false},
               {R"({"scrollbackLines": 5000})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    fs::remove_all(snapshots);
    auto k = make();
    tick(*k);
    auto snap = store().Latest();
    ASSERT_TRUE(snap);
    std::string folder = snapshots + "/" + snap->id;
    EXPECT_EQ(fs::exists(folder), c.files);
    if (!c.files) {
      EXPECT_EQ(paneOf(*snap, shortPane)->scrollback, "");
      continue;
    }
    // A pane id such as %3 loses its percent sign and gives the file 3.txt.
    std::string shortFile = folder + "/" + shortPane.substr(1) + ".txt", longFile = folder + "/" + longPane.substr(1) + ".txt";
    EXPECT_EQ(paneOf(*snap, shortPane)->scrollback, shortFile);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(shortFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = read_file(shortFile);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->back(), '\n');
    // The last 2000 of 5000 numbers begin near 3000, so 4000 is kept and 2000 is cut. The newlines
    // around each number make it match a whole line.
    EXPECT_NE(text->find("\n4000\n"), std::string::npos);
    EXPECT_EQ(text->find("\n2000\n"), std::string::npos) << "2000 lines at most";
    ASSERT_EQ(::stat(longFile.c_str(), &st), 0);
    // The cut counts bytes and not lines: 434 whole lines come to 65534 bytes, so the file starts
    // with the last two bytes of another.
    EXPECT_EQ(st.st_size, 65536) << "the last 64 KiB";
    // The saves in between keep the files of the last write. On a loaded
    // machine the first tick can miss a pane's command line that the second
    // reads: that capture is a new snapshot, which writes files of its own.
    tick(*k);
    auto latest = store().Latest();
    ASSERT_TRUE(latest);
    std::string lastFile =
        latest->id == snap->id ? shortFile : snapshots + "/" + latest->id + "/" + shortPane.substr(1) + ".txt";
    EXPECT_EQ(paneOf(*latest, shortPane)->scrollback, lastFile);
    EXPECT_TRUE(fs::exists(lastFile));
  }
}

// An unchanged snapshot's scrollback is written again once a minute, not at
// every tick.
TEST_F(Keeper, RewritesScrollbackOnceAMinute) {
  settings(R"({"scrollbackLines": 100})");
  // Typing into cat changes what the pane shows but not its program or the layout, so the snapshot
  // keeps its id and just the scrollback differs.
  newSession("work", {"-n", "main", "cat"});
  std::string pane = value("=work:", "#{pane_id}");
  auto k = make();
  // A tick whose tmux commands time out on a loaded machine saves nothing:
  // the next one does.
  std::string file;
  for (int i = 0; i < 5 && (file.empty() || !fs::exists(file)); ++i) {
    tick(*k);
    if (auto snap = store().Latest()) file = snapshots + "/" + snap->id + "/" + pane.substr(1) + ".txt";
  }
  ASSERT_TRUE(fs::exists(file));
  std::string id = store().Latest()->id;
  auto shown = [&](const char* word) { return read_file(file).value_or("").find(word) != std::string::npos; };
  ASSERT_TRUE(raw({"send-keys", "-t", pane, "first-word", "Enter"}));
  // The cursor leaves the first row once the typed line has appeared, so the ticks that follow had
  // the word to capture.
  ASSERT_TRUE(testkit::eventually([&] { return value(pane, "#{cursor_y}") != "0"; }));
  for (int i = 0; i < 5; ++i) tick(*k);  // 50 s
  EXPECT_FALSE(shown("first-word"));
  // 60 s since the write (a tick or two later where one saved nothing).
  for (int i = 0; i < 3 && !shown("first-word"); ++i) tick(*k);
  EXPECT_TRUE(shown("first-word"));
  // The same id shows that the word came with the minute's rewrite and not with a new snapshot,
  // which would have written its own files.
  EXPECT_EQ(store().Latest()->id, id);
}

TEST_F(Keeper, SettlesARestoredWindowOnceItsPaneShowsNewOutput) {
  newSession("work", {"-c", dir});
  auto k = make();
  tick(*k);
  killServer();
  tick(*k);
  ASSERT_FALSE(value("=work:", "#{@kelm_restored}").empty());
  // Past the settling delay the bases are taken; output after them settles it.
  tick(*k, 40s);
  ASSERT_FALSE(value("=work:", "#{@kelm_restored_base}").empty());
  // Read together because on a full screen the cursor stays on the bottom row and the history
  // grows, while on an emptier one the cursor moves and the history does not.
  std::string before = value("=work:", "#{history_size} #{cursor_y}");
  ASSERT_TRUE(raw({"send-keys", "-t", "=work:", "echo moved on", "Enter"}));
  ASSERT_TRUE(testkit::eventually([&] { return value("=work:", "#{history_size} #{cursor_y}") != before; }));
  tick(*k);
  EXPECT_EQ(value("=work:", "#{@kelm_restored}"), "");
  EXPECT_EQ(value("=work:", "#{@kelm_restored_base}"), "");
}

TEST_F(Keeper, ClosingTheLastSessionMarksTheNewestSnapshotClosed) {
  newSession("work");
  auto k = make();
  tick(*k);
  auto snap = store().Latest();
  ASSERT_TRUE(snap);
  // With its last session gone the tmux server exits, which looks the same as a lost server; the
  // call to Closed tells the keeper that it was meant.
  ASSERT_TRUE(raw({"kill-session", "-t", "=work"}));
  k->Closed();
  ASSERT_TRUE(testkit::eventually([&] { return store().Marker().has_value(); }));
  auto m = *store().Marker();
  EXPECT_EQ(m.from, snap->id);
  EXPECT_TRUE(m.closed);
  EXPECT_TRUE(m.shown);
  // The marker is what keeps this snapshot from waiting at the next start, although its server is
  // gone.
  EXPECT_FALSE(FindPending(Ctx(), *runner, store(), clock).snapshot);
}

TEST_F(Keeper, StartSessionWaitsForTheUserWhileALostServersSnapshotIsPending) {
  newSession("work");
  {
    auto k = make();
    tick(*k);
  }
  bool made = false;
  auto create = [&]() -> Result<> {
    made = true;
    return {};
  };
  auto same = StartSession(Ctx(), true, *runner, store(), create, clock);
  // Waiting for the outcome comes first, so that made is read after create has run.
  ASSERT_TRUE(same.made.get());
  EXPECT_FALSE(same.pending);
  EXPECT_TRUE(same.sure);
  EXPECT_TRUE(made);

  killServer();
  made = false;
  auto lost = StartSession(Ctx(), true, *runner, store(), create, clock);
  ASSERT_TRUE(lost.pending);
  EXPECT_EQ(lost.pending->id, store().Latest()->id);
  // Nothing was started, so whoever waits on the outcome must not block: it is ready at once and
  // create was not called.
  EXPECT_EQ(lost.made.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(made);
}

class Decisions : public Keeper {
 protected:
  // A snapshot of a server that is gone, pending at start, and a new server
  // whose sessions must not push it out.
  void SetUp() override {
    Keeper::SetUp();
    newSession("work", {"-c", dir});
    newSession("notes");
    {
      auto k = make();
      tick(*k);
    }
    killServer();
    // Asked while no server runs, before the fresh session starts a new one; the finding then goes
    // to the keeper as its start would pass it.
    auto p = FindPending(Ctx(), *runner, store(), clock);
    ASSERT_TRUE(p.snapshot);
    pending = p.snapshot->id;
    newSession("fresh");
    keeper = make(p.decided, p.snapshot);
    served = std::make_unique<testkit::Served>(keeper);
  }
  Json post(const std::string& body, long status) {
    auto r = served->call("POST", "/api/restore", body);
    EXPECT_EQ(r.status, status) << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status check above reports the failure instead of a throw.
    return Json::parse(r.body, nullptr, false);
  }
  Json get() {
    auto r = served->call("GET", "/api/restore");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    return Json::parse(r.body, nullptr, false);
  }
  std::string decide(const std::string& action, const std::string& id) {
    return Json{{"action", action}, {"id", id}}.dump();
  }
  std::string pending;
  std::shared_ptr<MuxKeeper> keeper;
  std::unique_ptr<testkit::Served> served;
};

TEST_F(Decisions, NothingIsSavedWhileTheSnapshotWaits) {
  tick(*keeper);
  tick(*keeper);
  ASSERT_EQ(store().List().size(), 1u);
  EXPECT_EQ(store().Latest()->id, pending);
  keeper->Final();
  EXPECT_EQ(store().List().size(), 1u);
  Json g = get();
  EXPECT_EQ(g["pending"]["id"], pending);
  // Two plain strings in braces make a JSON array, not an object. The names come sorted, although
  // work was made first.
  EXPECT_EQ(g["pending"]["sessions"], (Json{"notes", "work"}));
  EXPECT_EQ(g["restoring"], false);
}

TEST_F(Decisions, RefusesWhatIsNotADecisionOnThePendingSnapshot) {
  Json other = post(decide("restore", "1234"), 409);
  EXPECT_EQ(other["error"], "that snapshot is not the one waiting to be restored");
  EXPECT_EQ(other["pending"]["id"], pending);
  EXPECT_EQ(post(decide("restore", ""), 409)["pending"]["id"], pending);
  EXPECT_EQ(post(decide("stop", pending), 500)["error"], "action is \"restore\" or \"decline\"");
  std::string request = "send {\"action\": \"restore\" | \"decline\", \"id\": \"<snapshot id>\"}";
  // The last body has a valid action and the right id, so what gets it refused is the extra member
  // of over 4 KiB.
  for (std::string bad : {std::string("[1]"), std::string("{\"id\": 7}"), std::string("{"),
                          "{\"action\": \"restore\", \"id\": \"" + pending + "\", \"x\": \"" + std::string(4096, 'a') +
                              "\"}"})
    EXPECT_EQ(post(bad, 400)["error"], request) << bad.substr(0, 40);
  auto put = served->call("PUT", "/api/restore", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET, POST");
  EXPECT_EQ(put.body, "method not allowed");
  // After all these refusals the snapshot still waits: a bad request must not use up the decision.
  EXPECT_EQ(get()["pending"]["id"], pending);
  EXPECT_EQ(served->call("GET", "/api/restore/x").status, 404);
}

TEST_F(Decisions, RestoreBringsTheSessionsBackAndEndsTheWait) {
  Json done = post(decide("restore", pending), 200);
  EXPECT_EQ(done["action"], "restore");
  EXPECT_EQ(done["id"], pending);
  EXPECT_EQ(done["sessions"], (Json{"notes", "work"}));
  EXPECT_EQ(done["windows"], 2);
  EXPECT_FALSE(done.contains("skipped"));
  auto m = store().Marker();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->autoRestore);
  // Counts as shown from the outset, unlike an automatic restore, because the user asked for this
  // one.
  EXPECT_TRUE(m->shown);
  EXPECT_EQ(get()["pending"], nullptr);
  // A repeated decision finds nothing waiting and gets a 409 with a null pending, so the sessions
  // are not restored twice.
  EXPECT_EQ(post(decide("restore", pending), 409)["pending"], nullptr);
  // The keeper snapshots the server again.
  tick(*keeper);
  EXPECT_EQ(store().List().size(), 2u);
}

TEST_F(Decisions, DeclineStartsFreshAndTheCommandLinesDecisionEndsTheWaitToo) {
  Json done = post(decide("decline", pending), 200);
  // Comparing the whole object also shows that a decline sends no session or window counts.
  EXPECT_EQ(done, (Json{{"action", "decline"}, {"id", pending}}));
  EXPECT_TRUE(store().Marker()->declined);
  EXPECT_EQ(logged("^snapshot " + pending + " was not restored: starting fresh, as asked$").size(), 1u);
  tick(*keeper);
  EXPECT_EQ(store().Latest()->sessions[0].name, "fresh");

  // Decided by `kelm restore`: the next tick sees its marker.
  auto again = make(true, store().Load(pending).value());
  Marker m;
  m.from = pending;
  // Written straight to the store without a word to the keeper, which has to find it there. The
  // snapshot's id is enough; no flag is set.
  ASSERT_TRUE(store().SetMarker(m));
  auto before = store().Latest()->taken;
  tick(*again);
  EXPECT_GT(store().Latest()->taken, before);
  EXPECT_FALSE(again->Pending());
}

TEST(KeeperAbsent, AnswersEveryMethodWithTheTmuxReason) {
  testkit::Served served([](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!ServeWithoutKeeper(w, r)) httpd::text(w, 404, "not found");
  });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = served.call(method, "/api/restore");
    EXPECT_EQ(r.status, 404);
    // The exact body, newline included, for every method: DELETE gets the reason with a 404 here,
    // not the 405 that a keeper gives to PUT.
    EXPECT_EQ(r.body, R"({"error":"restore is for tmux, and this share is not on tmux"})" "\n");
  }
}

}  // namespace
