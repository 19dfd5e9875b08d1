#pragma once
// A share of this machine for tests of the command line: a real agent whose
// record is in agent.json, as the starting command leaves it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace kelm::testkit {

struct Share {
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  AgentProcess agent;
  // before runs ahead of the agent's start (stand-ins on its path go in then).
  explicit Share(std::string bin, const std::function<void(AgentProcess&)>& before = {}) : agent(std::move(bin)) {
    agent.extraEnv = {{"VARLITH_TOKEN", kToken}};
    if (before) before(agent);
    agent.start({}, "work");
    Json j{{"pid", agent.proc.pid()}, {"port", agent.port}, {"token", kToken}, {"session", "work"}, {"startedAt", 1}};
    EXPECT_TRUE(write_json(agent.home + "/agent.json", j, 0600));
    // A command counts the share as running only when its version answers
    // within 3 s, and an agent's first version answer gathers what it is
    // made of; on a loaded machine that alone can pass 3 s. The share is
    // handed over once it answered, so no command meets it cold.
    EXPECT_TRUE(within(
        [&] {
          return call("GET", agent.url("/api/version"), "", {{"x-varlith-token", kToken}}).status == 200;
        },
        std::chrono::seconds(60)))
        << agent.out;
  }
  std::map<std::string, std::optional<std::string>> env() const { return agent.env(); }
  RunResult tmux(std::vector<std::string> args) const {
    RunOptions o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    auto r = run(o);
    return r ? *r : RunResult{};
  }
};

}  // namespace kelm::testkit
