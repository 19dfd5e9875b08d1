// A coordinator's workers on another machine of the account, as the
// coordinating agent drives them: the real kelm program in its pane beside
// this machine's agent (signed in to our own control plane), a second real
// agent as the other machine, whose default shell is dash, and
// kelm-fakeagent as the coding agents, reporting their turns through the
// real kelm hook as an installed hook runs it. Nothing is played by hand.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/orch_cli.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/signed_in_agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using testkit::within;

using testkit::orchcli::kToken;
using testkit::orchcli::parsed;
const std::string kCoordToken = "fedcba9876543210fedcba9876543210";

// "claude" on the agent's search path: kelm-fakeagent drawing Claude Code's
// box, its transcript and cue file named after its pane, reporting to kelm hook.
void standIn(const testkit::AgentProcess& a) {
  fs::create_directories(a.dir + "/fa");
  fs::create_symlink(KELM_FAKEAGENT_BIN, a.dir + "/fa/claude");
  std::ofstream(a.path + "/claude") << "#!/bin/sh\n: > \"" << a.dir << "/$TMUX_PANE.cue\"\n: > \"" << a.dir
                                    << "/$TMUX_PANE.jsonl\"\nexec \"" << a.dir
                                    << "/fa/claude\" --box claude --transcript \"" << a.dir
                                    << "/$TMUX_PANE.jsonl\" --cue \"" << a.dir << "/$TMUX_PANE.cue\" --hook \""
                                    << KELM_BIN << "\"\n";
  fs::permissions(a.path + "/claude", fs::perms::owner_all);
}

// What was typed into the pane's stand-in agent, one entry a submitted text.
std::vector<std::string> typedInto(const testkit::AgentProcess& a, const std::string& pane) {
  std::vector<std::string> out;
  std::istringstream in(read_file(a.dir + "/" + pane + ".jsonl").value_or(""));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "user") out.push_back(j["message"]["content"].get<std::string>());
  }
  return out;
}

std::size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

// A machine of the account whose kelm knows no worker paths and runs zellij;
// it hands out a cookie for the control plane's key and records every call.
struct OldMachine {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // path, X-Kelm-From
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path == "/") {
      w.header().set("set-cookie", "kelm_session=old; Path=/; HttpOnly");
      httpd::writeJSON(w, 200, Json{{"ok", true}});
      return;
    }
    {
      std::lock_guard lk(mu);
      calls.emplace_back(r.path, r.header.get("X-Kelm-From"));
    }
    if (r.path == "/api/version") httpd::writeJSON(w, 200, Json{{"mux", "zellij"}, {"version", "0.3.0"}});
    else httpd::text(w, 404, "404 page not found\n");
  }};
};

class OrchCliTwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker's machine: dash is its default shell.
    b.extraEnv = {{"VARLITH_TOKEN", kToken}, {"SHELL", "/bin/sh"}};
    standIn(b);
    b.start({}, "work");
    ASSERT_TRUE(write_json(b.home + "/agent.json",
                           Json{{"pid", b.proc.pid()}, {"port", b.port}, {"token", kToken}, {"session", "work"},
                                {"startedAt", 1}},
                           0600));
    b.runTmux({"set-option", "-g", "default-shell", "/bin/sh"});

    {
      std::lock_guard lk(a.fake.mu);
      a.fake.machines = Json::array({{{"slug", "this-box"}, {"name", "agent-box"}, {"status", {{"state", "online"}}}},
                                     {{"slug", "other-box"}, {"name", "other"}, {"status", {{"state", "online"}}}},
                                     {{"slug", "old-box"}, {"name", "old"}, {"status", {{"state", "online"}}}},
                                     {{"slug", "gone-box"}, {"name", "gone"}, {"status", {{"state", "offline"}}}}});
      a.fake.opens["other-box"] = {200, b.url("/?k=" + kToken)};
      a.fake.opens["old-box"] = {200, old.served.url("/?k=x")};
      a.fake.opens["gone-box"] = {404, ""};
    }
    standIn(a.agent);
    a.start();
    ASSERT_TRUE(within([&] {
      auto v = http::send({"GET", a.agent.url("/api/version"), {{"x-varlith-token", kCoordToken}}, "", 10s});
      Json j = v ? parsed(v->body) : Json();
      return j.is_object() && j.value("slug", "") == "this-box";
    }, 60s)) << a.agent.out;
    ASSERT_TRUE(write_json(a.agent.home + "/agent.json",
                           Json{{"pid", a.agent.proc.pid()}, {"port", a.agent.port}, {"token", kCoordToken},
                                {"session", "s1"}, {"startedAt", 1}},
                           0600));
    // The coordinator: a stand-in Claude Code in the session's first pane.
    a.agent.runTmux({"respawn-pane", "-k", "-t", "%0", "exec claude"});
    socket = a.agent.runTmux({"display-message", "-p", "#{socket_path},#{pid},0"});
    ASSERT_TRUE(within([&] { return kelm({"worker", "list"}).exit_code == 0; }, 60s));
  }

  RunResult runIn(const Env& env, const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout = 240s;
    // The agent counts as running when it answers within 3 s, which a
    // loaded machine under the sanitizers can miss.
    RunResult r;
    for (int i = 0; i < 5; ++i) {
      auto got = run(o);
      EXPECT_TRUE(got) << (got ? "" : got.error().message());
      r = got ? *got : RunResult{};
      if ((r.out + r.err).find("kelm is not running here") == std::string::npos) break;
    }
    return r;
  }
  // The kelm program in the coordinator's pane.
  RunResult kelm(const std::vector<std::string>& args) {
    Env e = a.agent.env();
    e["TMUX"] = socket;
    e["TMUX_PANE"] = "%0";
    return runIn(e, args);
  }
  // The kelm program on the worker's machine, outside tmux.
  RunResult kelmThere(const std::vector<std::string>& args) { return runIn(b.env(), args); }
  void cueThere(const std::string& pane, const std::string& line) {
    std::ofstream(b.dir + "/" + pane + ".cue", std::ios::app) << line << "\n";
  }

  testkit::AgentProcess b{KELM_BIN};  // other-box, where the worker runs
  testkit::SignedInAgent a{KELM_BIN, kCoordToken};  // this-box, the coordinator's
  OldMachine old;
  std::string socket;
};

TEST_F(OrchCliTwoMachines, AWorkerStartedWaitedForReadSentAndStopped) {
  ASSERT_TRUE(write_file_atomic(a.agent.dir + "/t.md", "Count the files\nin the home folder, and say how many.\n"));
  std::string task = a.agent.dir + "/t.md";

  // Until the other machine says it takes workers.
  auto refused = kelm({"worker", "start", "--machine", "other", "--agent", "claude", "--task", task, "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  Json r = parsed(refused.out);
  EXPECT_EQ(r["error"], "other does not take workers from other machines. On it, run: kelm orch accept-remote on")
      << refused.out;
  EXPECT_EQ(r["machine"], "other");
  EXPECT_EQ(r["stage"], "window");
  auto on = kelmThere({"orch", "accept-remote", "on"});
  EXPECT_EQ(on.out,
            "  this machine takes workers from the account's other machines (kelm orch accept-remote off stops it)\n")
      << on.err;

  auto started = kelm({"worker", "start", "--machine", "other", "--agent", "claude", "--task", task, "--json"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << b.out;
  Json s = parsed(started.out);
  EXPECT_EQ(s["stage"], "started");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["machine"], "other");
  EXPECT_EQ(s["name"], "count-the-files");
  std::string id = s["id"];
  ASSERT_TRUE(id.starts_with("other-box/%")) << id;
  std::string pane = id.substr(id.find('/') + 1), run = s["run"];
  // dash ran the window's command, and handed the pane to the agent.
  EXPECT_EQ(b.runTmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}), "claude");
  Json rec = read_json(a.agent.home + "/orch/" + run + "/run.json").value_or(Json());
  ASSERT_EQ(rec["workers"].size(), 1u) << rec.dump();
  EXPECT_EQ(rec["workers"][0]["id"], id);
  EXPECT_EQ(rec["workers"][0]["machine"], "other-box");
  EXPECT_EQ(rec["workers"][0]["parent"], "%0");
  EXPECT_EQ(rec["workers"][0]["agent"], "claude");

  Json listed;
  EXPECT_TRUE(within([&] {
    listed = parsed(kelm({"worker", "list", "--json"}).out);
    return listed["workers"].size() == 1 && listed["workers"][0]["status"] == "working";
  }, 60s)) << listed.dump();
  ASSERT_EQ(listed["workers"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["workers"][0]["id"], id);
  EXPECT_EQ(listed["workers"][0]["machine"], "other-box");
  EXPECT_EQ(listed["workers"][0]["depth"], 1);
  EXPECT_NE(kelm({"worker", "list"}).out.find(" Count the files on other\n"), std::string::npos);

  // Its turn ends there, reported by kelm hook: the wait ends, and the
  // coordinator hears of it once.
  auto waiting = std::async(std::launch::async, [&] { return kelm({"worker", "wait", "--json"}); });
  cueThere(pane, "hook Stop");
  auto waited = waiting.get();
  ASSERT_EQ(waited.exit_code, 0) << waited.out << waited.err << read_file(b.home + "/hook-last/claude.json").value_or("");
  Json wj = parsed(waited.out);
  ASSERT_EQ(wj["workers"].size(), 1u) << waited.out;
  EXPECT_EQ(wj["workers"][0]["id"], id);
  EXPECT_EQ(wj["workers"][0]["status"], "idle");
  const std::string ended = "ended its turn without kelm worker done";
  ASSERT_TRUE(within([&] { return countWith(typedInto(a.agent, "%0"), ended) > 0; }, 120s))
      << Json(typedInto(a.agent, "%0")) << a.agent.out;
  std::this_thread::sleep_for(5s);
  auto heard = typedInto(a.agent, "%0");
  EXPECT_EQ(countWith(heard, ended), 1u) << Json(heard);
  EXPECT_EQ(countWith(heard, id), 1u) << Json(heard);

  auto read = kelm({"worker", "read", id, "--json"});
  EXPECT_EQ(read.exit_code, 0) << read.out << read.err;
  EXPECT_EQ(parsed(read.out)["id"], id) << read.out;

  auto sent = kelm({"worker", "send", id, "Now count the folders"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "  sent to " + id + " (delivered: true)\n");
  EXPECT_TRUE(within([&] { return countWith(typedInto(b, pane), "Now count the folders") == 1; }, 60s))
      << Json(typedInto(b, pane));
  std::vector<Json> sends;
  std::istringstream events(read_file(a.agent.home + "/orch/" + run + "/events.jsonl").value_or(""));
  for (std::string line; std::getline(events, line);)
    if (Json e = parsed(line); e.is_object() && e["kind"] == "send") sends.push_back(e);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["to"], id);
  EXPECT_EQ(sends[0]["machine"], "other-box");
  EXPECT_EQ(sends[0]["ok"], true);

  EXPECT_EQ(kelm({"worker", "stop", id}).err, "  this closes " + id + " and stops what runs in it: add --yes\n");
  auto stopped = kelm({"worker", "stop", id, "--yes"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  closed " + id + "\n");
  EXPECT_EQ(b.runTmux({"list-panes", "-a", "-F", "#{pane_id}"}).find(pane + "\n"), std::string::npos);
  auto after = parsed(kelm({"worker", "list", "--json"}).out);
  ASSERT_EQ(after["workers"].size(), 1u) << after.dump();
  EXPECT_EQ(after["workers"][0]["status"], "exited");
  auto twice = kelm({"worker", "stop", id, "--yes", "--json"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_TRUE(parsed(twice.out)["error"].get<std::string>().starts_with("not stopped (404 <nil> ")) << twice.out;
}

TEST_F(OrchCliTwoMachines, MachinesThatCannotTakeTheWorker) {
  ASSERT_TRUE(write_file_atomic(a.agent.dir + "/t.md", "Look around\n"));
  std::string task = a.agent.dir + "/t.md";
  auto self = kelm({"worker", "start", "--machine", "agent-box", "--agent", "claude", "--task", task});
  EXPECT_EQ(self.err, "  agent-box is this machine: leave out --machine\n");
  auto nowhere = kelm({"worker", "start", "--machine", "nowhere", "--agent", "claude", "--task", task});
  EXPECT_EQ(nowhere.err, "  nowhere: no machine of that name on this account (kelm machines)\n");

  // An older kelm that runs zellij: 404, and the reason from its version.
  auto tooOld = kelm({"worker", "start", "--machine", "old", "--agent", "claude", "--task", task, "--json"});
  EXPECT_EQ(tooOld.exit_code, 1);
  EXPECT_EQ(parsed(tooOld.out)["error"],
            "old cannot take workers: its kelm runs zellij; orchestration works on tmux and psmux 3.4.0")
      << tooOld.out;
  {
    std::lock_guard lk(old.mu);
    ASSERT_EQ(old.calls.size(), 2u);
    EXPECT_EQ(old.calls[0].first, "/api/orch/workers");
    EXPECT_EQ(old.calls[1].first, "/api/version");
    for (const auto& [path, from] : old.calls) EXPECT_EQ(from, "this-box") << path;
  }

  // A machine that is not online: its workers read unreachable in the list.
  std::string run = parsed(kelm({"orch", "start", "--json"}).out)["run"];
  std::string record = a.agent.home + "/orch/" + run + "/run.json";
  // Under the run's lock, as another kelm writes it.
  int lock = ::open((a.agent.home + "/orch/" + run + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(lock >= 0 && ::flock(lock, LOCK_EX) == 0);
  Json rec = read_json(record).value_or(Json());
  rec["workers"] = Json::array({{{"id", "gone-box/%3"}, {"name", "far"}, {"agent", "claude"}, {"task", "Far away"},
                                 {"window", 2}, {"started", 1}, {"machine", "gone-box"}, {"parent", "%0"}}});
  ASSERT_TRUE(write_json(record, rec, 0600));
  ::close(lock);
  auto listed = kelm({"worker", "list", "--json"});
  Json l = parsed(listed.out);
  ASSERT_EQ(l["workers"].size(), 1u) << listed.out << listed.err;
  EXPECT_EQ(l["workers"][0]["status"], "unreachable");
  EXPECT_EQ(l["workers"][0]["id"], "gone-box/%3");
  EXPECT_FALSE(l["workers"][0].contains("parentGone")) << listed.out;
  EXPECT_EQ(kelm({"worker", "list"}).out,
            "  gone-box/%3 far              window 2   unreachable Far away on gone\n");
}

}  // namespace
