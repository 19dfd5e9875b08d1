// kelm orch and kelm worker as a coordinating agent runs them: the real kelm
// program in panes of a real tmux server, beside a real background agent on
// loopback, with kelm-fakeagent under the names claude and pi as the workers'
// coding agents (their state given by OSC 7501 reports on their screens).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using testkit::within;

const std::string kToken = "0123456789abcdef0123456789abcdef";

RunResult runKelm(const Env& env, const std::vector<std::string>& args, const std::string& dir = "") {
  RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.dir = dir;
  o.timeout = 120s;
  auto r = run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

Json parsed(const std::string& out) {
  Json j = Json::parse(out, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::string sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// A user outside tmux, with no agent running.
class OrchFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    bare = testkit::privateUserEnv(user.path);
    bare["VARLITH_HOME"] = user.path + "/.varlith";
    bare["TMUX"] = std::nullopt;
    bare["TMUX_PANE"] = std::nullopt;
  }
  testkit::TempUserHome user;
  Env bare;
};

TEST_F(OrchFrame, Help) {
  auto help = runKelm(bare, {"orch"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("kelm orchestration -- agents handing work to other agents in tmux\n")) << help.out;
  auto worker = runKelm(bare, {"worker"});
  EXPECT_EQ(worker.exit_code, 0);
  EXPECT_EQ(worker.out, help.out);
  // --json right after the word takes the sub-command's place.
  auto misplaced = runKelm(bare, {"worker", "--json", "list"});
  EXPECT_EQ(misplaced.exit_code, 1);
  EXPECT_EQ(misplaced.out, help.out);
  EXPECT_EQ(runKelm(bare, {"worker", "frobnicate"}).exit_code, 1);
}

// Without a pane or without an agent the commands stop before anything else.
TEST_F(OrchFrame, ThePaneAndTheAgentComeFirst) {
  auto outside = runKelm(bare, {"worker", "list", "--json"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.out, "{\"error\":\"run this inside a tmux pane of a session kelm shares\",\"ok\":false}\n");
  auto plain = runKelm(bare, {"worker", "wait"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "  run this inside a tmux pane of a session kelm shares\n");
  EXPECT_EQ(plain.out, "");

  Env inPane = bare;
  inPane["TMUX"] = user.path + "/no-server,1,0";
  inPane["TMUX_PANE"] = "%0";
  auto stopped = runKelm(inPane, {"orch", "start"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err, "  kelm is not running here: start it with kelm\n");
  auto stoppedJSON = runKelm(inPane, {"--json", "orch", "start"});
  EXPECT_EQ(stoppedJSON.out, "{\"error\":\"kelm is not running here: start it with kelm\",\"ok\":false}\n");
}

// The history needs neither.
TEST_F(OrchFrame, HistoryWithNothing) {
  auto none = runKelm(bare, {"orch", "history"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "  nothing yet\n");
  auto badLimit = runKelm(bare, {"orch", "history", "--limit", "0", "--json"});
  EXPECT_EQ(badLimit.exit_code, 1);
  EXPECT_TRUE(parsed(badLimit.out)["error"].get<std::string>().starts_with("kelm orch history [--run r-…]"));
}

// A coordinator pane and the agent of its session; the workers' agents are
// kelm-fakeagent, started by name from the search path.
class OrchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a.dir + "/fa");
    for (const char* kind : {"claude", "pi"}) {
      fs::create_symlink(KELM_FAKEAGENT_BIN, a.dir + "/fa/" + kind);
      std::string d = a.dir;
      std::ofstream(a.path + "/" + kind) << "#!/bin/sh\n: > \"" << d << "/$TMUX_PANE.cue\"\nexec \"" << d << "/fa/"
                                         << kind << "\" --box " << kind << " --transcript \"" << d
                                         << "/$TMUX_PANE.jsonl\" --cue \"" << d << "/$TMUX_PANE.cue\"\n";
      fs::permissions(a.path + "/" + kind, fs::perms::owner_all);
    }
    a.extraEnv = {{"VARLITH_TOKEN", kToken}};
    a.start();
    Json rec{{"pid", a.proc.pid()}, {"port", a.port}, {"token", kToken}, {"session", "s1"}, {"startedAt", 1}};
    ASSERT_TRUE(write_json(a.home + "/agent.json", rec, 0600));
    // Debian's /bin/sh is dash, which keeps itself as the pane's command
    // unless the command line hands the pane over.
    a.runTmux({"set-option", "-g", "default-shell", "/bin/sh"});
    coord = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "-c", a.dir, "sleep 3600"});
    ASSERT_FALSE(coord.empty());
    socket = a.runTmux({"display-message", "-p", "#{socket_path},#{pid},0"});
  }

  Env env(const std::string& pane) const {
    Env e = a.env();
    e["TMUX"] = socket;
    e["TMUX_PANE"] = pane;
    return e;
  }
  RunResult kelm(const std::string& pane, const std::vector<std::string>& args, Env extra = {}) {
    Env e = env(pane);
    for (auto& [k, v] : extra) e[k] = v;
    // The agent counts as running when it answers within 3 s, which a
    // machine loaded with the whole suite under the sanitizers can miss.
    RunResult r;
    for (int i = 0; i < 5; ++i) {
      r = runKelm(e, args, a.dir);
      if ((r.out + r.err).find("kelm is not running here") == std::string::npos) break;
    }
    return r;
  }
  std::string opt(const std::string& pane, const std::string& name) {
    return a.runTmux({"show-options", "-pqv", "-t", pane, name});
  }
  // The worker pane called name, once worker start has named it.
  std::string paneNamed(const std::string& name) {
    std::string found;
    within([&] {
      std::string all = a.runTmux({"list-panes", "-a", "-F", "#{pane_id} #{@kelm-name}"});
      std::istringstream in(all);
      for (std::string id, n; in >> id && std::getline(in, n);)
        if (trim(n) == name) found = id;
      return !found.empty();
    }, 60s);
    return found;
  }
  std::string transcript(const std::string& pane) { return read_file(a.dir + "/" + pane + ".jsonl").value_or(""); }
  void cue(const std::string& pane, const std::string& line) {
    std::ofstream(a.dir + "/" + pane + ".cue", std::ios::app) << line << "\n";
  }
  std::vector<Json> events(const std::string& run) {
    std::vector<Json> out;
    std::istringstream in(read_file(a.home + "/orch/" + run + "/events.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (Json j = parsed(line); j.is_object()) out.push_back(j);
    return out;
  }

  // kelm worker start with the fake claude, its first turn reported on its
  // screen once the task's pointer is in; the answer and the worker's pane.
  std::pair<RunResult, std::string> startClaude(const std::string& task) {
    EXPECT_TRUE(write_file_atomic(a.dir + "/t.md", task));
    auto starting = std::async(std::launch::async, [&] {
      return kelm(coord, {"worker", "start", "--agent", "claude", "--task", "t.md", "--json"});
    });
    std::string w = paneNamed(Name(task));
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(within([&] { return transcript(w).find("Your task is in ") != std::string::npos; }, 90s))
        << transcript(w);
    cue(w, "osc7501 state=working");
    return {starting.get(), w};
  }
  static std::string Name(const std::string& task) {
    return task.starts_with("# Fix the login page") ? "fix-the-login-page" : "";
  }

  testkit::AgentProcess a{KELM_BIN};
  std::string coord, socket;
};

TEST_F(OrchRun, StartsAWorkerAndNamesIt) {
  // The coordinator's run.
  auto first = kelm(coord, {"orch", "start", "--objective", "Ship it", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json started = parsed(first.out);
  EXPECT_EQ(keys(started), (std::vector<std::string>{"coordinator", "ok", "run", "session"})) << first.out;
  std::string run = started["run"];
  EXPECT_TRUE(RE2::FullMatch(run, "r-[0-9a-f]{8}")) << run;
  EXPECT_EQ(started["coordinator"], coord);
  EXPECT_EQ(started["session"], "s1");
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator");
  EXPECT_TRUE(RE2::FullMatch(opt(coord, "@kelm-key"), "k-[0-9a-f]{12}"));
  auto again = kelm(coord, {"orch", "start", "--objective", "Something else", "--json"});
  EXPECT_EQ(parsed(again.out)["run"], run);
  std::string record = a.home + "/orch/" + run + "/run.json";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_json(record).value_or(Json())["objective"], "Ship it");

  // Only the agents kelm can type into.
  auto gemini = kelm(coord, {"worker", "start", "--agent", "gemini", "--task", "t.md"});
  EXPECT_EQ(gemini.exit_code, 1);
  EXPECT_EQ(gemini.err,
            "  --agent claude, codex, opencode or pi (kelm types the task into its input box, which it reads off the "
            "screen)\n");

  // A worker: its window, its options, its event, the pointer typed in, and
  // its first turn reported on its screen.
  const std::string task = "# Fix the login page\n\nThe button does nothing.\n";
  auto [ws, w] = startClaude(task);
  ASSERT_FALSE(w.empty());
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;
  Json answer = parsed(ws.out);
  EXPECT_EQ(answer["stage"], "started") << ws.out;
  EXPECT_EQ(answer["name"], "fix-the-login-page");
  EXPECT_EQ(answer["id"], w);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["run"], run);
  std::vector<std::string> k = keys(answer);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << ws.out;
  std::string taskFile = answer["task"];
  EXPECT_EQ(taskFile, a.home + "/orch/" + run + "/fix-the-login-page.md");

  EXPECT_EQ(a.runTmux({"display-message", "-p", "-t", w, "#{pane_current_command}"}), "claude");
  std::string pid = a.runTmux({"display-message", "-p", "-t", w, "#{pane_pid}"});
  std::string environ = read_file("/proc/" + pid + "/environ").value_or("");
  for (const std::string& want : {"KELM_RUN=" + run, "KELM_PARENT_PANE=" + coord, std::string("KELM_DEPTH=1"),
                                 std::string("KELM_CHAIN=1"), "KELM_TASK_FILE=" + taskFile})
    EXPECT_NE(environ.find(std::string(1, '\0') + want + std::string(1, '\0')), std::string::npos) << want;
  EXPECT_EQ(opt(w, "@kelm-run"), run);
  EXPECT_EQ(opt(w, "@kelm-role"), "worker");
  EXPECT_EQ(opt(w, "@kelm-parent"), coord);
  EXPECT_EQ(opt(w, "@kelm-name"), "fix-the-login-page");
  EXPECT_EQ(opt(w, "@kelm-task"), "Fix the login page");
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
  EXPECT_EQ(evs[0]["sha256"], sha256(task));
  EXPECT_EQ(evs[0]["bytes"], task.size());
  EXPECT_EQ(evs[0]["ok"], true);
  EXPECT_EQ(evs[0]["from"], coord);
  EXPECT_EQ(evs[0]["fromName"], "coordinator");
  Json rec = read_json(record).value_or(Json());
  ASSERT_EQ(rec["workers"].size(), 1u);
  EXPECT_EQ(rec["workers"][0]["id"], w);
  EXPECT_EQ(rec["objective"], "Ship it");

  // Names.
  auto renamed = kelm(coord, {"worker", "rename", w, "login-fixer"});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "  " + w + " is login-fixer now (was fix-the-login-page)\n");
  auto nobody = kelm(coord, {"worker", "wait", "nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "  no worker is called \"nobody\" (login-fixer)\n");
  auto spaced = kelm(coord, {"worker", "wait", "fix login", "--json"});
  EXPECT_EQ(spaced.exit_code, 1);
  EXPECT_EQ(parsed(spaced.out)["error"],
            "\"fix login\" is not a worker id (id: %N, a name from kelm worker list, machine/%N, machine/name)");
  EXPECT_EQ(parsed(spaced.out)["arg"], "fix login");

}

TEST_F(OrchRun, WaitsForTheWorkersReport) {
  auto first = kelm(coord, {"orch", "start", "--objective", "Ship it", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string run = parsed(first.out)["run"];
  std::string record = a.home + "/orch/" + run + "/run.json";
  auto [ws, w] = startClaude("# Fix the login page\n");
  ASSERT_EQ(ws.exit_code, 0) << ws.out << ws.err;

  // A wait that runs out while the worker works is a checkpoint.
  auto busy = kelm(coord, {"worker", "wait", w, "--timeout", "0"});
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_NE(busy.out.find("  timed out: a checkpoint, not a failure. kelm worker list, then wait again\n"),
            std::string::npos)
      << busy.out;

  // The worker reports; the coordinator's wait ends.
  auto done = kelm(w, {"worker", "done", "--summary", "Blocked: no creds", "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  Json d = parsed(done.out);
  EXPECT_EQ(d["outcome"], "failed");
  EXPECT_EQ(d["told"], coord);
  EXPECT_EQ(opt(w, "@kelm-done"), "1");
  EXPECT_EQ(opt(w, "@kelm-summary"), "Blocked: no creds");
  Json rec = read_json(record).value_or(Json());
  EXPECT_EQ(rec["workers"][0]["done"], true);
  EXPECT_EQ(rec["workers"][0]["summary"], "Blocked: no creds");

  auto waited = kelm(coord, {"worker", "wait", "--json"});
  EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  Json rows = parsed(waited.out);
  ASSERT_EQ(rows["workers"].size(), 1u) << waited.out;
  EXPECT_EQ(rows["workers"][0]["status"], "done");
  EXPECT_EQ(rows["workers"][0]["summary"], "Blocked: no creds");
  EXPECT_EQ(rows["timeout"], false);
  EXPECT_FALSE(fs::exists(a.home + "/orch/waiting/p" + coord.substr(1)));

  auto history = kelm(coord, {"orch", "history", "--json"});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  Json h = parsed(history.out);
  std::vector<Json> ours;
  for (const auto& e : h["events"])
    if (e["kind"] == "start" || e["kind"] == "done") ours.push_back(e);
  ASSERT_EQ(ours.size(), 2u) << history.out;
  EXPECT_EQ(ours[0]["kind"], "start");
  EXPECT_EQ(ours[0]["recipient"]["pane"], w);
  EXPECT_EQ(ours[1]["kind"], "done");
  EXPECT_EQ(ours[1]["outcome"], "failed");
  EXPECT_EQ(ours[1]["to"], coord);
  for (const auto& e : h["events"]) EXPECT_TRUE(RE2::FullMatch(e["at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(h["runs"][run]["objective"], "Ship it");
  auto lines = kelm(coord, {"orch", "history"});
  EXPECT_TRUE(lines.out.starts_with("  " + run + "  Ship it\n")) << lines.out;
  EXPECT_NE(lines.out.find("start     coordinator " + coord + " → fix-the-login-page " + w + "  Fix the login page"),
            std::string::npos)
      << lines.out;
}

TEST_F(OrchRun, AnAgentThatNeverStartsATurn) {
  ASSERT_TRUE(write_file_atomic(a.dir + "/idle.md", "Look at the logs\n"));
  auto r = kelm(coord, {"worker", "start", "--agent", "pi", "--task", "idle.md", "--json"},
                {{"KELM_ORCH_TURN_WAIT", "3s"}});
  EXPECT_EQ(r.exit_code, 1);
  Json j = parsed(r.out);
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

}  // namespace
