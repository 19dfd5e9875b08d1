#pragma once
// Agent panes for the membership tests: kelm-fakeagent under the name claude
// in real panes of a private tmux server, an Adopter wired to that server, a
// Deliver that types through tmux the way the chat service does, and agent
// states the test sets.

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "kelm/orch/membership.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::testkit {

using orch::AdoptOptions;
using orch::Adopter;

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AgentPanes : public TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    home = std::make_unique<TempHome>("kelm-member");
    fs::create_directories(dir + "/bin");
    claude = dir + "/bin/claude";
    fs::create_symlink(KELM_FAKEAGENT_BIN, claude);
    exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
    AdoptOptions o;
    o.Tmux = exec;
    o.Agents = [this] {
      std::lock_guard lk(mu);
      return agents;
    };
    o.State = [this](const std::string& pane) -> std::pair<std::string, int64_t> {
      std::lock_guard lk(mu);
      auto it = states.find(pane);
      return {it == states.end() ? "" : it->second, 0};
    };
    o.Deliver = [this](const mux::Ctx& c, const std::string& pane, const std::string& text) -> Result<Json> {
      {
        std::lock_guard lk(mu);
        typed.push_back({pane, text});
      }
      if (!exec->Run(c, {"send-keys", "-t", pane, "-l", text}) || !exec->Run(c, {"send-keys", "-t", pane, "Enter"}))
        return fail(Error(ErrorKind::Conflict, "refused", "gone"));
      if (typing) typing(pane, text);
      return Json{{"ok", true}};
    };
    adopter = std::make_shared<Adopter>(std::move(o));
    served = std::make_unique<Served>(std::static_pointer_cast<httpd::Routes>(adopter));
  }
  void TearDown() override {
    served.reset();
    TmuxServer::TearDown();
    home.reset();
  }

  // A new window running the fake claude, known as an idle agent; its pane id.
  // With a folder the window starts there.
  std::string agentWindow(const std::string& session, const std::string& window, const std::string& folder = "") {
    std::string log = dir + "/log-" + std::to_string(++count);
    std::vector<std::string> args;
    auto names = sessionNames();
    if (std::find(names.begin(), names.end(), session) == names.end())
      args = {"new-session", "-d", "-x", "120", "-y", "30", "-s", session, "-n", window, "-P", "-F", "#{pane_id}"};
    else args = {"new-window", "-d", "-t", session + ":", "-n", window, "-P", "-F", "#{pane_id}"};
    if (!folder.empty()) args.insert(args.end(), {"-c", folder});
    args.insert(args.end(), {claude, "--log", log});
    auto out = raw(args);
    EXPECT_TRUE(out) << failure;
    std::string pane(trim(out ? *out : ""));
    std::lock_guard lk(mu);
    agents[pane] = "claude";
    states[pane] = "idle";
    logs[pane] = log;
    return pane;
  }
  void setState(const std::string& pane, const std::string& s) {
    std::lock_guard lk(mu);
    states[pane] = s;
  }
  std::string opt(const std::string& pane, const std::string& option) {
    auto v = raw({"show-options", "-pqv", "-t", pane, option});
    return v ? std::string(trim(*v)) : "";
  }
  // What the pane's agent has received so far.
  std::string received(const std::string& pane) { return slurp(logs[pane]); }
  std::vector<std::pair<std::string, std::string>> typedInto(const std::string& pane) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& t : typed)
      if (t.first == pane) out.push_back(t);
    return out;
  }
  std::pair<long, Json> post(const std::string& path, const Json& body) {
    auto [status, text] = served->answer("POST", path, body.dump());
    auto j = Json::parse(text, nullptr, false);
    return {status, j};
  }

  std::unique_ptr<TempHome> home;
  std::string claude;
  std::shared_ptr<restore::Exec> exec;
  std::shared_ptr<Adopter> adopter;
  std::unique_ptr<Served> served;
  std::mutex mu;
  std::map<std::string, std::string> agents, states, logs;
  std::vector<std::pair<std::string, std::string>> typed;
  // Called once a line is typed, before its delivery is answered: what
  // happens while a delivery is still being confirmed.
  std::function<void(const std::string& pane, const std::string& text)> typing;
  int count = 0;
};

}  // namespace kelm::testkit
