// kelm orch and kelm worker as a coordinating agent runs them: the real kelm
// program in panes of a real tmux server, beside a real background agent on
// loopback, with kelm-fakeagent under the names claude and pi as the workers'
// coding agents (their state given by OSC 7501 reports on their screens).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include "kelm/testkit/orch_cli.hpp"

namespace {

using namespace kelm;
using namespace kelm::testkit::orchcli;
using testkit::within;

// The usage text doubles as the answer to a mistake, so the exit code tells the cases apart: a
// bare orch or worker exits 0, while an unknown sub-command exits 1. The two words share one text,
// which is why worker.out is compared with help.out and not with a second literal.
TEST_F(OrchFrame, Help) {
  auto help = runKelm(bare, {"orch"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("kelm orchestration -- agents handing work to other agents in tmux\n")) << help.out;
  auto worker = runKelm(bare, {"worker"});
  EXPECT_EQ(worker.exit_code, 0);
  EXPECT_EQ(worker.out, help.out);
  // --json right after the word takes the sub-command's place.
  auto misplaced = runKelm(bare, {"worker", "--json", "list"});
  // The text is the same as for a plain kelm orch, so a script must look at the exit code to learn
  // that its list was never run.
  EXPECT_EQ(misplaced.exit_code, 1);
  EXPECT_EQ(misplaced.out, help.out);
  EXPECT_EQ(runKelm(bare, {"worker", "frobnicate"}).exit_code, 1);
}

// Without a pane or without an agent the commands stop before anything else.
TEST_F(OrchFrame, ThePaneAndTheAgentComeFirst) {
  // With --json a refusal goes to stdout as one line with its keys in alphabetical order. Without
  // it the same sentence goes to stderr, indented by two spaces, and stdout stays empty. The
  // literals pin both forms, so rewording the sentence means changing both.
  auto outside = runKelm(bare, {"worker", "list", "--json"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.out, "{\"error\":\"run this inside a tmux pane of a session kelm shares\",\"ok\":false}\n");
  auto plain = runKelm(bare, {"worker", "wait"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "  run this inside a tmux pane of a session kelm shares\n");
  EXPECT_EQ(plain.out, "");

  // A copy, so that bare stays without a pane. TMUX holds a socket path, a server pid and a
  // session number. With both variables set the pane check is satisfied and the refusal is about
  // the agent instead, which shows the order of the two checks.
  Env inPane = bare;
  inPane["TMUX"] = user.path + "/no-server,1,0";
  inPane["TMUX_PANE"] = "%0";
  auto stopped = runKelm(inPane, {"orch", "start"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err, "  kelm is not running here: start it with kelm\n");
  // Here --json stands before the command word and is accepted, unlike in worker --json list,
  // where it takes the sub-command's place and brings up the help.
  auto stoppedJSON = runKelm(inPane, {"--json", "orch", "start"});
  EXPECT_EQ(stoppedJSON.out, "{\"error\":\"kelm is not running here: start it with kelm\",\"ok\":false}\n");
}

// The history needs neither.
TEST_F(OrchFrame, HistoryWithNothing) {
  auto none = runKelm(bare, {"orch", "history"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "  nothing yet\n");
  // Zero is refused and not read as "no limit". The flag comes after the bad value and the error
  // is still JSON, so the output form does not depend on how far the arguments were good.
  auto badLimit = runKelm(bare, {"orch", "history", "--limit", "0", "--json"});
  EXPECT_EQ(badLimit.exit_code, 1);
  EXPECT_TRUE(parsed(badLimit.out)["error"].get<std::string>().starts_with("kelm orch history [--run r-…]"));
}



// One run id ties the steps together: the coordinator's pane options, the record on disk, the
// worker's environment, the event log and the file the task was copied to are all compared against
// it. The parts build on each other, so the order matters.
TEST_F(OrchRun, StartsAWorkerAndNamesIt) {
  // The coordinator's run.
  auto first = kelm(coord, {"orch", "start", "--objective", "Ship it", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json started = parsed(first.out);
  // The whole key list is compared, so a field added to this answer fails here until the list is
  // changed, in sorted order.
  EXPECT_EQ(keys(started), (std::vector<std::string>{"coordinator", "ok", "run", "session"})) << first.out;
  std::string run = started["run"];
  EXPECT_TRUE(RE2::FullMatch(run, "r-[0-9a-f]{8}")) << run;
  EXPECT_EQ(started["coordinator"], coord);
  EXPECT_EQ(started["session"], "s1");
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator");
  EXPECT_TRUE(RE2::FullMatch(opt(coord, "@kelm-key"), "k-[0-9a-f]{12}"));
  // Starting again from a coordinator's pane gives back the run it has. The new objective is
  // dropped: the record read below still says "Ship it".
  auto again = kelm(coord, {"orch", "start", "--objective", "Something else", "--json"});
  EXPECT_EQ(parsed(again.out)["run"], run);
  std::string record = a.home + "/orch/" + run + "/run.json";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, so the record must be readable
  // and writable by its owner and by no one else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_json(record).value_or(Json())["objective"], "Ship it");

  // Only the agents kelm can type into.
  auto gemini = kelm(coord, {"worker", "start", "--agent", "gemini", "--task", "t.md"});
  // This test has written no t.md at this point, and the complaint is about the agent, so the
  // agent's name is checked before the task file matters.
  EXPECT_EQ(gemini.exit_code, 1);
  EXPECT_EQ(gemini.err,
            "  --agent claude, codex, opencode or pi (kelm types the task into its input box, which it reads off the "
            "screen)\n");

  // A worker: its window, its options, its event, the pointer typed in, and
  // its first turn reported on its screen.
  const std::string task = "# Fix the login page\n\nThe button does nothing.\n";
  auto [ws, w] = startClaude(task);
  // The pane id comes first because the steps below use it as a tmux target and as the expected
  // id; without one their failures would say little.
  ASSERT_FALSE(w.empty());
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  Json answer = parsed(ws.out);
  EXPECT_EQ(answer["stage"], "started") << ws.out;
  // The name comes from the task's first line: "# Fix the login page" loses its heading mark, is
  // put in lower case and gets dashes for spaces. The same name makes the file
  // fix-the-login-page.md in the run's folder, while @kelm-task keeps the readable title.
  EXPECT_EQ(answer["name"], "fix-the-login-page");
  EXPECT_EQ(answer["id"], w);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["run"], run);
  std::vector<std::string> k = keys(answer);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << ws.out;
  std::string taskFile = answer["task"];
  EXPECT_EQ(taskFile, a.home + "/orch/" + run + "/fix-the-login-page.md");

  // The pane's foreground command is the agent itself and not a shell around it. That also makes
  // pane_pid the agent's process, whose environment is read next.
  EXPECT_EQ(a.runTmux({"display-message", "-p", "-t", w, "#{pane_current_command}"}), "claude");
  std::string pid = a.runTmux({"display-message", "-p", "-t", w, "#{pane_pid}"});
  // Linux keeps here the environment a process was started with, so finding the variables proves
  // they were handed over at the start and not set later.
  std::string environ = read_file("/proc/" + pid + "/environ").value_or("");
  // Entries in this block are separated by NUL bytes. Looking for a NUL on both sides matches
  // whole entries: KELM_DEPTH=1 is not found inside KELM_DEPTH=10, nor as the tail of a longer
  // variable name.
  for (const std::string& want : {"KELM_RUN=" + run, "KELM_PARENT_PANE=" + coord, std::string("KELM_DEPTH=1"),
                                 std::string("KELM_CHAIN=1"), "KELM_TASK_FILE=" + taskFile})
    EXPECT_NE(environ.find(std::string(1, '\0') + want + std::string(1, '\0')), std::string::npos) << want;
  EXPECT_EQ(opt(w, "@kelm-run"), run);
  EXPECT_EQ(opt(w, "@kelm-role"), "worker");
  EXPECT_EQ(opt(w, "@kelm-parent"), coord);
  EXPECT_EQ(opt(w, "@kelm-name"), "fix-the-login-page");
  EXPECT_EQ(opt(w, "@kelm-task"), "Fix the login page");
  // The transcript is JSON text, so a quote typed into the box is stored as a backslash and a
  // quote. That is why the literal spells \\\" where the typed command has a plain quote.
  EXPECT_NE(transcript(w).find("Your task is in " + taskFile +
                               " . Read it and do it. When you are done, run: kelm worker done --summary "
                               "\\\"<what you did, and how you checked it>\\\""),
            std::string::npos)
      << transcript(w);
  // The agent may add events of its own; the command writes one start.
  std::vector<Json> evs;
  for (auto& e : events(run))
    if (e["kind"] == "start") evs.push_back(e);
  ASSERT_EQ(evs.size(), 1u);
  // Hash and size cover the whole task text with its line ends: 20 characters of heading, two
  // newlines, 24 characters of sentence and one newline make 47 bytes. A trimmed or rewritten copy
  // would fail both checks.
  EXPECT_EQ(evs[0]["sha256"], sha256(task));
  EXPECT_EQ(evs[0]["bytes"], task.size());
  EXPECT_EQ(evs[0]["ok"], true);
  EXPECT_EQ(evs[0]["from"], coord);
  EXPECT_EQ(evs[0]["fromName"], "coordinator");
  Json rec = read_json(record).value_or(Json());
  ASSERT_EQ(rec["workers"].size(), 1u);
  EXPECT_EQ(rec["workers"][0]["id"], w);
  // Adding a worker rewrites the record, and the objective given at the first start has to come
  // through that.
  EXPECT_EQ(rec["objective"], "Ship it");

  // Names.
  auto renamed = kelm(coord, {"worker", "rename", w, "login-fixer"});
  // From here on the worker goes by its new name alone: the next refusal lists the known names,
  // and the old one is not among them.
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "  " + w + " is login-fixer now (was fix-the-login-page)\n");
  auto nobody = kelm(coord, {"worker", "wait", "nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "  no worker is called \"nobody\" (login-fixer)\n");
  // A text with a space cannot be an id or a name, so it is refused for its form and handed back
  // in arg. "nobody" above is well formed and fails in the lookup instead, with a different
  // message.
  auto spaced = kelm(coord, {"worker", "wait", "fix login", "--json"});
  EXPECT_EQ(spaced.exit_code, 1);
  EXPECT_EQ(parsed(spaced.out)["error"],
            "\"fix login\" is not a worker id (id: %N, a name from kelm worker list, machine/%N, machine/name)");
  EXPECT_EQ(parsed(spaced.out)["arg"], "fix login");

}

// The exit code of worker wait carries the result: 0 when a worker has something to show, 2 when
// the time ran out, and 1 is left for errors such as an unknown name. Agents and scripts branch on
// it, so these numbers are part of the interface.
TEST_F(OrchRun, WaitsForTheWorkersReport) {
  auto first = kelm(coord, {"orch", "start", "--objective", "Ship it", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string run = parsed(first.out)["run"];
  std::string record = a.home + "/orch/" + run + "/run.json";
  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;

  // A wait that runs out while the worker works is a checkpoint.
  auto busy = kelm(coord, {"worker", "wait", w, "--timeout", "0"});
  // With a timeout of 0 the wait looks and returns without blocking. The worker has begun its turn
  // and reported nothing, so this is the time-out case and not an error.
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_NE(busy.out.find("  timed out: a checkpoint, not a failure. kelm worker list, then wait again\n"),
            std::string::npos)
      << busy.out;

  // The worker reports; the coordinator's wait ends.
  auto done = kelm(w, {"worker", "done", "--summary", "Blocked: no creds", "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  Json d = parsed(done.out);
  // The outcome is read from the summary: one that starts with "Blocked:" counts as failed,
  // although the report itself went through and exited 0. The lower-case form in
  // TasksWaitForTheirDependencies has the same effect on a task.
  EXPECT_EQ(d["outcome"], "failed");
  EXPECT_EQ(d["told"], coord);
  // A report is kept in two places, on the worker's pane and in the run's record. A change to how
  // done is written has to keep them in step, which is why both are read back.
  EXPECT_EQ(opt(w, "@kelm-done"), "1");
  EXPECT_EQ(opt(w, "@kelm-summary"), "Blocked: no creds");
  Json rec = read_json(record).value_or(Json());
  EXPECT_EQ(rec["workers"][0]["done"], true);
  EXPECT_EQ(rec["workers"][0]["summary"], "Blocked: no creds");

  auto waited = kelm(coord, {"worker", "wait", "--json"});
  EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  Json rows = parsed(waited.out);
  ASSERT_EQ(rows["workers"].size(), 1u) << waited.out;
  // "done" says that the worker has reported, not that it succeeded. The failed outcome shows up
  // in the summary here and in the event below, and the wait still exits 0.
  EXPECT_EQ(rows["workers"][0]["status"], "done");
  EXPECT_EQ(rows["workers"][0]["summary"], "Blocked: no creds");
  EXPECT_EQ(rows["timeout"], false);
  // The marker's name is the pane id without its percent sign, so %0 gives p0. It must be gone
  // once the wait has returned.
  EXPECT_FALSE(fs::exists(a.home + "/orch/waiting/p" + coord.substr(1)));

  auto history = kelm(coord, {"orch", "history", "--json"});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  Json h = parsed(history.out);
  // Other kinds of event may be in the log, so the two that the commands must write are picked out
  // first. Their order is then fixed, oldest first, with the start before the report.
  std::vector<Json> ours;
  for (const auto& e : h["events"])
    if (e["kind"] == "start" || e["kind"] == "done") ours.push_back(e);
  ASSERT_EQ(ours.size(), 2u) << history.out;
  EXPECT_EQ(ours[0]["kind"], "start");
  EXPECT_EQ(ours[0]["recipient"]["pane"], w);
  EXPECT_EQ(ours[1]["kind"], "done");
  EXPECT_EQ(ours[1]["outcome"], "failed");
  EXPECT_EQ(ours[1]["to"], coord);
  // Times are in UTC, in whole seconds, with a trailing Z and no offset. The check runs over all
  // events of the history, not just the two picked out above.
  for (const auto& e : h["events"]) EXPECT_TRUE(RE2::FullMatch(e["at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(h["runs"][run]["objective"], "Ship it");
  auto lines = kelm(coord, {"orch", "history"});
  EXPECT_TRUE(lines.out.starts_with("  " + run + "  Ship it\n")) << lines.out;
  EXPECT_NE(lines.out.find("start     coordinator " + coord + " → fix-the-login-page " + w + "  Fix the login page"),
            std::string::npos)
      << lines.out;
}

// No cue is sent to this agent, so it takes the typed text and never reports a turn. The
// environment variable cuts the wait for that report to 3 seconds to keep the test short.
TEST_F(OrchRun, AnAgentThatNeverStartsATurn) {
  ASSERT_TRUE(write_file_atomic(a.dir + "/idle.md", "Look at the logs\n"));
  auto r = kelm(coord, {"worker", "start", "--agent", "pi", "--task", "idle.md", "--json"},
                {{"KELM_ORCH_TURN_WAIT", "3s"}});
  EXPECT_EQ(r.exit_code, 1);
  Json j = parsed(r.out);
  // stage names the step that was not completed, so "start" is a failure where "started" is
  // success. The id and name are still given, because the window is open and the agent still runs
  // in it, as the checks below confirm.
  EXPECT_EQ(j["stage"], "start") << r.out;
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["name"], "look-at-the-logs");
  std::string id = j["id"];
  EXPECT_EQ(j["error"], "the task was typed into " + id +
                            " but its agent has not started a turn in 30 s (are kelm's hooks installed? kelm hooks "
                            "install)");
  EXPECT_NE(transcript(id).find("Your task is in "), std::string::npos);
  EXPECT_EQ(a.runTmux({"display-message", "-p", "-t", id, "#{pane_current_command}"}), "pi");
  // Its first worker made the pane a coordinator, with the task's first line as the objective.
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator");
  auto rec = read_json(a.home + "/orch/" + std::string(j["run"]) + "/run.json").value_or(Json());
  EXPECT_EQ(rec["objective"], "Look at the logs");
}

// An agent that exits before its task could be typed ends the start at the
// next try, and the answer names no window: there is none.
TEST_F(OrchRun, AnAgentThatExitsBeforeItsTask) {
  ASSERT_TRUE(write_file_atomic(a.dir + "/gone.md", "Look at the logs\n"));
  // The first agent is gone at once, the second after a second, so the exit can fall before kelm
  // first looks at the pane or between two tries. Both have to end in the same answer.
  for (const char* script : {"#!/bin/sh\nexit 3\n", "#!/bin/sh\nsleep 1\nexit 3\n"}) {
    SCOPED_TRACE(script);
    ASSERT_TRUE(write_file_atomic(a.path + "/opencode", script, 0755));
    // The 30 seconds are a ceiling for typing the task in. The exit has to be noticed and reported
    // by its own message, not as a delivery that ran out of time.
    auto r = kelm(coord, {"worker", "start", "--agent", "opencode", "--task", "gone.md", "--json"},
                  {{"KELM_ORCH_DELIVER_WAIT", "30s"}});
    EXPECT_EQ(r.exit_code, 1);
    Json j = parsed(r.out);
    EXPECT_EQ(j["ok"], false) << r.out;
    std::string error = j.value("error", "");
    EXPECT_TRUE(error.starts_with("the worker's agent exited before taking the task (")) << r.out;
    // With the window gone there is nothing to stop, so advice to run worker stop, or any mention
    // of a window, would send the coordinator after a pane that does not exist.
    EXPECT_EQ(error.find("worker stop"), std::string::npos) << r.out;
    EXPECT_EQ(error.find("window"), std::string::npos) << r.out;
  }
}

// A run planned as tasks: one waits for the other, the first goes to a
// worker, and when that worker is blocked nothing can move.
TEST_F(OrchRun, TasksWaitForTheirDependencies) {
  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "# Fix the login page\n"));
  auto created = kelm(coord, {"task", "create", "My Task!", "--task", "t.md", "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  Json c = parsed(created.out);
  EXPECT_EQ(keys(c), (std::vector<std::string>{"deps", "ok", "run", "state", "task"})) << created.out;
  // A task without dependencies has null here and not an empty array, so a reader of this answer
  // must cope with both.
  EXPECT_EQ(c["deps"], nullptr);
  EXPECT_EQ(c["state"], "ready");
  // "My Task!" is put in lower case, its space becomes a dash and the exclamation mark is dropped.
  // By the same rule "!!!" leaves nothing and is refused below.
  EXPECT_EQ(c["task"], "my-task");
  std::string run = c["run"];
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator");
  EXPECT_EQ(read_file(a.home + "/orch/" + run + "/tasks/my-task.md").value_or(""), "# Fix the login page\n");

  // The refusals must leave the plan as it was: the task list further down shows just my-task and
  // b. Duplicates are found after names are normalised, so "My Task" collides with the task made
  // from "My Task!".
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"task", "create", "!!!", "--task", "t.md"}, "  a task name is letters, digits and dashes\n"},
      {{"task", "create", "b", "--task", "t.md", "--deps", "nope"}, "  no task \"nope\" to wait for (create it first)\n"},
      {{"task", "create", "My Task", "--task", "t.md"}, "  task \"my-task\" exists\n"},
      {{"task", "create", "b", "--task", "t.md", "--agent", "gemini"}, "  --agent claude, codex, opencode or pi\n"},
  };
  for (const auto& r : refusals) {
    auto out = kelm(coord, r.args);
    EXPECT_EQ(out.exit_code, 1) << r.args[2];
    EXPECT_EQ(out.err, r.err) << r.args[2];
  }
  // Entries of --deps are normalised like task names and empty ones are skipped.
  // "My-Task,,my-task" thus comes down to my-task twice, which is refused.
  auto b = kelm(coord, {"task", "create", "b", "--task", "t.md", "--deps", "My-Task,,my-task"});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(b.err, "  \"my-task\" twice in --deps\n");
  b = kelm(coord, {"task", "create", "b", "--task", "t.md", "--deps", "my-task"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out, "  task b (waiting), after my-task\n");
  auto early = kelm(coord, {"task", "start", "b", "--agent", "claude", "--json"});
  // The dependency is looked at before a worker is opened, hence the stage "check". waitingFor
  // gives the names as data, so a caller need not take them from the sentence.
  EXPECT_EQ(early.exit_code, 1);
  Json e = parsed(early.out);
  EXPECT_EQ(e["error"], "task b waits for my-task: not done yet (kelm task wait)");
  EXPECT_EQ(e["waitingFor"], Json::array({"my-task"}));
  EXPECT_EQ(e["stage"], "check");
  auto list = kelm(coord, {"task", "list"});
  EXPECT_EQ(list.out, "  my-task              ready   \n  b                    waiting  after my-task\n");
  // A ready task ends the wait at once, since there is something to start. Three exit codes appear
  // in this test: 0 when the coordinator can act, 2 when time runs out while work goes on, and 4
  // when nothing can move.
  auto ready = kelm(coord, {"task", "wait", "--json"});
  EXPECT_EQ(ready.exit_code, 0);
  EXPECT_EQ(parsed(ready.out)["why"], "1 ready");

  // The ready task goes to a worker, which reports that it is blocked.
  auto starting = std::async(std::launch::async, [&] {
    return kelm(coord, {"task", "start", "my-task", "--agent", "claude", "--json"});
  });
  // The start command returns only after the worker's first turn is reported, so it runs on
  // another thread while this one finds the pane, waits for the pointer to be typed and then cues
  // the turn. Run in line, nothing would send that cue. If an assertion fails in between, the
  // future's destructor still waits for the command before the test leaves.
  std::string w = paneNamed("my-task");
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(within([&] { return transcript(w).find("Your task is in ") != std::string::npos; }, 90s));
  cue(w, "osc7501 state=working");
  auto started = starting.get();
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_EQ(parsed(started.out)["id"], w);
  Json rec = read_json(a.home + "/orch/" + run + "/run.json").value_or(Json());
  // This link from the task to its worker's pane is what the worker's later report has to follow
  // to change the task's state. It is also what the refusal of a second start names.
  EXPECT_EQ(rec["tasks"][0]["worker"], w);
  auto again = kelm(coord, {"task", "start", "my-task", "--agent", "claude"});
  EXPECT_EQ(again.err, "  task my-task is running already (worker " + w + ")\n");
  auto timedOut = kelm(coord, {"task", "wait", "--timeout", "0s"});
  EXPECT_EQ(timedOut.exit_code, 2) << timedOut.out;

  ASSERT_EQ(kelm(w, {"worker", "done", "--summary", "blocked: no creds"}).exit_code, 0);
  // The blocked report does not complete my-task, so b's dependency stays unmet, and no worker is
  // left running that could change that. Waiting longer would not help, so the command returns
  // with 4 even though no timeout was given.
  auto stuck = kelm(coord, {"task", "wait"});
  EXPECT_EQ(stuck.exit_code, 4) << stuck.out << stuck.err;
  EXPECT_EQ(stuck.out, "  nothing can move: 1 blocked\n  my-task              blocked\n  b                    waiting\n");
}

// Work handed to a worker: refused for a pane that is not the caller's,
// owed when the worker's box has text in it, taken from its inbox, and a
// file kept twice.
TEST_F(OrchRun, SendingWork) {
  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  std::string run = parsed(ws.out)["run"];
  // A window in the same session that kelm did not start. -d leaves the current window selected,
  // -P with -F prints the new pane's id, and the long sleep keeps the pane alive through the test.
  std::string other = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 3600"});
  auto refused = kelm(coord, {"worker", "send", other, "hi"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "  not sent: " + other +
                             " is not one of yours any more: its id now belongs to another pane (a restore or a tmux "
                             "restart numbers panes again). Your workers: " + w + " fix-the-login-page (--force sends it all the same)\n");
  // A pane that does not exist gets the same reason as one that is not the caller's. The reason is
  // a fixed word, so a program can branch on it without parsing the long message.
  auto gone = kelm(coord, {"worker", "send", "%999", "hi", "--json"});
  EXPECT_EQ(parsed(gone.out)["reason"], "not-your-worker") << gone.out;

  // What the worker says is read back; this one has no conversation file.
  auto read = kelm(coord, {"worker", "read", w});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "  this agent's conversation file was not found\n\n  (no answer yet)\n");

  // Text in the worker's box: the work is owed, not lost.
  a.runTmux({"set-option", "-p", "-t", w, "@kelm-done", "1"});
  // -l types the characters as they are and no Enter follows, so "abc" stays unsent in the input
  // box. The text must be on the screen before the send below, because kelm reads the box from
  // there; without the wait the work could be typed in.
  a.runTmux({"send-keys", "-t", w, "-l", "abc"});
  ASSERT_TRUE(within([&] { return a.runTmux({"capture-pane", "-p", "-t", w}).find("abc") != std::string::npos; }, 30s));
  auto owed = kelm(coord, {"worker", "send", w, "do X"});
  // Owed work counts as sent: the exit code is 0, and just the text and the event's owed and why
  // fields tell that it went to the inbox.
  EXPECT_EQ(owed.exit_code, 0) << owed.err;
  EXPECT_EQ(owed.out, "  not typed now: its input box has text in it (\"abc\"), which kelm does not type over; it waits "
                      "in fix-the-login-page (" + w + ")'s inbox -- kelm types a pointer there between its turns\n");
  auto sends = eventsOf(run, "send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["owed"], true);
  // Sending new work opens the worker's second generation. The @kelm-done set by hand above is
  // cleared along with it, so the old report cannot pass for a report on the new work.
  EXPECT_EQ(sends[0]["gen"], 2);
  EXPECT_EQ(sends[0]["text"], "do X");
  EXPECT_EQ(sends[0]["why"], "busy-input");
  EXPECT_EQ(opt(w, "@kelm-done"), "");
  EXPECT_EQ(opt(w, "@kelm-gen"), "2");

  // Run from the worker's pane, since the inbox belongs to the pane that asks. Reading also
  // acknowledges: the send's id comes back in acked, and the next read finds nothing.
  auto inbox = kelm(w, {"worker", "inbox", "--json"});
  ASSERT_EQ(inbox.exit_code, 0) << inbox.err;
  Json mail = parsed(inbox.out);
  ASSERT_EQ(mail["mail"].size(), 1u) << inbox.out;
  EXPECT_EQ(mail["mail"][0]["id"], sends[0]["id"]);
  EXPECT_EQ(mail["mail"][0]["kind"], "send");
  EXPECT_EQ(mail["acked"], Json::array({sends[0]["id"]}));
  EXPECT_EQ(kelm(w, {"worker", "inbox"}).out, "  nothing for you\n");
  auto waited = kelm(w, {"worker", "inbox", "--wait", "--timeout", "1s"});
  EXPECT_EQ(waited.exit_code, 2);
  EXPECT_EQ(waited.out, "  nothing came: a checkpoint, not a failure. kelm worker inbox --wait again\n");
  // A bad duration is refused before any waiting starts, with an error on stderr and not the
  // checkpoint text.
  EXPECT_EQ(kelm(w, {"worker", "inbox", "--wait", "--timeout", "soon"}).err, "  --timeout takes a duration, like 10m\n");

  // A file: a copy in the run's sent folder and a brief document.
  a.runTmux({"send-keys", "-t", w, "C-u"});
  ASSERT_TRUE(write_file_atomic(a.dir + "/brief.md", "# The brief\n\nDo the thing.\n"));
  auto file = kelm(coord, {"worker", "send", w, "--file", "brief.md", "--json"});
  ASSERT_EQ(file.exit_code, 0) << file.out << file.err;
  Json f = parsed(file.out);
  // The answer names the copy and not brief.md, so what was sent stays on record even if the
  // original is edited afterwards.
  std::string kept = f["file"];
  EXPECT_TRUE(kept.starts_with(a.home + "/orch/" + run + "/sent/")) << kept;
  EXPECT_EQ(read_file(kept).value_or(""), "# The brief\n\nDo the thing.\n");
  ASSERT_TRUE(f["doc"].is_string()) << file.out;
  // The document is fetched from the running agent over its API, which shows that the command
  // registered it there, filed under the run's own folder.
  Json doc = api("GET", "/api/docs/" + f["doc"].get<std::string>());
  EXPECT_EQ(doc["folder"], "briefs/" + run) << doc.dump();
  EXPECT_EQ(doc["source"], "brief");
  // back() is the latest send, after the owed one from before. The hash is over the file's full
  // contents, not over a pointer to it.
  EXPECT_EQ(eventsOf(run, "send").back()["sha256"], sha256("# The brief\n\nDo the thing.\n"));
  auto both = kelm(coord, {"worker", "send", w, "--file", "brief.md", "--doc", "x"});
  EXPECT_EQ(both.err, "  --file or --doc, not both\n");
}

// A worker's role and brief, kept on its pane and in its run; and a question
// to its coordinator: the wait is a checkpoint, the answer comes once, and a
// second answer is refused.
TEST_F(OrchRun, RolesBriefsAndQuestions) {
  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  std::string run = parsed(ws.out)["run"];
  std::string record = a.home + "/orch/" + run + "/run.json";
  EXPECT_EQ(kelm(coord, {"worker", "about", "fix-the-login-page", "review"}).err,
            "  kelm worker about <id> \"<role>\" | --clear\n");
  // The role may come as separate words, which are joined with spaces. Setting it twice gives the
  // same answer twice, and the event count below shows that the second time changed nothing.
  for (int i = 0; i < 2; ++i) {
    auto about = kelm(coord, {"worker", "about", w, "reviews", "the", "login"});
    EXPECT_EQ(about.out, "  " + w + ": reviews the login\n") << about.err;
  }
  EXPECT_EQ(opt(w, "@kelm-about"), "reviews the login");
  EXPECT_EQ(read_json(record).value_or(Json())["workers"][0]["about"], "reviews the login");
  EXPECT_EQ(eventsOf(run, "about").size(), 1u) << "the same role again writes no event";
  // --clear wins over the words after it: "extra" does not become the role.
  EXPECT_EQ(kelm(coord, {"worker", "about", w, "--clear", "extra"}).out, "  " + w + " has no role now\n");
  EXPECT_EQ(opt(w, "@kelm-about"), "");
  EXPECT_EQ(kelm(coord, {"worker", "brief", "--summary", "x"}).err,
            "  this pane is no one's worker: there is no one to brief\n");
  // Line breaks in a brief are kept, while blank lines are dropped and runs of spaces shrink to
  // one. The text becomes "did the form" and "now the button", which worker read then shows
  // indented by four spaces.
  auto brief = kelm(w, {"worker", "brief", "--summary", "did the form\n\n  now   the button"});
  EXPECT_EQ(brief.out, "  brief left; go on with what you were doing\n") << brief.err;
  EXPECT_EQ(opt(w, "@kelm-brief-state"), "answered");
  Json rec = read_json(record).value_or(Json());
  EXPECT_EQ(rec["workers"][0]["briefState"], "answered");
  EXPECT_EQ(rec["workers"][0]["brief"], opt(w, "@kelm-brief"));
  auto read = kelm(coord, {"worker", "read", w, "--brief"});
  EXPECT_TRUE(read.out.starts_with("  brief (when it was adopted):\n    did the form\n    now the button\n\n")) << read.out;

  // The question stays open when its wait runs out. Its id is the one thing needed to go on, and
  // the test can learn it just from the output, so it is captured first and the whole output
  // compared afterwards.
  auto asked = kelm(w, {"worker", "question", "Which DB?", "--timeout", "2s"});
  EXPECT_EQ(asked.exit_code, 2) << asked.err;
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(asked.out, R"(\(question (e-[0-9a-z]+)\))", &id)) << asked.out;
  EXPECT_EQ(asked.out, "  asked coordinator (" + coord + ") (question " + id + "); waiting for the answer\n"
                       "  no answer yet: a checkpoint, not a failure. kelm worker question --resume " + id +
                           " waits again\n");
  // A question can be resumed from the pane that asked it. The coordinator, to whom it was put, is
  // told that no such question came from its pane.
  EXPECT_EQ(kelm(coord, {"worker", "question", "--resume", id}).err, "  no question " + id + " asked from " + coord + "\n");
  // A valid duration above the limit is refused too and not cut down to 30m.
  EXPECT_EQ(kelm(w, {"worker", "question", "x", "--timeout", "45m"}).err,
            "  --timeout takes a duration up to 30m, like 10m\n");

  auto reply = kelm(coord, {"worker", "reply", id, "Postgres"});
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_EQ(reply.out, "  answered fix-the-login-page (" + w + "); it is told between its turns\n");
  // The answer was given while no one was waiting. It has to be kept for the asker, so the resumed
  // wait finds it there, and the 30 seconds are just a ceiling.
  auto resumed = kelm(w, {"worker", "question", "--resume", id, "--timeout", "30s"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "  coordinator answered:\nPostgres\n");
  auto twice = kelm(coord, {"worker", "reply", id, "MySQL"});
  EXPECT_EQ(twice.exit_code, 1);
  // The first answer stands. The time of day changes from run to run, so a pattern is used, and
  // the id can go into it unescaped because it holds only letters, digits and a dash.
  EXPECT_TRUE(RE2::FullMatch(twice.err, "  " + id + R"( was answered at \d\d:\d\d\n)")) << twice.err;
}

// A decision gate asked from an agent's pane, answered from a shell: the
// answer is the asking agent's next message.
TEST_F(OrchRun, GatesAreAnsweredIntoTheAskingPane) {
  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  // The options keep the order in which they were given, and gate answer counts them from 1. The
  // "2" below therefore picks "no".
  auto asked = kelm(w, {"gate", "ask", "Ship?", "--option", "yes", "--option", "no", "--json"});
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  Json g = parsed(asked.out);
  std::string id = g["id"];
  EXPECT_EQ(g["pane"], w);
  EXPECT_EQ(g["options"], Json::array({"yes", "no"}));
  auto list = kelm(coord, {"gate", "list"});
  // The pane id is padded to five columns: %1 gets three spaces, and an id of five or more gets
  // none. The comparison comes first because the sizes are unsigned and the subtraction would wrap
  // round for a longer id.
  EXPECT_EQ(list.out, "  " + id + " " + w + std::string(w.size() < 5 ? 5 - w.size() : 0, ' ') + " open      Ship?\n");
  auto answered = kelm(coord, {"gate", "answer", id, "2"});
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  EXPECT_EQ(answered.out, "  answered: no (told: ok)\n");
  // The answer reaches the agent as typed text, which takes a moment to show in its transcript
  // after the command has returned, so the test polls for it.
  EXPECT_TRUE(within([&] {
    return transcript(w).find("Decision gate " + id + " answered: no. Carry on with that.") != std::string::npos;
  }, 30s)) << transcript(w);
  EXPECT_EQ(kelm(coord, {"gate", "list"}).out, "  no open gates\n");
  // A gate takes one answer. The second is refused with the HTTP conflict status, even though it
  // names a valid option.
  auto twice = kelm(coord, {"gate", "answer", id, "1", "--json"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(parsed(twice.out)["error"], "not answered (409 <nil>): answered");
  auto unknown = kelm(coord, {"gate", "show", "0123456789abcdef01234567"});
  EXPECT_EQ(unknown.err, "  no gate 0123456789abcdef01234567 (404 <nil>)\n");
  EXPECT_EQ(kelm(coord, {"gate", "ask", "--option", "a"}).exit_code, 1);
}

// A pane's goal is one file of the goals folder; a @kelm-goal that points
// anywhere else is never removed.
TEST_F(OrchRun, GoalsKeepOneFileOfTheirOwn) {
  std::string goals = a.home + "/goals";
  // The folder need not exist before the first goal is set, and iterating a missing folder throws,
  // so that case counts as no files.
  auto count = [&] {
    std::size_t n = 0;
    if (fs::exists(goals))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(goals)) ++n;
    return n;
  };
  EXPECT_EQ(kelm(coord, {"goal"}).out, "  \033[2m" + coord + " has no goal\033[0m\n");
  for (int i = 0; i < 2; ++i) {
    auto set = kelm(coord, {"goal", "set", "keep", "going"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(set.out.starts_with("  " + coord + " has a goal: its turns go on until kelm goal clear")) << set.out;
  }
  // The second set must not leave the first goal's file behind, so two sets still make one file.
  EXPECT_EQ(count(), 1u);
  std::string file = opt(coord, "@kelm-goal");
  EXPECT_EQ(read_file(file).value_or(""), "keep going\n");
  EXPECT_EQ(kelm(coord, {"goal"}).out, "  " + coord + "'s goal (" + file + "):\n\nkeep going\n");
  // Mistakes in kelm goal exit with 2 and print a usage line without indent, whereas orch and
  // worker commands exit with 1. A goal of nothing but spaces counts as missing.
  auto blank = kelm(coord, {"goal", "set", "  "});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(blank.err, "usage: kelm goal set <text…> | --file <f>\n");
  EXPECT_EQ(kelm(coord, {"goal", "list"}).exit_code, 2);
  EXPECT_EQ(kelm(coord, {"goal", "--pane", "%999"}).err, "kelm goal: no pane %999 on this tmux server\n");

  // Someone else's file named by the option, and a look-alike outside the folder.
  for (const std::string& elsewhere : {a.dir + "/precious.md", goals + "/../123.md"}) {
    // The second path begins with the goals folder's name but climbs out of it with "..", so a
    // plain comparison of the beginning would take it for a goal file. Both set and clear meet
    // each path, because each of them gets rid of the goal that was there.
    ASSERT_TRUE(write_file_atomic(elsewhere, "mine\n"));
    a.runTmux({"set-option", "-p", "-t", coord, "@kelm-goal", elsewhere});
    ASSERT_EQ(kelm(coord, {"goal", "set", "again"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(elsewhere)) << elsewhere;
    // The set above pointed the option at a new goal file, so the foreign path has to be put back
    // before clear is tried on it.
    a.runTmux({"set-option", "-p", "-t", coord, "@kelm-goal", elsewhere});
    EXPECT_EQ(kelm(coord, {"goal", "clear"}).out, "  " + coord + " has no goal\n");
    EXPECT_TRUE(fs::exists(elsewhere)) << elsewhere;
    EXPECT_EQ(opt(coord, "@kelm-goal"), "");
  }
  // Our own goal file goes with clear.
  ASSERT_EQ(kelm(coord, {"goal", "set", "last"}).exit_code, 0);
  // The path is read before clear, because clear empties the option and there would be no way left
  // to find the file.
  std::string last = opt(coord, "@kelm-goal");
  ASSERT_EQ(kelm(coord, {"goal", "clear"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(last));
}

// The list of a coordinator's workers: none, then two started, then one that
// only its run record knows; stopping one, and the paths another may change.
TEST_F(OrchRun, ListsStopsAndLimitsWorkers) {
  auto none = kelm(coord, {"worker", "list"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "  no workers\n");
  auto noneJSON = kelm(coord, {"orch", "status", "--json"});
  // Without a run the answer is an empty run id and null workers, not an error and not an empty
  // array.
  EXPECT_EQ(parsed(noneJSON.out), (Json{{"run", ""}, {"workers", nullptr}})) << noneJSON.out;
  EXPECT_EQ(kelm(coord, {"worker", "list", "--depth", "0"}).err, "  --depth takes a number from 1\n");

  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  std::string run = parsed(ws.out)["run"];
  ASSERT_TRUE(write_file_atomic(a.dir + "/t2.md", "Write the docs\n"));
  auto second = std::async(std::launch::async, [&] {
    // --name replaces the name that would be made from the task, so the worker is "docs". The
    // start is run on another thread for the same reason as in TasksWaitForTheirDependencies: its
    // first turn has to be cued while it waits.
    return kelm(coord, {"worker", "start", "--agent", "claude", "--task", "t2.md", "--name", "docs", "--json"});
  });
  std::string w2 = paneNamed("docs");
  ASSERT_TRUE(within([&] { return transcript(w2).find("Your task is in ") != std::string::npos; }, 90s));
  cue(w2, "osc7501 state=working");
  // get() waits for the command to finish, so both real workers are in the record before the third
  // is written into it by hand.
  ASSERT_EQ(second.get().exit_code, 0);

  // A live worker of the run whose key no pane holds.
  ASSERT_TRUE(updateRecord(run, [&](Json& rec) {
    // The record says live while no pane carries the key, and that pair is what makes a worker
    // "lost". The task has two lines so that the list can be seen to show just the first, "Haunt
    // it".
    rec["workers"].push_back(Json{{"id", "%900"}, {"name", "ghost"}, {"agent", "claude"}, {"task", "Haunt it\nmore"},
                                  {"window", 9}, {"started", 1}, {"key", "k-00000000dead"}, {"conv", "c-1"},
                                  {"live", true}, {"parent", coord}});
  }));
  auto listed = kelm(coord, {"worker", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json l = parsed(listed.out);
  EXPECT_EQ(l["run"], run);
  EXPECT_EQ(l["objective"], "Fix the login page");
  ASSERT_EQ(l["workers"].size(), 3u) << listed.out;
  struct Want {
    std::string id, name, status, task;
  } want[] = {{w, "fix-the-login-page", "working", "Fix the login page"},
              {w2, "docs", "working", "Write the docs"},
              {"%900", "ghost", "lost", "Haunt it"}};
  // Rows come in the order in which the workers were recorded, so the two started ones precede the
  // one added by hand.
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& row = l["workers"][i];
    EXPECT_EQ(row["id"], want[i].id) << i;
    EXPECT_EQ(row["name"], want[i].name) << i;
    EXPECT_EQ(row["status"], want[i].status) << i;
    EXPECT_EQ(row["task"], want[i].task) << i;
    EXPECT_EQ(row["depth"], 1) << i;
    EXPECT_TRUE(row["window"].is_number()) << i;
    EXPECT_FALSE(row.contains("_up")) << i;
    std::vector<std::string> k = keys(row);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << row.dump();
  }
  EXPECT_EQ(l["workers"][2]["lost"], true);
  EXPECT_EQ(l["workers"][2]["conv"], "c-1");
  auto plain = kelm(coord, {"worker", "list"});
  std::string window = a.runTmux({"display-message", "-p", "-t", w, "#{window_index}"});
  // Columns are padded and not cut: the 18 characters of fix-the-login-page overrun their column
  // and are followed by a single space, while "ghost" is filled up with spaces. The window number
  // is asked from tmux because it is not fixed by the test.
  EXPECT_NE(plain.out.find("  " + padTo(w, 6) + " fix-the-login-page window " + padTo(window, 3) +
                           " working   Fix the login page\n"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("  %900   ghost            window 9   lost      Haunt it  (its pane is gone: no pane has "
                           "its key; kelm worker adopt it again where it runs, its conversation c-1)\n"),
            std::string::npos)
      << plain.out;
  // Another pane's list is empty; --all shows the live workers of the machine.
  std::string other = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 3600"});
  // The list holds the workers whose parent is the calling pane, and this one has none. --all
  // lifts that limit and brings in all three, the lost one too.
  EXPECT_EQ(kelm(other, {"worker", "list"}).out, "  no workers\n");
  EXPECT_EQ(parsed(kelm(other, {"worker", "list", "--all", "--json"}).out)["workers"].size(), 3u);

  // Stop: --yes after the id, and the pane is gone.
  auto unsure = kelm(coord, {"worker", "stop", w2});
  EXPECT_EQ(unsure.exit_code, 1);
  EXPECT_EQ(unsure.err, "  this closes " + w2 + " and stops what runs in it: add --yes\n");
  // The id has to be the first argument. With --yes in front the command prints its usage and
  // closes nothing.
  auto flagFirst = kelm(coord, {"worker", "stop", "--yes", w2});
  EXPECT_EQ(flagFirst.err, "  kelm worker stop <id> --yes   (id: %N, a name from kelm worker list, machine/%N, "
                           "machine/name)\n");
  // The record is read from disk at each call, so a poll through this helper sees what the agent
  // and the commands have written in the meantime.
  auto recordOf = [&](const std::string& id) {
    Json rec = read_json(a.home + "/orch/" + run + "/run.json").value_or(Json());
    for (const auto& wr : rec["workers"])
      if (wr.value("id", "") == id) return wr;
    return Json();
  };
  // The agent has bound the worker's pane: its record expects a pane.
  ASSERT_TRUE(within([&] { return recordOf(w2).value("live", false); }, 90s)) << recordOf(w2).dump();
  // The stop waits until live is true, or the check below that live has gone would pass without
  // the stop having done anything.
  auto stopped = kelm(coord, {"worker", "stop", w2, "--yes"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  closed " + w2 + "\n");
  // The newline closes the match, so that %2 is not found in %25.
  EXPECT_EQ(a.runTmux({"list-panes", "-a", "-F", "#{pane_id}"}).find(w2 + "\n"), std::string::npos);
  // Stopped, not lost: the list right after does not take it for a worker
  // whose pane went missing.
  EXPECT_FALSE(recordOf(w2).value("live", false)) << recordOf(w2).dump();
  Json afterStop = parsed(kelm(coord, {"worker", "list", "--json"}).out);
  for (const auto& row : afterStop["workers"]) EXPECT_NE(row["id"], w2) << afterStop.dump();
  auto stops = eventsOf(run, "stop");
  // The two refused tries above must leave no trace: just the stop that closed the pane is in the
  // log.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["to"], w2);
  EXPECT_EQ(stops[0]["toName"], "docs");
  EXPECT_EQ(kelm(coord, {"worker", "stop", other, "--yes"}).err, "  " + other + " is not a worker kelm started\n");

  // Owned paths: on the pane and in the record; --clear lifts the pane's.
  auto own = kelm(coord, {"worker", "own", w, "src/**,docs/a.md", "--root", "/srv/app", "--json"});
  // The paths are given as one comma-separated argument. They come back as an array here and in
  // the record, while the pane option holds them joined by commas as typed.
  ASSERT_EQ(own.exit_code, 0) << own.out << own.err;
  EXPECT_EQ(parsed(own.out),
            (Json{{"id", w}, {"ok", true}, {"owns", {"src/**", "docs/a.md"}}, {"root", "/srv/app"}}));
  EXPECT_EQ(opt(w, "@kelm-owns"), "src/**,docs/a.md");
  EXPECT_EQ(opt(w, "@kelm-root"), "/srv/app");
  auto owns = [&] { return read_json(a.home + "/orch/" + run + "/run.json").value_or(Json())["workers"][0]["owns"]; };
  EXPECT_EQ(owns(), Json({"src/**", "docs/a.md"}));
  // Leaving the paths out is not taken as lifting the limit; that needs --clear.
  EXPECT_EQ(kelm(coord, {"worker", "own", w}).err, "  which paths? kelm worker own " + w + " \"src/auth/**\"\n");
  auto cleared = kelm(coord, {"worker", "own", w, "--clear"});
  EXPECT_EQ(cleared.out, "  " + w + " may change anything again\n");
  EXPECT_EQ(opt(w, "@kelm-owns"), "");
  EXPECT_EQ(opt(w, "@kelm-root"), "");
  EXPECT_EQ(owns(), Json({"src/**", "docs/a.md"}));
}

// An agent that already runs, adopted as a worker: its pane stays when it is
// stopped, and it is let go again.
TEST_F(OrchRun, AdoptsAndReleasesARunningAgent) {
  // Both agents are opened straight in tmux, not with worker start, so they carry no run, parent
  // or role when the adoption begins.
  std::string lead = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "-c", a.dir, "exec claude"});
  std::string child = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "-c", a.dir, "exec claude"});
  // The agent follows both panes as coding agents before it adopts.
  ASSERT_TRUE(within([&] {
    // An answer without panes counts as an empty list, so the poll goes round again and does not
    // fail. Both ids have to be seen in one answer.
    Json agents = api("GET", "/api/agents");
    int seen = 0;
    for (const auto& p : agents.value("panes", Json::array()))
      if (p.value("id", "") == lead || p.value("id", "") == child) ++seen;
    return seen == 2;
  }, 60s));
  auto adopted = kelm(lead, {"worker", "adopt", child, "--role", "reviews the login", "--no-brief", "--json"});
  ASSERT_EQ(adopted.exit_code, 0) << adopted.out << adopted.err;
  Json ans = parsed(adopted.out);
  EXPECT_EQ(ans["ok"], true) << adopted.out;
  EXPECT_EQ(ans["child"], child);
  EXPECT_EQ(ans["parent"], lead);
  EXPECT_EQ(ans["about"], "reviews the login");
  std::vector<std::string> k = keys(ans);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << adopted.out;
  // This flag on the pane marks an agent that was there before its coordinator. The stop below is
  // refused for that reason even with --yes, and release clears the flag again.
  EXPECT_EQ(opt(child, "@kelm-adopted"), "1");

  auto refused = kelm(lead, {"worker", "stop", child, "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "  " + child + " was running before it was adopted: kelm worker release " + child +
                             " lets it go, and its pane stays\n");
  EXPECT_NE(a.runTmux({"list-panes", "-a", "-F", "#{pane_id}"}).find(child), std::string::npos);
  auto listed = parsed(kelm(lead, {"worker", "list", "--json"}).out);
  ASSERT_EQ(listed["workers"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["workers"][0]["adopted"], true);
  EXPECT_EQ(listed["workers"][0]["about"], "reviews the login");

  auto released = kelm(lead, {"worker", "release", child});
  EXPECT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(released.out, "  " + child + " is no one's worker now\n");
  EXPECT_EQ(opt(child, "@kelm-adopted"), "");
  auto gone = kelm(lead, {"worker", "adopt", "%999", "--role", "x", "--json"});
  EXPECT_EQ(gone.exit_code, 1);
  // The agent answers for a pane that does not exist: its status is in the message, and its reply
  // is passed on under result, where reason is a fixed word for programs.
  EXPECT_EQ(parsed(gone.out)["error"], "not done (404 <nil>): that pane is gone") << gone.out;
  EXPECT_EQ(parsed(gone.out)["result"]["reason"], "gone") << gone.out;
  EXPECT_EQ(kelm(lead, {"worker", "adopt", "--role", "x"}).err,
            "  kelm worker adopt <id>   (id: %N, a name from kelm worker list, machine/%N, machine/name)\n");
}

// Taking workers from other machines, and a machine that is signed out.
TEST_F(OrchRun, AcceptingRemoteWorkersAndSignedOut) {
  auto status = kelm(coord, {"orch", "accept-remote"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "  this machine does not take workers from other machines (kelm orch accept-remote on)\n");
  auto on = kelm(coord, {"orch", "accept-remote", "on", "--json"});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(parsed(on.out), (Json{{"acceptRemote", true}, {"ok", true}}));
  struct stat st {};
  // The setting is this file's existence: on creates it, readable by its owner alone, and off
  // removes it.
  ASSERT_EQ(::stat((a.home + "/orch/accept-remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kelm(coord, {"orch", "accept-remote", "on"}).out,
            "  this machine takes workers from the account's other machines (kelm orch accept-remote off stops it)\n");
  // The second off finds no file to remove and still succeeds, so a script may call it without
  // looking first.
  for (int i = 0; i < 2; ++i) {
    auto off = kelm(coord, {"orch", "accept-remote", "off"});
    EXPECT_EQ(off.exit_code, 0) << off.err;
    EXPECT_FALSE(fs::exists(a.home + "/orch/accept-remote"));
  }
  EXPECT_EQ(kelm(coord, {"orch", "accept-remote", "maybe"}).err, "  kelm orch accept-remote on|off|status\n");

  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "# Fix the login page\n"));
  // The task file is written beforehand, so it cannot be the cause of the error. The start fails
  // at stage "open", while looking for the machine, earlier than the "window" stage that a reached
  // machine's refusal carries.
  auto start = kelm(coord, {"worker", "start", "--machine", "laptop", "--agent", "claude", "--task", "t.md", "--json"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.out,
            "{\"error\":\"not signed in here: kelm login\",\"machine\":\"laptop\",\"ok\":false,\"stage\":\"open\"}\n");
  auto read = kelm(coord, {"worker", "read", "laptop/%7", "--json"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.out, "{\"error\":\"not signed in here: kelm login\",\"id\":\"laptop/%7\",\"ok\":false}\n");
  // Signed out, the machine's lookup fails before anything is sent.
  EXPECT_EQ(kelm(coord, {"worker", "adopt", "laptop/%7", "--owns", "src/**"}).err,
            "  laptop: could not read the account's machines from the control plane; try again\n");
  // The part before the slash is enough to refuse this, so the message is about where the limit is
  // set and not about being signed out, unlike the adopt just above.
  EXPECT_EQ(kelm(coord, {"worker", "own", "laptop/%7", "src/**"}).err,
            "  laptop/%7 is on another machine: what it may change is set there\n");
}

}  // namespace
