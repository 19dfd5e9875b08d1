#pragma once
// A run with workers in real tmux panes, each in a real worktree, and the
// orchestration engine serving it on loopback: the fixture of the tree,
// reader and pick tests. Reader agents are kelm-fakeagent under the agents'
// names, found first on the tmux server's search path.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/testgit.hpp"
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
    // Each agent name runs the fake agent, logging what is typed into it and
    // the arguments it was started with; "quitter" leaves at once.
    for (std::string name : {"claude", "codex", "pi", "gemini"}) {
      fs::create_symlink(KELM_FAKEAGENT_BIN, bin + "/as/" + name);
      std::ofstream(bin + "/" + name) << "#!/bin/sh\necho \"$*\" > " << git->dir << "/args-" << name << "\nexec "
                                      << bin << "/as/" << name << " --log " << git->dir << "/typed-" << name
                                      << " \"$@\"\n";
      fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    TmuxServer::SetUp();
    newSession("s1");
    exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
    AdoptOptions o;
    o.Tmux = [this](const mux::Ctx& c, const std::vector<std::string>& args) {
      ++tmuxCalls;
      return exec->Run(c, args);
    };
    o.Deliver = [this](const mux::Ctx& c, const std::string& pane, const std::string& text) {
      return deliver(c, pane, text);
    };
    adopter = std::make_shared<Adopter>(std::move(o));
    served = std::make_unique<testkit::Served>(std::static_pointer_cast<httpd::Routes>(adopter));
    repo = testgit::repoWithCommit(git->dir);
  }
  void TearDown() override {
    served.reset();
    adopter.reset();
    TmuxServer::TearDown();
    ::setenv("PATH", oldPath.c_str(), 1);
    git.reset();
  }

  // Types the line and Enter into the pane, the way an agent's input takes it.
  std::pair<int, Json> deliver(const mux::Ctx& c, const std::string& pane, const std::string& text) {
    if (!exec->Run(c, {"send-keys", "-t", pane, "-l", text}) || !exec->Run(c, {"send-keys", "-t", pane, "Enter"}))
      return {409, Json{{"error", "refused"}, {"reason", "gone"}}};
    return {200, Json{{"ok", true}, {"delivered", true}}};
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
