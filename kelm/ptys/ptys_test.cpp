/*
 * Drives the pty service through an agent router against a made-up machine held in memory. Signals
 * only edit a set of live pids and a log, so the tests can compare each answer with what was
 * signalled. The service and the cache share that one machine, and flags on it and on the fixture
 * make the scan or the pty counts fail between two requests.
 */
#include "kelm/ptys/ptys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"

namespace kelm::ptys {
namespace {

using agent::ProxyOptions;

using namespace std::chrono_literals;

// A machine of records: two ghost ttys, one tty that is not a ghost, and
// shells that end at the first hang-up.
class RecordOS : public ghost::OS {
 public:
  // All three processes are idle children of pid 1 with the same user and start time. They differ
  // in pid, tty and command, and the scan reports the two shells as ghosts and skips vim.
  RecordOS() {
    auto at = ghost::Clock::time_point(std::chrono::seconds(1'700'000'000));
    auto p = [&](int pid, int ppid, int tty, std::string args) {
      ghost::Proc r;
      r.PID = pid, r.PPID = ppid, r.UID = 1000, r.TTY = tty, r.Started = at, r.Idle = true, r.Args = std::move(args);
      return r;
    };
    m.Procs = {p(10, 1, 3, "-zsh"), p(20, 1, 4, "-bash"), p(30, 1, 5, "vim")};
    m.Masters = {0};
    m.UID = 1000;
    m.Name = [](int i) { return "pts/" + std::to_string(i); };
    // The scan's time, 60 seconds after every start: hence ageSec 60 and scannedAt 1700000060000
    // in the expected answers.
    m.At = at + 60s;
    for (const auto& r : m.Procs) alive.insert(r.PID);
  }
  // Gives the asked pids that are still alive; one that has ended is simply absent from the map.
  std::map<int, ghost::Proc> Again(const std::vector<int>& pids) override {
    std::lock_guard lk(mu);
    std::map<int, ghost::Proc> out;
    for (const auto& r : m.Procs)
      if (alive.contains(r.PID) && std::find(pids.begin(), pids.end(), r.PID) != pids.end()) out[r.PID] = r;
    return out;
  }
  bool Alive(int pid) override {
    std::lock_guard lk(mu);
    return alive.contains(pid);
  }
  kelm::Result<ghost::Machine> Look() override {
    std::lock_guard lk(mu);
    if (broken) return fail("open /proc: no such file or directory");
    ghost::Machine now = m;
    // Ended processes are dropped from the copy only. The records in m stay whole, and alive alone
    // decides what a later scan sees.
    std::erase_if(now.Procs, [&](const ghost::Proc& r) { return !alive.contains(r.PID); });
    return now;
  }
  kelm::Result<> Signal(int pid, bool hangup) override {
    std::lock_guard lk(mu);
    // Every signal is logged, also one that is no hang-up and so leaves the process alive.
    signalled.push_back(pid);
    if (hangup) alive.erase(pid);
    return {};
  }
  // Returns at once, so waits during a clean cost the tests no time.
  void Sleep(std::chrono::milliseconds) override {}

  // The overrides take it; the tests read signalled and set broken directly, between requests.
  std::mutex mu;
  ghost::Machine m;
  std::set<int> alive;
  std::vector<int> signalled;
  bool broken = false;
};

class PtysAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    os = std::make_shared<RecordOS>();
    cache = ghost::Cache::New(os, std::chrono::minutes(5));
    // Reads counts at each call, so a test can make the pty counts vanish after the service is
    // built.
    ptys = std::make_shared<Service>(os, cache, [this]() -> std::optional<health::Ptys> {
      if (!counts) return std::nullopt;
      health::Ptys p;
      p.max = 4096, p.used = 12, p.level = "ok";
      return p;
    });
    ProxyOptions po;
    po.Mux = std::make_shared<mux::None>("bash");
    po.Services.push_back(ptys);
    served = std::make_unique<testkit::AgentRouter>(std::move(po));
  }
  std::shared_ptr<RecordOS> os;
  std::shared_ptr<ghost::Cache> cache;
  std::shared_ptr<Service> ptys;
  std::unique_ptr<testkit::AgentRouter> served;
  bool counts = true;
};

// What a scan of the untouched machine gives: pts/3 and pts/4 with one shell each, so two shells
// on two ptys, and vim on pts/5 as the one skipped.
const std::string kGhosts =
    R"({"scannedAt":1700000060000,"ttys":[{"tty":"pts/3","procs":1,"startedAt":1700000000000,"ageSec":60,"argv":"-zsh","pids":[10]},)"
    R"({"tty":"pts/4","procs":1,"startedAt":1700000000000,"ageSec":60,"argv":"-bash","pids":[20]}],"shells":2,"ptys":2,"skipped":1})";

TEST_F(PtysAPI, Look) {
  auto r = served->call("GET", "/api/ptys");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // call() gives the body as sent, with its closing newline; answer(), used further down, gives it
  // without.
  EXPECT_EQ(r.body, R"({"supported":true,"ptys":{"max":4096,"used":12,"level":"ok"},"ghosts":)" + kGhosts + "}\n");
  auto c = cache->Count();
  EXPECT_TRUE(c.ok) << "the scan went into the cache";
  EXPECT_EQ(c.ptys, 2);

  // With the counts and the scan both failing the status is still 200: the keys stay as null and
  // the error tells why.
  counts = false;
  os->broken = true;
  EXPECT_EQ(
      served->answer("GET", "/api/ptys"),
      std::make_pair(
          200L,
          std::string(
              R"({"supported":true,"ptys":null,"ghosts":null,"error":"open /proc: no such file or directory"})")));
  EXPECT_EQ(served->answer("GET", "/api/ptys/other").first, 404) << "not claimed";
}

TEST_F(PtysAPI, CleanRefusals) {
  // The padded case is valid JSON naming a real ghost, so only its length, 262144 bytes of padding
  // plus the JSON around it, can get it refused. The last two cases use a known path with the
  // wrong method, which must give 405.
  struct Case {
    std::string method, target, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/ptys/clean", R"({"ttys":[]})", 400, R"({"error":"name the ttys, or all"})"},
      {"POST", "/api/ptys/clean", "nope", 400, R"({"error":"name the ttys, or all"})"},
      // A number past what a double holds is bad input, not a fault of ours.
      {"POST", "/api/ptys/clean", "1e999999", 400, R"({"error":"name the ttys, or all"})"},
      {"POST", "/api/ptys/clean", R"({"all":1e999999})", 400, R"({"error":"name the ttys, or all"})"},
      {"POST", "/api/ptys/clean", R"({"ttys":[3]})", 400, R"({"error":"name the ttys, or all"})"},
      {"POST", "/api/ptys/clean", R"({"ttys":["pts/3"],"pad":")" + std::string(262144, 'x') + "\"}", 400,
       R"({"error":"name the ttys, or all"})"},
      {"PUT", "/api/ptys", "", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/ptys/clean", "", 405, R"({"error":"method not allowed"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(served->answer(c.method, c.target, c.body), std::make_pair(c.status, c.answer)) << c.body.substr(0, 40);

  // The service's own check, for a caller that reaches it without the router.
  struct Writer : ResponseWriter {
    httpd::Headers h;
    int status = 0;
    std::string body;
    httpd::Headers& header() override { return h; }
    // The first status stays, and 0 means that none was written yet, which wrote_header() relies
    // on.
    void write_header(int s) override { status = status ? status : s; }
    void write(std::string_view d) override { body += d; }
    bool take_over(httpd::UpgradeHandler) override { return false; }
    bool wrote_header() const override { return status != 0; }
  } w;
  Request r;
  r.method = "POST";
  r.path = "/api/ptys/clean";
  // This body would hang up both ghosts if it were let through, so the empty signal log at the end
  // shows that the refusal came before any work.
  r.body = R"({"all":true,"run":true})";
  r.header.set("sec-fetch-site", "cross-site");
  EXPECT_TRUE(ptys->ServeHTTP(w, r));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\":\"cross-origin request refused\"}\n");
  EXPECT_TRUE(os->signalled.empty());
}

TEST_F(PtysAPI, Clean) {
  // Without run the clean is a dry run: it names the pids it would end and counts two ptys as
  // freed, yet sends no signal.
  auto [status, body] = served->answer("POST", "/api/ptys/clean", R"({"all":true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"dryRun":true,"ttys":[{"tty":"pts/3","state":"would-clean","pids":[10]},)"
                  R"({"tty":"pts/4","state":"would-clean","pids":[20]}],"freed":2})");
  EXPECT_TRUE(os->signalled.empty());

  // The answer keeps the order of the request, not of the scan. pts/5 is reported but left alone,
  // and after pts/3 is cleaned only pts/4 remains for the count in "after".
  std::tie(status, body) = served->answer("POST", "/api/ptys/clean", R"({"ttys":["pts/5","pts/3"],"run":true})");
  EXPECT_EQ(status, 200);
  Json j = Json::parse(body);
  EXPECT_EQ(j["ttys"].dump(),
            R"([{"tty":"pts/5","state":"not-a-ghost"},{"tty":"pts/3","state":"cleaned","pids":[10]}])");
  EXPECT_EQ(j["freed"], 1);
  EXPECT_EQ(j["after"]["ghosts"]["ptys"], 1);
  // One entry only: the shell ended at the first hang-up, so no second signal followed.
  EXPECT_EQ(os->signalled, std::vector<int>{10});

  os->broken = true;
  // With all, the scan that lists the ttys fails first, so the answer is 500 and the signal log
  // does not grow.
  EXPECT_EQ(served->answer("POST", "/api/ptys/clean", R"({"all":true,"run":true})"),
            std::make_pair(500L, std::string(R"({"error":"open /proc: no such file or directory"})")));
  EXPECT_EQ(os->signalled, std::vector<int>{10});
}

TEST_F(PtysAPI, HealthShowsTheCachedCounts) {
  RegisterGhostCount(cache);
  // This request is needed for its scan, which fills the cache that the hook reads.
  ASSERT_EQ(served->call("GET", "/api/ptys").status, 200);
  auto p = health::ReadPtys();
  // Cleared before any check or skip can leave the test, since the global hook would otherwise
  // reach into later tests and keep this cache alive.
  health::GhostCount = nullptr;
  if (!p) GTEST_SKIP() << "this kernel gives no pty counts";
  EXPECT_EQ(p->ghosts, 2);
  EXPECT_EQ(p->ghostShells, 2);
  EXPECT_EQ(p->ghostsAt, 1'700'000'060'000);
}

}  // namespace
}  // namespace kelm::ptys
