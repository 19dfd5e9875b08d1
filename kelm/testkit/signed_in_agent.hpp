#pragma once
// A background agent signed in to our own control plane, serving a
// taken-over tunnel's address: with a route it reports the machine, learns
// its slug ("this-box") and reaches the account's other machines. Link
// kelm_testkit_tls.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <utility>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/fake_account.hpp"

namespace kelm::testkit {

struct SignedInAgent {
  std::string token;
  FakeAccount fake;
  AgentProcess agent;
  Process tunnel;  // stands in for the cloudflared a predecessor left

  explicit SignedInAgent(std::string kelmBin, std::string agentToken = "0123456789abcdef0123456789abcdef")
      : token(std::move(agentToken)), agent(std::move(kelmBin)) {
    agent.extraEnv = {{"VARLITH_CONTROL", fake.control()}, {"VARLITH_ISSUER", fake.issuer()},
                      {"SSL_CERT_FILE", fake.ca().caFile}, {"VARLITH_MACHINE", "agent-box"},
                      {"VARLITH_TOKEN", token},           {"INVOCATION_ID", std::nullopt}};
    ::setenv("VARLITH_HOME", agent.home.c_str(), 1);
    fake.signIn();
    ::unsetenv("VARLITH_HOME");
    RunOptions o;
    o.argv = {"sleep", "300"};
    auto p = kelm::start(o);
    EXPECT_TRUE(p);
    if (p) tunnel = std::move(*p);
  }
  void start() {
    agent.start({"--adopt-tunnel", std::to_string(tunnel.pid()), "--tunnel-url", "https://quiet-fox.trycloudflare.com"});
  }
  std::size_t beats() {
    std::lock_guard lk(fake.mu);
    return fake.heartbeats.size();
  }
  std::pair<std::string, std::string> auth() const { return {"x-varlith-token", token}; }
};

}  // namespace kelm::testkit
