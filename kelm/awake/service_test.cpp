#include "kelm/awake/service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "kelm/testkit/agent_router.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/none.hpp"

namespace kelm::awake {
namespace {

using agent::ProxyOptions;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watch engine's change notices, as a closable queue.
struct Notices {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<int> q;
  bool closed = false;
  void push() {
    std::lock_guard lk(mu);
    q.push_back(1);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  bool next(std::stop_token stop) {
    std::unique_lock lk(mu);
    if (!cv.wait(lk, stop, [&] { return !q.empty() || closed; })) return false;
    if (q.empty()) return false;
    q.pop_front();
    return true;
  }
};

class AwakeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kelm-awakeapi-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(t.data()));
    home = t + "/home";
  }
  void TearDown() override {
    served.reset();
    control.reset();
    fs::remove_all(fs::path(home).parent_path());
  }
  void serve(bool works, bool withKeeper = true) {
    std::shared_ptr<awake::Keeper> keeper;
    if (withKeeper)
      keeper = std::make_shared<awake::Keeper>(
          [this, works]() -> Result<awake::Held> {
            ++holds;
            if (!works) return fail("no systemd-inhibit on this machine");
            return awake::Held{[this] { ++releases; }, nullptr};
          },
          [this](std::string_view l) { logged.emplace_back(l); });
    control = NewControl(
        home,
        [this] {
          std::lock_guard lk(mu);
          return states;
        },
        keeper);
    ProxyOptions po;
    po.Mux = std::make_shared<mux::None>("bash");
    po.Awake = control;
    served = std::make_unique<testkit::AgentRouter>(std::move(po));
  }
  void state(const std::string& pane, const std::string& s) {
    std::lock_guard lk(mu);
    states[pane] = {"claude", s};
  }

  std::string home;
  std::mutex mu;
  std::map<std::string, mux::AgentState> states;
  std::atomic<int> holds{0}, releases{0};
  std::vector<std::string> logged;
  std::shared_ptr<Control> control;
  std::unique_ptr<testkit::AgentRouter> served;
};

const std::string kModes = R"("modes":["off","working","agents"])";

TEST_F(AwakeAPI, ModesAndRefusals) {
  serve(true);
  auto r = served->call("GET", "/api/awake");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"can":true,"holding":false,"mode":"off",)" + kModes + "}\n");
  for (int i = 0; i < 3; ++i) served->call("GET", "/api/awake");
  EXPECT_EQ(holds.load(), 1) << "asking again starts no trial hold";

  struct Case {
    std::string method, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", R"({"mode":"always"})", 400, R"({"error":"mode must be one of off, working, agents"})"},
      {"POST", "nope", 400, R"({"error":"mode must be one of off, working, agents"})"},
      {"POST", "1e999999", 400, R"({"error":"mode must be one of off, working, agents"})"},
      {"POST", R"({"mode":-1e999999})", 400, R"({"error":"mode must be one of off, working, agents"})"},
      {"POST", R"({"mode":"working","pad":")" + std::string(1024, 'x') + "\"}", 400,
       R"({"error":"mode must be one of off, working, agents"})"},
      {"PUT", R"({"mode":"off"})", 405, R"({"error":"method not allowed"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(served->answer(c.method, "/api/awake", c.body), std::make_pair(c.status, c.answer));
  EXPECT_FALSE(fs::exists(home + "/awake.json"));

  EXPECT_EQ(served->answer("POST", "/api/awake", R"({"mode":"working"})"),
            std::make_pair(200L, R"({"can":true,"holding":false,"mode":"working",)" + kModes + "}"));
  EXPECT_EQ(awake::Load(home), "working");
  auto version = Json::parse(served->answer("GET", "/api/version").second);
  EXPECT_EQ(version["awake"]["mode"], "working");
}

TEST_F(AwakeAPI, HoldsWhileAgentsWork) {
  ASSERT_TRUE(awake::Save(home, "working"));
  state("%1", "working");
  serve(true);
  EXPECT_TRUE(control->Keeper->Holding()) << "the saved mode is applied at once";

  Notices notices;
  std::jthread watcher(
      [&](std::stop_token stop) { control->Watch(stop, [&](std::stop_token s) { return notices.next(s); }); });
  auto holdingSoon = [&](bool want) { return testkit::eventually([&] { return control->Keeper->Holding() == want; }); };
  state("%1", "waiting");
  notices.push();
  EXPECT_TRUE(holdingSoon(false)) << "working mode: a waiting agent lets the machine sleep";

  ASSERT_EQ(served->answer("POST", "/api/awake", R"({"mode":"agents"})").first, 200);
  EXPECT_TRUE(control->Keeper->Holding()) << "agents mode: a waiting agent keeps it awake";
  state("%1", "idle");
  notices.push();
  EXPECT_TRUE(holdingSoon(false));
  state("%2", "working");
  notices.push();
  EXPECT_TRUE(holdingSoon(true));

  notices.close();
  watcher.join();
  EXPECT_FALSE(control->Keeper->Holding()) << "the watch releases the hold when it ends";
  EXPECT_EQ(holds.load(), releases.load());
}

TEST_F(AwakeAPI, AMachineThatCannotStayAwake) {
  serve(false);
  EXPECT_EQ(served->answer("GET", "/api/awake").second, R"({"can":false,"holding":false,"mode":"off",)" + kModes + "}");
  EXPECT_EQ(served->answer("POST", "/api/awake", R"({"mode":"working"})"),
            std::make_pair(409L, std::string(R"({"error":"this machine has no way to stay awake"})")));
  EXPECT_FALSE(fs::exists(home + "/awake.json"));
  EXPECT_EQ(served->answer("POST", "/api/awake", R"({"mode":"off"})").first, 200);
  EXPECT_EQ(awake::Load(home), "off");
}

TEST_F(AwakeAPI, NoKeeper) {
  serve(true, false);
  EXPECT_EQ(served->answer("POST", "/api/awake", R"({"mode":"agents"})"),
            std::make_pair(200L, R"({"can":false,"holding":false,"mode":"agents",)" + kModes + "}"));
}

TEST_F(AwakeAPI, ThisMachinesOwnInhibitor) {
  auto keeper =
      std::make_shared<awake::Keeper>(awake::defaultHold, [this](std::string_view l) { logged.emplace_back(l); });
  control = NewControl(home, nullptr, keeper);
  bool can = keeper->Possible();
  if (can) {
    EXPECT_TRUE(control->SetMode("working"));
    return;
  }
  // Without a system bus (containers, CI) the agent says so instead of
  // claiming to hold the machine.
  EXPECT_FALSE(control->Info()["can"].get<bool>());
  keeper->Want(true);
  EXPECT_FALSE(keeper->Holding());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("kelm: cannot keep this machine awake: ")) << logged[0];
}

}  // namespace
}  // namespace kelm::awake
