// Rebinding after a restore: the agents come back in new panes that carry
// only their keys, on the same tmux server or on a new one.

#include <gtest/gtest.h>

#include "kelm/orch/archive.hpp"
#include "kelm/orch/keeper.hpp"
#include "kelm/testkit/agent_panes.hpp"
#include "kelm/orch/runs.hpp"

using namespace kelm;
using namespace kelm::orch;
using kelm::testkit::AgentPanes;
namespace fs = std::filesystem;

namespace {

class Rebinding : public AgentPanes {
 protected:
  // A coordinator with one adopted worker; the run's id.
  std::string team() {
    coord = agentWindow("work", "coord");
    worker = agentWindow("work", "fixer");
    auto [st, res] = post("/api/orch/adopt", {{"parent", coord}, {"child", worker}, {"tell", false}});
    EXPECT_EQ(st, 200) << res.dump();
    return res["run"];
  }
  // A new pane with the key of an old one, as a restore leaves it; the old one killed.
  std::string comeBack(const std::string& old, const std::string& window) {
    std::string key = opt(old, "@kelm-key");
    EXPECT_FALSE(key.empty());
    std::string pane = agentWindow("work", window);
    raw({"set-option", "-p", "-t", pane, "@kelm-key", key});
    raw({"kill-pane", "-t", old});
    return pane;
  }
  std::shared_ptr<RebindKeeper> keeper(Clock now = {}) {
    return std::make_shared<RebindKeeper>(
        adopter, [] { return std::map<std::string, std::string>{}; },
        [this](const std::string& l) {
          std::lock_guard lk(mu);
          logged.push_back(l);
        },
        now);
  }
  std::string coord, worker;
  std::vector<std::string> logged;
};

}  // namespace

TEST_F(Rebinding, NewPanesWithTheOldKeys) {
  std::string run = team();
  auto k = keeper();
  auto first = k->Pass(mux::Ctx());
  EXPECT_TRUE(first.Moved.empty());
  EXPECT_FALSE(Load(run)->server.empty()) << "the first pass notes the server";

  std::string coord2 = comeBack(coord, "coord"), worker2 = comeBack(worker, "fixer");
  auto res = k->Pass(mux::Ctx());
  ASSERT_EQ(res.Moved.size(), 2u);
  auto rec = Load(run);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->coordinator, coord2);
  EXPECT_EQ(rec->Workers().at(0).id, worker2);
  EXPECT_TRUE(rec->Workers().at(0).live);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "orchestration: " + run + ": " + coord + " -> " + coord2 + " (the agent is in another pane now)"),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "orchestration: " + run + ": " + worker + " -> " + worker2 + " (the agent is in another pane now)"),
            logged.end());
  EXPECT_EQ(opt(coord2, "@kelm-run"), run);
  EXPECT_EQ(opt(coord2, "@kelm-role"), "coordinator");
  EXPECT_EQ(opt(worker2, "@kelm-run"), run);
  EXPECT_EQ(opt(worker2, "@kelm-role"), "worker");
  EXPECT_EQ(opt(worker2, "@kelm-parent"), coord2);
  EXPECT_EQ(opt(worker2, "@kelm-name"), "fixer");
  EXPECT_EQ(opt(worker2, "@kelm-adopted"), "1");
  EXPECT_EQ(opt(worker2, "@kelm-brief-state"), "asked");

  auto [st, parent] = served->answer("GET", "/api/orch/parents/" + worker2 + "?run=" + run);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(Json::parse(parent), (Json{{"pane", worker2}, {"alive", true}, {"run", run}, {"coordinator", coord2}}));
  EXPECT_EQ(served->answer("GET", "/api/orch/parents/" + worker + "?run=" + run).second,
            Json({{"pane", worker}, {"alive", false}, {"coordinator", coord2}}).dump());
  EXPECT_EQ(served->answer("GET", "/api/orch/parents/x1").first, 400);
  EXPECT_TRUE(k->Pass(mux::Ctx()).Moved.empty()) << "a second pass finds nothing to move";

  auto [byKey, runsOf] = Keyed();
  EXPECT_EQ(runsOf[opt(coord2, "@kelm-key")], std::vector<std::string>{run});
}

TEST_F(Rebinding, ReleasedWorkerStaysReleased) {
  std::string run = team();
  auto k = keeper();
  k->Pass(mux::Ctx());
  // Its options taken off by hand, the way a release leaves them.
  raw({"set-option", "-pu", "-t", worker, "@kelm-run"});
  k->Pass(mux::Ctx());
  EXPECT_EQ(opt(worker, "@kelm-run"), "") << "not stamped again";
  EXPECT_FALSE(Load(run)->Workers().at(0).live);
}

TEST_F(Rebinding, NewServer) {
  std::string run = team();
  std::string ckey = opt(coord, "@kelm-key"), wkey = opt(worker, "@kelm-key");
  auto k = keeper();
  k->Pass(mux::Ctx());
  std::string server = Load(run)->server;
  killServer();
  std::string coord2 = agentWindow("work", "coord"), worker2 = agentWindow("work", "fixer");
  raw({"set-option", "-p", "-t", coord2, "@kelm-key", ckey});
  raw({"set-option", "-p", "-t", worker2, "@kelm-key", wkey});
  auto res = k->Pass(mux::Ctx());
  auto rec = Load(run);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->coordinator, coord2);
  EXPECT_EQ(rec->Workers().at(0).id, worker2);
  EXPECT_NE(rec->server, server);
  EXPECT_EQ(rec->Workers().at(0).seen, rec->server);
  EXPECT_EQ(opt(worker2, "@kelm-parent"), coord2);
}

TEST_F(Rebinding, RetiresAGoneCoordinatorLate) {
  std::string other = agentWindow("work", "shell");
  auto mkRun = [&](const std::string& id, int64_t ageMs) {
    orch::Run r;
    r.id = id;
    r.coordinator = "%999";
    r.coordinatorKey = "k-00000000dead";
    r.coordinatorLive = true;
    r.created = unix_millis() - ageMs;
    ASSERT_TRUE(r.Save());
  };
  mkRun("r-000000a1", 3600 * 1000);
  // Five minutes old by the time of the last pass below.
  mkRun("r-000000a2", 5 * 60 * 1000 - 900 * 1000);
  auto t = std::chrono::system_clock::now();
  auto clock = [&] { return t; };
  auto k = keeper(clock);
  auto noSnapshot = [](const std::string&) { return false; };
  EXPECT_TRUE(k->Pass(mux::Ctx(), noSnapshot).Retired.empty());
  t += std::chrono::seconds(299);
  EXPECT_TRUE(k->Pass(mux::Ctx(), noSnapshot).Retired.empty());
  // A snapshot that still holds the key keeps it.
  EXPECT_TRUE(k->Pass(mux::Ctx(), [](const std::string&) { return true; }).Retired.empty());
  t += std::chrono::seconds(1);
  EXPECT_TRUE(k->Pass(mux::Ctx(), noSnapshot).Retired.empty()) << "the snapshot's pass started the wait again";
  t += std::chrono::seconds(300);
  auto res = k->Pass(mux::Ctx(), noSnapshot);
  EXPECT_EQ(res.Retired, std::vector<std::string>{"r-000000a1"}) << "a run only minutes old stays";
  EXPECT_TRUE(fs::exists(ArchiveDir() + "/r-000000a1/run.json"));
  EXPECT_FALSE(fs::exists(RunDir("r-000000a1")));
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "orchestration: run r-000000a1 retired: its coordinator is in no tmux server and no snapshot "
                      "(kept in " +
                          ArchiveDir() + ")"),
            logged.end());
  auto archived = read_json(ArchiveDir() + "/r-000000a1/run.json");
  EXPECT_EQ((*archived)["retiredWhy"], "its coordinator (%999) is in no tmux server and no snapshot");
  (void)other;
}
