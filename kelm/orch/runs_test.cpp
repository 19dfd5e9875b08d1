// Run records, names, task files, guides and planned tasks, on run folders in
// a private kelm home.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;

namespace {

// The mask drops the file type bits and leaves the permissions. If stat fails, the check reports
// the path and the zeroed struct gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// coordinatorLive is the only when_set field filled in, so it is the one optional key expected in
// a fresh file.
orch::Run newRun(const std::string& id, int64_t created, std::string coordinator = "%1") {
  orch::Run r;
  r.id = id;
  r.objective = "fix the parser";
  r.coordinator = std::move(coordinator);
  r.session = "main";
  r.created = created;
  r.coordinatorLive = true;
  return r;
}

// Keeps the order in which the object yields its keys, so comparing the result checks their order
// as well as their presence.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST(OrchRuns, IdsAndBadIds) {
  // Has to come before the first use of Dir, which would otherwise point at the real kelm home.
  testkit::TempHome home;
  std::regex id("^r-[0-9a-f]{8}$");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(NewID(), id));
  // Each breaks one rule: a digit outside hex, a path, seven digits, nine digits, a capital R, no
  // text at all.
  for (std::string bad : {"r-0000000g", "../x", "r-1234567", "r-123456789", "R-12345678", ""}) {
    auto r = Load(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad run id");
    // Load and Update refuse the same ids in different words, and both texts are pinned because
    // callers may match them.
    auto u = Update(bad, [](orch::Run&) -> Result<> { return {}; });
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "invalid argument");
  }
  // Holds because Update checks the id before it makes the run folder.
  EXPECT_FALSE(fs::exists(Dir())) << "a bad id touches nothing";
  EXPECT_TRUE(ValidPaneID("%1"));
  EXPECT_TRUE(ValidPaneID("%123456789"));
  // "%1234567890" has ten digits, one more than the longest accepted id above.
  for (const char* bad : {"%", "%1a", "%1234567890", "1", "main-pc/%3"}) EXPECT_FALSE(ValidPaneID(bad)) << bad;
}

// Follows one record through its states: no workers ever, a walk over none, one worker, all gone,
// and finally a file that no longer loads.
TEST(OrchRuns, SaveWritesTheRecordWholeAndPrivate) {
  testkit::TempHome home;
  orch::Run r = newRun("r-0000aaaa", 1000);
  ASSERT_TRUE(r.Save());
  std::string path = RunDir(r.id) + "/run.json";
  auto text = read_file(path);
  ASSERT_TRUE(text);
  // The JSON dump ends at the closing brace; no newline is added.
  EXPECT_NE(text->back(), '\n');
  auto j = Json::parse(*text);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "objective", "coordinator", "session", "created", "workers",
                                                 "coordinatorLive"}));
  EXPECT_TRUE(j["workers"].is_null());
  EXPECT_EQ(modeOf(path), 0600u);
  // Both the run folder and its parent are made by the one Save, so each must come out private.
  EXPECT_EQ(modeOf(RunDir(r.id)), 0700u);
  EXPECT_EQ(modeOf(Dir()), 0700u);

  auto back = Load(r.id);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->hadWorkers);
  EXPECT_TRUE(back->Workers().empty());
  // A pass that only walks the workers saves null again.
  ASSERT_TRUE(Update(r.id, [](orch::Run& rec) -> Result<> {
    // Asking for the mutable list does not set hadWorkers; only loading a list or saving with
    // workers in it does.
    for (auto& w : rec.MutableWorkers()) w.live = true;
    return {};
  }));
  EXPECT_TRUE(read_json(path)->at("workers").is_null());

  // A run whose workers all left keeps an empty list, not null.
  Worker w;
  w.id = "%2";
  w.name = "parser";
  w.agent = "claude";
  back->MutableWorkers().push_back(w);
  Task t;
  t.name = "a";
  t.file = "/x/a.md";
  t.created = 5;
  back->tasks.push_back(t);
  ASSERT_TRUE(back->Save());
  j = Json::parse(*read_file(path));
  // Task and window were never set, yet they appear because their fields are not marked when_set;
  // done, summary and the rest stay out.
  EXPECT_EQ(keysOf(j["workers"][0]), (std::vector<std::string>{"id", "name", "agent", "task", "window", "started"}));
  EXPECT_EQ(keysOf(j["tasks"][0]), (std::vector<std::string>{"name", "file", "created"}));
  // This object was loaded with hadWorkers false. The Save just above set it, and that is why the
  // emptied list is now written as a list.
  back->MutableWorkers().clear();
  ASSERT_TRUE(back->Save());
  j = Json::parse(*read_file(path));
  EXPECT_TRUE(j["workers"].is_array() && j["workers"].empty());

  // The temporary file was renamed over run.json at each save, so none may be left behind.
  for (auto& e : fs::directory_iterator(RunDir(r.id)))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // A record with a field of the wrong type does not load.
  std::ofstream(path) << R"({"id":"r-0000aaaa","created":"soon","workers":null})";
  EXPECT_FALSE(Load(r.id));
}

// run.json's text: a key renamed or moved in a record's table changes it.
TEST(OrchRuns, FileTextRoundTripsAndWrongKindsKeepTheirErrors) {
  // Every field of the three records holds something, so no when_set key drops out and the
  // comparison covers all of them. The times are all different, 5 to 10, so two swapped time
  // fields would show.
  const std::string text =
      R"({"id":"r-0000abcd","objective":"o","coordinator":"%1","session":"main","created":5,"workers":[)"
      R"({"id":"%2","name":"w","agent":"claude","task":"t","window":3,"started":6,"done":true,"summary":"s",)"
      R"("ended":7,"adopted":true,"owns":["a/"],"worktree":{"path":"/w","branch":"b"},"fan":"f","machine":"m",)"
      R"("team":"tm","key":"k","conv":"c","parentKey":"pk","live":true,"place":"p","seen":"x","parent":"pa",)"
      R"("about":"ab","brief":"br","briefState":"sent","briefAt":8}],"tasks":[{"name":"t","deps":["u"],)"
      R"("file":"tasks/t.md","agent":"codex","owns":["b/"],"worktree":true,"worker":"%2","created":9}],)"
      R"("coordinatorKey":"ck","coordinatorConv":"cc","coordinatorLive":true,"coordinatorPlace":"cp",)"
      R"("server":"sv","retired":10,"retiredWhy":"done"})";
  // Loads and writes back in memory, without files; a failure becomes a text as well, so good and
  // bad input compare the same way.
  auto again = [](const std::string& in) {
    auto r = RunFromJSON(Json::parse(in));
    return r ? ToJSON(*r).dump() : "error: " + r.error().message();
  };
  EXPECT_EQ(again(text), text);
  // What holds nothing is left out; a run that never listed workers keeps null.
  EXPECT_EQ(again(R"({"workers":[{}],"tasks":[{}]})"),
            R"({"id":"","objective":"","coordinator":"","session":"","created":0,"workers":[{"id":"","name":"",)"
            R"("agent":"","task":"","window":0,"started":0}],"tasks":[{"name":"","file":"","created":0}]})");
  // This pair differs only in whether the list was there, and must stay different after a round
  // trip.
  EXPECT_EQ(again(R"({"workers":[]})"), R"({"id":"","objective":"","coordinator":"","session":"","created":0,"workers":[]})");
  EXPECT_EQ(again("{}"), R"({"id":"","objective":"","coordinator":"","session":"","created":0,"workers":null})");

  // Inputs with two mistakes fix the order of the checks: a bad "retired" is reported before a bad
  // worker, and a bad "briefAt" before a bad worktree. The 1.5 also shows that a whole-number
  // field takes no fraction.
  struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"[]", "error: run.json is not an object"},
      {R"({"retired":"soon"})", "error: run.json has a field of the wrong type"},
      {R"({"workers":[{"worktree":"x"}],"retired":"soon"})", "error: run.json has a field of the wrong type"},
      {R"({"workers":{}})", "error: run.json: workers is not a list"},
      {R"({"workers":[1]})", "error: a worker is not an object"},
      {R"({"workers":[{"window":"3"}]})", "error: a worker has a field of the wrong type"},
      {R"({"workers":[{"worktree":"x"}]})", "error: a worker's worktree is not an object"},
      {R"({"workers":[{"worktree":"x","briefAt":1.5}]})", "error: a worker has a field of the wrong type"},
      {R"({"tasks":"t"})", "error: run.json: tasks is not a list"},
      {R"({"tasks":[[]]})", "error: a task is not an object"},
      {R"({"tasks":[{"deps":[1]}]})", "error: a task has a field of the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(again(c.in), c.error) << c.in;
}

TEST(OrchRuns, UpdateLocksAndAbandons) {
  testkit::TempHome home;
  orch::Run r = newRun("r-0000bbbb", 1000);
  ASSERT_TRUE(r.Save());
  // The lock file never leaks into programs started while it is held.
  bool closeOnExec = false;
  // The change runs while the lock is held, so the open lock file can be found among the process's
  // own descriptors under Linux's /proc. The flag starts false, so not finding the file fails the
  // test too.
  ASSERT_TRUE(Update(r.id, [&](orch::Run& run) -> Result<> {
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      // A descriptor may be gone by the time its link is read; such an entry is passed over.
      if (ec || target.filename() != "run.lock") continue;
      int fd = std::stoi(e.path().filename().string());
      closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    run.objective = "changed";
    return {};
  }));
  EXPECT_TRUE(closeOnExec);
  EXPECT_EQ(Load(r.id)->objective, "changed");
  EXPECT_EQ(modeOf(RunDir(r.id) + "/run.lock"), 0600u);

  // The record is altered before the failure on purpose: only the loaded copy changes, and it is
  // dropped unsaved.
  auto refused = Update(r.id, [](orch::Run& run) -> Result<> {
    run.objective = "lost";
    return fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(Load(r.id)->objective, "changed");
  // The id is well formed, so the refusal comes from the load and not from the id check.
  EXPECT_FALSE(Update("r-0000cccc", [](orch::Run&) -> Result<> { return {}; })) << "no run.json to change";
}

TEST(OrchRuns, RunsRunOfAndFindWorker) {
  testkit::TempHome home;
  // Creation times 100, 200 and 50 run against the id order, so sorting by id alone would not give
  // the expected 2, 1, 3.
  orch::Run keyed = newRun("r-00000001", 100, "%3");
  keyed.coordinatorKey = "k-aaaaaaaaaaaa";
  orch::Run plain = newRun("r-00000002", 200, "%4");
  orch::Run older = newRun("r-00000003", 50, "%5");
  Worker w;
  w.id = "%9";
  w.name = "old";
  // The list takes a copy, so the same w can be renamed for the newer run. Pane %9 is then in two
  // runs under two names.
  older.MutableWorkers().push_back(w);
  w.name = "new";
  plain.MutableWorkers().push_back(w);
  for (auto* r : {&keyed, &plain, &older}) ASSERT_TRUE(r->Save());
  fs::create_directories(RunDir("r-00000004"));  // no record: skipped
  // A valid folder name with broken JSON inside: one bad record must not hide the other three.
  std::ofstream(RunDir("r-00000004") + "/run.json") << "{not json";

  auto all = Runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "r-00000002");
  EXPECT_EQ(all[2].id, "r-00000003");

  EXPECT_FALSE(RunOf("%3", "")) << "a keyed run is never found by pane alone";
  EXPECT_EQ(RunOf("%3", "k-aaaaaaaaaaaa")->id, keyed.id);
  // No run has pane %99; the key alone decides.
  EXPECT_EQ(RunOf("%99", "k-aaaaaaaaaaaa")->id, keyed.id);
  // Pane %4 does coordinate a run, but a given key rules out falling back to the pane.
  EXPECT_FALSE(RunOf("%4", "k-bbbbbbbbbbbb")) << "a key no run has finds nothing";
  EXPECT_EQ(RunOf("%4", "")->id, plain.id);

  auto found = FindWorker("%9");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.id, plain.id);
  // "new" comes from the run created at 200; the one created at 50 also lists %9 but loses.
  EXPECT_EQ(found->second.name, "new");
  EXPECT_FALSE(FindWorker("%10"));
}

TEST(OrchRuns, NamesAndFirstLines) {
  // The literals are split because a hex escape reads on through every hex digit, and the "c" of
  // "code" would join the byte before it. In "a - b" the typed dash is kept and ends the run of
  // other bytes, so the blanks on either side give a dash each: three in all.
  struct {
    std::string in, want;
  } names[] = {
      {"  My Task! ", "my-task"},
      {"a - b", "a---b"},
      {"\xc3\x9c" "n" "\xc3\xaf" "code", "n-code"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {std::string(23, 'x') + " y", std::string(23, 'x')},
      {"!!!", ""},
      {"--Fix--", "fix"},
  };
  for (auto& c : names) EXPECT_EQ(Name(c.in), c.want) << c.in;

  EXPECT_EQ(FirstLine("\n\n## Fix the parser\nmore\n"), "Fix the parser");
  // The second line holds only a mark and is passed over; marks after the title stay.
  EXPECT_EQ(FirstLine("  \n # \n###title###"), "title###");
  EXPECT_EQ(FirstLine(std::string(80, 'a')), std::string(80, 'a'));
  // One character over the limit costs two, since the ellipsis takes a place of its own.
  EXPECT_EQ(FirstLine(std::string(81, 'a')), std::string(79, 'a') + "\u2026");
  std::string wide;
  // Each "é" is two bytes, so this is 81 characters in 162 bytes; a limit counted in bytes would
  // cut far earlier.
  for (int i = 0; i < 81; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 79; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(FirstLine(wide), cut + "\u2026") << "counted in characters";
  EXPECT_EQ(FirstLine("\n  \n"), "");
}

TEST(OrchRuns, TaskFilesAndGuides) {
  testkit::TempHome home;
  // The three newlines at the end must shrink to one, which the exact start of the body checks
  // below. The run has no run.json; WriteTask needs only the folder, and makes it.
  auto [path, err] = WriteTask("r-0000dddd", "parser", "Do it.\n\n\n");
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(path, RunDir("r-0000dddd") + "/parser.md");
  auto body = read_file(path);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("Do it.\n\n---\nYou are a worker started by kelm orchestration."));
  EXPECT_TRUE(body->ends_with("Ask in your answer and stop; the coordinator reads it. More: kelm skills get worker\n"));
  EXPECT_NE(body->find("\n    kelm worker done --summary \"<what you did, and how you checked it>\"\n"),
            std::string::npos);
  EXPECT_NE(body->find("\nIf you cannot finish, start the summary with \"blocked:\". Need a decision?\n"),
            std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);

  // Checks only that each guide is there, starts with a Markdown title and names the command a
  // worker ends with, so the wording may change freely.
  for (const char* g : {"orchestrate", "worker"}) {
    auto text = Guide(g);
    ASSERT_TRUE(text) << g;
    EXPECT_TRUE(text->starts_with("# ")) << g;
    EXPECT_NE(text->find("kelm worker done"), std::string::npos) << g;
  }
  auto none = Guide("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no guide \"nope\" (orchestrate, worker)");
}

TEST(OrchTasks, AddTaskChecks) {
  orch::Run r;
  // Leaves everything but name and deps at its default, so a refusal can only come from those two.
  auto task = [](std::string name, std::vector<std::string> deps = {}) {
    Task t;
    t.name = std::move(name);
    t.deps = std::move(deps);
    return t;
  };
  ASSERT_TRUE(r.AddTask(task("a")));
  // Every case runs against a list holding just "a". The third names "b" before it exists, so
  // waiting for itself must be noticed before the missing task is.
  struct {
    Task t;
    std::string want;
  } cases[] = {
      {task(""), "a task needs a name"},
      {task("a"), "task \"a\" exists"},
      {task("b", {"a", "b"}), "task \"b\" cannot wait for itself"},
      {task("b", {"c"}), "no task \"c\" to wait for (create it first)"},
      {task("b", {"a", "a"}), "\"a\" twice in --deps"},
  };
  for (auto& c : cases) {
    auto res = r.AddTask(c.t);
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
  // A refused task must leave the list as it was, which is also why the order of the cases does
  // not matter.
  EXPECT_EQ(r.tasks.size(), 1u);
  // "b" was refused three times above and must still be free.
  ASSERT_TRUE(r.AddTask(task("b", {"a"})));
}

TEST(OrchTasks, StatesFollowTheWorkers) {
  orch::Run r;
  // Puts tasks straight into the list, because AddTask would refuse the missing and the circular
  // dependencies needed here.
  auto add = [&](std::string name, std::vector<std::string> deps, std::string worker = "") {
    Task t;
    t.name = std::move(name);
    t.deps = std::move(deps);
    t.worker = std::move(worker);
    r.tasks.push_back(t);
  };
  Worker busy, done, blocked;
  busy.id = "%1";
  done.id = "%2";
  done.done = true;
  done.summary = "fixed it";
  blocked.id = "%3";
  blocked.done = true;
  // The leading blanks and the capital check that "blocked:" is recognised whatever its case and
  // the space before it.
  blocked.summary = "  Blocked: need a key";
  r.MutableWorkers() = {busy, done, blocked};
  // No worker %7 is listed, yet a task handed to a worker counts as running until that worker is
  // known to be done.
  add("gone", {}, "%7");
  add("busy", {}, "%1");
  add("done", {}, "%2");
  add("blocked", {}, "%3");
  add("after-done", {"done"});
  // One dependency is done and the other blocked; a blocked one does not count as finished, so the
  // task waits.
  add("after-blocked", {"done", "blocked"});
  add("after-nothing", {"missing"});
  add("free", {});
  // A hand-edited record may make tasks wait on each other in a circle.
  add("x", {"y"});
  // Neither can finish first, so both wait, and asking for their state must return instead of
  // going round the circle.
  add("y", {"x"});
  std::map<std::string, std::string> want = {
      {"gone", "running"},      {"busy", "running"},           {"done", "done"},
      {"blocked", "blocked"},   {"after-done", "ready"},       {"after-blocked", "waiting"},
      {"after-nothing", "waiting"}, {"free", "ready"},         {"x", "waiting"},
      {"y", "waiting"},
  };
  // A task without an entry in the map would be compared with an empty text and fail, so none can
  // be forgotten.
  for (auto& t : r.tasks) EXPECT_EQ(r.TaskState(t), want[t.name]) << t.name;
  // Only what still holds the task back is listed: "done" has dropped out.
  EXPECT_EQ(r.WaitingFor(*r.FindTask("after-blocked")), (std::vector<std::string>{"blocked"}));
  // A dependency that does not exist is reported by name, like an unfinished one.
  EXPECT_EQ(r.WaitingFor(*r.FindTask("after-nothing")), (std::vector<std::string>{"missing"}));
  EXPECT_TRUE(r.WaitingFor(*r.FindTask("after-done")).empty());
}
