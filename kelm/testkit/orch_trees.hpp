#pragma once
// A run with workers in real tmux panes, each in a real worktree, and the
// orchestration engine serving it on loopback: the fixture of the tree,
// reader and pick tests. Reader agents are kelm-fakeagent under the agents'
// names, found first on the tmux server's search path.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "kelm/chat/service.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/orch_git.hpp"
#include "kelm/orch/trees.hpp"
#include "kelm/orch/worktree.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::orch::testtrees {

namespace fs = std::filesystem;

class TreesFixture : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    git = std::make_unique<testgit::GitHome>();
    bin = git->dir + "/bin";
    fs::create_directories(bin + "/as");
    // Each agent name runs the fake agent, logging the arguments it was
    // started with; those the chat service types into draw their input box
    // and write what they take to a transcript of their own.
    for (std::string name : {"claude", "codex", "pi", "gemini"}) {
      fs::create_symlink(KELM_FAKEAGENT_BIN, bin + "/as/" + name);
      std::string box = name == "gemini" ? "" : " --box " + name + " --transcript " + transcript(name);
      std::ofstream(transcript(name)).flush();
      std::ofstream(bin + "/" + name) << "#!/bin/sh\necho \"$*\" > " << git->dir << "/args-" << name << "\nexec "
                                      << bin << "/as/" << name << box << " \"$@\"\n";
      fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    TmuxServer::SetUp();
    newSession("s1");
    exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
    AdoptOptions o;
    o.Tmux = mux::RunnerOf([this](const mux::Ctx& c, const std::vector<std::string>& args) {
      ++tmuxCalls;
      return exec->Run(c, args);
    });
    chat = chat::Service::New(chatOptions());
    o.Deliver = [this](const mux::Ctx& c, const std::string& pane, const std::string& text) {
      return chat->Deliver(c, pane, text);
    };
    adopter = std::make_shared<Adopter>(std::move(o));
    served = std::make_unique<testkit::Served>(std::static_pointer_cast<httpd::Routes>(adopter));
    repo = testgit::repoWithCommit(git->dir);
  }
  void TearDown() override {
    served.reset();
    adopter.reset();
    chat.reset();
    TmuxServer::TearDown();
    ::setenv("PATH", oldPath.c_str(), 1);
    git.reset();
  }

  std::string transcript(const std::string& agent) const { return git->dir + "/transcript-" + agent + ".jsonl"; }

  // The chat service as the agent wires it, with the watch engine's view of
  // a pane stood in by the command the pane runs.
  chat::Options chatOptions() {
    chat::Options o;
    o.Tmux = exec;
    o.Source = [this](const std::string& pane) -> std::optional<chat::PaneSource> {
      auto cmd = exec->Run(mux::Ctx(), {"display-message", "-p", "-t", pane, "#{pane_current_command}"});
      std::string agent = cmd ? std::string(trim(*cmd)) : "";
      if (agent != "claude" && agent != "codex" && agent != "pi" && agent != "gemini") return std::nullopt;
      chat::PaneSource p;
      p.Source.Agent = agent;
      p.Source.Path = transcript(agent);
      return p;
    };
    o.Pending = [](const std::string&) { return false; };
    o.Working = [](const std::string&) { return false; };
    o.Submitted = [](const std::string&) { return chat::Clock::time_point{}; };
    return o;
  }

  // The texts the agent took, from its transcript.
  std::vector<std::string> taken(const std::string& agent) {
    std::vector<std::string> out;
    std::istringstream in(testgit::slurp(transcript(agent)));
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "user") out.push_back(j["message"]["content"].get<std::string>());
    }
    return out;
  }

  // A new pane in session s1 running a long sleep; its id.
  std::string newPane() {
    auto out = raw({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep", "600"});
    EXPECT_TRUE(out) << failure;
    return out ? std::string(trim(*out)) : "";
  }

  // A worker of the run with its own pane and, unless told not to, a worktree.
  Worker& addWorker(orch::Run& run, const std::string& name, const std::string& fan = "", bool worktree = true) {
    Worker w;
    w.id = newPane();
    w.name = name;
    w.agent = "claude";
    w.fan = fan;
    w.started = Now();
    if (worktree) {
      auto t = MakeWorktreeWith(repo, run.id, name, false);
      EXPECT_TRUE(t) << (t ? "" : t.error().text());
      if (t) SetWorkerTree(w, *t);
    }
    run.MutableWorkers().push_back(std::move(w));
    return run.MutableWorkers().back();
  }

  orch::Run newRun(const std::string& id, int64_t created = Now()) {
    orch::Run r;
    r.id = id;
    r.coordinator = "%0";
    r.session = "s1";
    r.created = created;
    return r;
  }

  bool paneAlive(const std::string& pane) { return !value(pane, "#{pane_id}").empty(); }

  int windowCount() {
    auto out = raw({"list-windows", "-a", "-F", "#{window_id}"});
    return out ? int(std::count(out->begin(), out->end(), '\n')) : -1;
  }

  Json post(const std::string& path, const Json& body, long* status = nullptr) {
    auto r = served->call("POST", path, body.dump());
    if (status) *status = r.status;
    return Json::parse(r.body, nullptr, false);
  }
  Json get(const std::string& target, long* status = nullptr) {
    auto r = served->call("GET", target);
    if (status) *status = r.status;
    return Json::parse(r.body, nullptr, false);
  }

  std::unique_ptr<testgit::GitHome> git;
  std::string bin, oldPath, repo;
  std::shared_ptr<restore::Exec> exec;
  std::shared_ptr<chat::Service> chat;
  std::shared_ptr<Adopter> adopter;
  std::unique_ptr<testkit::Served> served;
  std::atomic<int> tmuxCalls{0};
};

// Polls pred every 50 ms until it holds or 60 s pass: agents start slowly
// on a loaded machine.
inline bool within(const std::function<bool()>& pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace kelm::orch::testtrees
