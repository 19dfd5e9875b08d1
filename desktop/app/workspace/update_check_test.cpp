// The desktop's update check against a download server on loopback TLS:
// what a check reads, how many checks run at once, and what each answer
// does to the window's update chip and the features the server turns off.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
using namespace std::chrono_literals;

// The client reads its TLS roots once per process.
const kelm::testkit::TestCA test_ca = kelm::testkit::TestCA::Make();
// Set during static initialization, after test_ca above it in the same file and before any test
// runs, so the first TLS client already finds the authority.
const int roots_named = ::setenv("SSL_CERT_FILE", test_ca.caFile.c_str(), 1);

// Flattens the chip to one string, so a test compares kind, version and reason at once; a state
// not listed here reads as "none".
std::string state_of(const AppUpdate& u) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, update::Available>) return "available " + v.version;
        else if constexpr (std::is_same_v<T, update::Required>) return "required " + v.version + " " + v.reason;
        else if constexpr (std::is_same_v<T, update::Updating>) return "installing";
        else if constexpr (std::is_same_v<T, update::UpToDate>) return "up to date";
        else if constexpr (std::is_same_v<T, update::NotConfigured>) return "not configured";
        else if constexpr (std::is_same_v<T, update::Failed>) return "failed " + v.error;
        else return "none";
      },
      u);
}

// Each test gets its own download server behind a TLS front. check() only starts a check, and
// settled() runs the window until none is under way, so the chip and the counters are read after
// it.
struct UpdateCheck : desk_test::BareWorkspace {
  kelm::testkit::FakeDownload server;
  std::optional<kelm::testkit::TlsFront> tls;

  // Names the server again for each test, which also undoes a test that unset KELM_BASE_URL. No
  // version.txt is put here: a test that adds none gets failing checks.
  void SetUp() override {
    BareWorkspace::SetUp();
    std::string base = server.base();
    // The front needs only the port, the digits after the last colon of the base address.
    tls.emplace(test_ca, std::stoi(base.substr(base.rfind(':') + 1)));
    ::setenv("KELM_BASE_URL", tls->url("").c_str(), 1);
    server.put("apps/desktop/latest/nudge.json", R"({"minVersion":"","disable":["keepAwake"],"message":""})");
  }
  // The disabled features are shared by the whole process, so they are emptied before the next
  // test.
  void TearDown() override { varlith::set_disabled_features({}); }

  std::string app_update() { return state_of(frame_of(const_cast<Workspace&>(e->read(t.app))).app_update); }
  std::uint32_t failures() { return e->read(t.app).update_check.failures(); }
  void check(bool manual) {
    with([&](Workspace& ws, Cx& cx) { start_update_check(ws, manual, cx); });
  }
  bool settled() {
    return desk_test::eventually(t, [&] { return !e->read(t.app).update_check.under_way(); });
  }
};

// The three checks start before the first can settle, so the later two join it instead of fetching
// again.
TEST_F(UpdateCheck, QuickChecksJoinOneAndItsAnswerIsAManualOne) {
  server.put("apps/desktop/latest/version.txt", "0.2.0\n");
  check(false);
  check(true);
  check(true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(server.hits, 2) << "one version.txt and one nudge.json";
  EXPECT_EQ(app_update(), "up to date") << "an automatic check joined by a manual one answers as manual";
  EXPECT_EQ(varlith::disabled_features(), std::vector<std::string>{"keepAwake"});

  // Alone, an automatic check that finds nothing newer clears the chip.
  check(false);
  ASSERT_TRUE(settled());
  // Two more requests, version.txt and nudge.json once each, on top of the first two.
  EXPECT_EQ(server.hits, 4);
  EXPECT_EQ(app_update(), "none");
}

// The cases run in order on one window, so chip, features and failure count carry over from one to
// the next. The two files count separately: with version.txt at 404 the nudge still disables
// keepAwake, and the next case's missing nudge clears it again. The last case is automatic, so its
// failure shows "none" where a manual one shows the error.
TEST_F(UpdateCheck, WhatTheServerHoldsDecidesTheChip) {
  struct Case {
    std::string version;
    int status;
    std::string nudge;
    int nudge_status;
    bool manual;
    std::string state;
    std::vector<std::string> disabled;
  } cases[] = {
      {"v0.3.0\n", 200, R"({"disable":["claimSize"]})", 200, false, "available v0.3.0", {"claimSize"}},
      {"0.2.1", 200, R"({"minVersion":"0.2.1","message":"Please update"})", 200, false,
       "required 0.2.1 Please update", {}},
      {"0.2.1", 200, "", 404, false, "available 0.2.1", {}},
      {"0.2.0-rc.9", 200, "not json", 200, true, "up to date", {}},
      {"soon", 200, "", 404, true, "failed Could not check: not a version: \"soon\"", {}},
      {"", 404, R"({"disable":["keepAwake"]})", 200, true, "failed Could not check: HTTP 404", {"keepAwake"}},
      {"0.2.1", 302, "", 404, true, "failed Could not check: HTTP 302", {}},
      {std::string(80, '1'), 200, "", 404, false, "none", {}},
  };
  for (auto& c : cases) {
    server.put("apps/desktop/latest/version.txt", c.version, c.status);
    server.put("apps/desktop/latest/nudge.json", c.nudge, c.nudge_status);
    check(c.manual);
    ASSERT_TRUE(settled());
    EXPECT_EQ(app_update(), c.state) << c.version;
    EXPECT_EQ(varlith::disabled_features(), c.disabled) << c.version;
  }
  // The four cases before them read a version and left the count at 0, so 4 is those last failures
  // alone.
  EXPECT_EQ(failures(), 4u) << "the last four failed, the text over 64 bytes among them";
}

// With no download server named there is nothing to check: the user who
// asks is told so in the words the machine menu uses, not shown a failure.
TEST_F(UpdateCheck, WithNoServerNamedAManualCheckSaysUpdatesAreNotConfigured) {
  ::unsetenv("KELM_BASE_URL");
  // Manual goes first, so the automatic pass also shows that it clears the "not configured" left
  // on the chip.
  for (bool manual : {true, false}) {
    check(manual);
    ASSERT_TRUE(settled());
    EXPECT_EQ(app_update(), manual ? "not configured" : "none") << manual;
  }
  EXPECT_EQ(server.hits, 0);
  // The automatic pass left the chip empty; a manual check fills it again so the click has an
  // answer to put away.
  check(true);
  ASSERT_TRUE(settled());
  with([](Workspace& ws, Cx& cx) {
    Hosted<varlith::app_update::UpdateCheckHost> h{ws, cx};
    ws.update_check.chip_clicked(h);
  });
  EXPECT_EQ(app_update(), "none") << "a click puts the answer away";
}

TEST_F(UpdateCheck, FailuresLengthenTheLoopsWaitAndAnInstallIsNeverInterrupted) {
  std::vector<long> hours;
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 4000000000u})
    hours.push_back(std::chrono::duration_cast<std::chrono::hours>(update_check_wait(n)).count());
  // The wait doubles from the second failure on and stops at six hours: 1, 2, 4, then 6 where
  // doubling would give 8. The count of 4000000000 shows that a huge value stays at the cap and
  // does not overflow.
  EXPECT_EQ(hours, (std::vector<long>{1, 1, 2, 4, 6, 6, 6}));
  for (int i = 0; i < 2; i++) {
    check(false);
    // Each check has to end before the next starts, or the two would join and count as one
    // failure.
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(failures(), 2u) << "no version.txt at all";
  server.put("apps/desktop/latest/version.txt", "0.2.0");
  check(false);
  ASSERT_TRUE(settled());
  // One check that reads a version resets the count, even though 0.2.0 is nothing newer.
  EXPECT_EQ(failures(), 0u);

  // The install state is set by hand; no real install runs.
  with([](Workspace& ws, Cx&) { frame_of(ws).app_update = update::Updating{"downloading"}; });
  int before = server.hits;
  check(true);
  // Read without settling: start returned with no check under way, so the unchanged hits are not
  // just a request still to come.
  EXPECT_FALSE(e->read(t.app).update_check.under_way());
  EXPECT_EQ(server.hits, before);
  EXPECT_EQ(app_update(), "installing");
}

}  // namespace
