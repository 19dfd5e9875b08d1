// Updating kelm on a machine, what needs no window: the texts of every
// outcome, what the answer to the request leads to, the releases the card
// lists and the watch's pace.
#include "desktop/app/features/upgrade/upgrade.hpp"

#include <gtest/gtest.h>

namespace {

using namespace varlith::upgrades;
namespace kc = varlith::core;
namespace us = model::upgrade_state;
using kc::answers::UpgradeStatus;
using kc::state::LocalTarget;
using kc::state::RemoteTarget;
using kc::state::SavedTarget;

// A reason word that is known wins over the detail, as "dev" with "ignored" shows. An unknown word
// gives way to the detail, and without a detail to the general advice; an empty word counts as
// unknown.
TEST(UpgradeTexts, CannotUpdateByReasonWord) {
  struct Case {
    const char *why, *detail, *want;
  } cases[] = {
      {"dev", "ignored", "A development build — update it on the machine"},
      {"pinned", "", "Pinned to this version on the machine (KELM_VERSION)"},
      {"homebrew", "", "Installed with Homebrew — on the machine: brew upgrade kelm, then kelm restart"},
      {"fallback", "", "Running an earlier version after a failed start — on the machine: kelm rollback or kelm upgrade"},
      {"signed-out", "", "Not signed in, so its address is the only way in — update it on the machine: kelm upgrade"},
      {"app-bundle", "", "The kelm inside the Varlith app, which updates it — on that machine: Varlith → Check for Updates…"},
      {"other", "Ask the admin", "Ask the admin"},
      {"other", "", "Update kelm on the machine: kelm upgrade"},
      {"", "", "Update kelm on the machine: kelm upgrade"},
  };
  // Only the reason word is printed on a failure, so the two "other" rows can be told apart only
  // by the texts compared.
  for (auto& c : cases) EXPECT_EQ(cannot_update_text(c.why, c.detail), c.want) << c.why;
}

// A `why` turns the failed answer into Cannot, whose text names no running version. Without one it
// is Failed, with the reason first, then the error, then a default, and the version added with a
// single "v": both "0.4.9" and "v0.4.9" end as "v0.4.9".
TEST(UpgradeTexts, AStoppedUpdateSaysWhyAndWhatStillRuns) {
  const UpgradeTime now{};
  struct Case {
    const char* name;
    UpgradeStatus answer;
    bool cannot;
    std::string message;
  };
  // Four strings in a row, in the order reason, error, why, version: a swapped pair would still
  // compile.
  auto status = [](std::string reason, std::string error, std::string why, std::string version) {
    UpgradeStatus s;
    s.state = "failed";
    s.reason = std::move(reason);
    s.error = std::move(error);
    s.why = std::move(why);
    s.version = std::move(version);
    return s;
  };
  const Case cases[] = {
      {"kelm's own reason", status("The download did not finish.", "", "", "0.4.9"), false,
       "The download did not finish. · still running v0.4.9"},
      {"nothing said, a bare version", status("", "", "", "0.4.9"), false, "the update stopped · still running v0.4.9"},
      {"a version with its v", status("", "", "", "v0.4.9"), false, "the update stopped · still running v0.4.9"},
      {"no version named", status("", "", "", ""), false, "the update stopped"},
      {"the reason before the error", status("reason", "error", "", ""), false, "reason"},
      {"an older agent's error", status("", "no disk", "", ""), false, "no disk"},
      {"a why with a reason", status("Pinned here", "", "pinned", "0.4.9"), true, "Pinned here"},
      {"a why alone", status("", "", "pinned", "0.4.9"), true, "Pinned to this version on the machine (KELM_VERSION)"},
  };
  for (const auto& c : cases) {
    // The kind is asserted before `std::get`, which throws on the wrong alternative. A wrong kind
    // therefore ends the whole test, while a wrong text lets the other rows run.
    auto s = failed_upgrade_state(c.answer, now);
    if (c.cannot) {
      ASSERT_TRUE(std::holds_alternative<us::Cannot>(s)) << c.name;
      EXPECT_EQ(std::get<us::Cannot>(s).message, c.message) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<us::Failed>(s)) << c.name;
      EXPECT_EQ(std::get<us::Failed>(s).message, c.message) << c.name;
    }
  }
}

// Each row goes through the real parser of status and body first, so the parsing and the choice of
// outcome are tested together. 202 is the one status here that leads to a watch.
TEST(UpgradeRequest, OnlyAnAcceptedRequestIsFollowed) {
  const UpgradeTime now{};
  auto answer = [](long status, std::string body) -> kc::Result<kc::answers::UpgradeStarted> {
    return kc::answers::upgrade_post_answer(status, body);
  };
  struct Case {
    const char* name;
    // Built while the table is set up, so a row holds the parsed answer and not the raw body.
    kc::Result<kc::answers::UpgradeStarted> answer;
    // A watch of this target, else the state's kind and text.
    std::optional<std::string> watch;
    // "failed" or "cannot" with its text; both stay empty in the rows that expect a watch.
    std::string kind, text;
  };
  // The waiting time has a floor of 30 s: 0, 10 and no time at all give 30, while 120 stays 120.
  // In the 409 row the word "dev" chooses the text, and the detail "a build" isn't shown.
  const Case cases[] = {
      {"accepted, its own target", answer(202, R"({"state":"checking","to":"0.5.0"})"), "0.5.0", "", ""},
      {"accepted, no target named", answer(202, R"({"state":"checking"})"), "0.4.12", "", ""},
      {"a 200 is unexpected", answer(200, R"({"state":"checking","to":"0.5.0"})"), std::nullopt, "failed",
       "kelm answered HTTP 200"},
      {"too old: 404", answer(404, "not found"), std::nullopt, "failed",
       "This kelm is too old to update from here: run kelm upgrade on it"},
      {"too old: 405", answer(405, ""), std::nullopt, "failed",
       "This kelm is too old to update from here: run kelm upgrade on it"},
      {"refused", answer(409, R"({"error":"dev","why":"dev","detail":"a build"})"), std::nullopt, "cannot",
       "A development build — update it on the machine"},
      {"too soon, 0 s", answer(429, R"({"retryAfter":0})"), std::nullopt, "failed",
       "Updated a moment ago: try again in 30 s"},
      {"too soon, 10 s", answer(429, R"({"retryAfter":10})"), std::nullopt, "failed",
       "Updated a moment ago: try again in 30 s"},
      {"too soon, no time", answer(429, "{}"), std::nullopt, "failed", "Updated a moment ago: try again in 30 s"},
      {"too soon, 120 s", answer(429, R"({"retryAfter":120})"), std::nullopt, "failed",
       "Updated a moment ago: try again in 120 s"},
      {"the agent's error", answer(500, R"({"error":"Could not start the upgrade: no"})"), std::nullopt, "failed",
       "Could not start the upgrade: no"},
      {"no answer", kc::fail(kc::error_with_cause("error sending request", kc::Error{"refused", {}, {}})), std::nullopt,
       "failed", "Could not reach it: error sending request: refused"},
  };
  for (const auto& c : cases) {
    // "0.4.12" stands for the version asked for. It becomes the watch's target only when the
    // answer names none; the first row's own "0.5.0" wins over it.
    auto o = upgrade_request_outcome(c.answer, "0.4.12", now);
    if (c.watch) {
      ASSERT_TRUE(std::holds_alternative<WatchUpgrade>(o)) << c.name;
      EXPECT_EQ(std::get<WatchUpgrade>(o).target, *c.watch) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<UpgradeState>(o)) << c.name;
    const auto& s = std::get<UpgradeState>(o);
    if (c.kind == "cannot") {
      ASSERT_TRUE(std::holds_alternative<us::Cannot>(s)) << c.name;
      EXPECT_EQ(std::get<us::Cannot>(s).message, c.text) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<us::Failed>(s)) << c.name;
      EXPECT_EQ(std::get<us::Failed>(s).message, c.text) << c.name;
    }
  }
}

TEST(UpgradeChangelog, TheReleasesAfterTheMachinesUpToTheTargetNewestFirst) {
  // Fills in the version alone; the empty titles add nothing to the strings compared below.
  auto feed = [](std::vector<std::string> versions) {
    std::vector<kc::feeds::Release> out;
    for (auto& v : versions) out.push_back({v, "", {}, "", ""});
    return out;
  };
  // The title is joined to the version so that two equal versions can be told apart in the last
  // case.
  auto versions = [](const std::vector<kc::feeds::Release>& rs) {
    std::vector<std::string> out;
    for (auto& r : rs) out.push_back(r.version + r.title);
    return out;
  };
  using V = std::vector<std::string>;
  // The first feed is in order already and tests the two ends of the range. The second is mixed up
  // and gives the machine's version with a leading "v", which must be read like the bare number.
  EXPECT_EQ(versions(releases_for_upgrade(feed({"0.4.1", "0.4.1-rc.2", "0.4.0", "0.3.9", "0.4.2"}), "0.3.9", "0.4.1")),
            (V{"0.4.1", "0.4.1-rc.2", "0.4.0"}));
  // The feed's order is not trusted; a text that is no version is left out.
  EXPECT_EQ(versions(releases_for_upgrade(feed({"0.4.0", "soon", "0.4.1-rc.1", "0.4.1", "0.4.1-rc.10"}), "v0.3.9",
                                          "0.4.1")),
            (V{"0.4.1", "0.4.1-rc.10", "0.4.1-rc.1", "0.4.0"}));
  // From a version that does not read, only the target itself.
  EXPECT_EQ(versions(releases_for_upgrade(feed({"0.4.1", "0.4.0"}), "dev", "0.4.1")), (V{"0.4.1"}));
  // Equal versions keep the feed's order.
  auto twins = feed({"0.4.0", "v0.4.0", "0.4.1"});
  // "0.4.0" and "v0.4.0" are the same version in two spellings, so only their titles show whether
  // the sort kept "a" before "b".
  twins[0].title = "a";
  twins[1].title = "b";
  EXPECT_EQ(versions(releases_for_upgrade(twins, "0.3.0", "0.4.1")), (V{"0.4.1", "0.4.0a", "v0.4.0b"}));
}

TEST(UpgradeWatch, AnotherMachineIsOpenedAfreshAfterEachPeriodOfMisses) {
  const SavedTarget studio = RemoteTarget{"studio", "Studio"}, here = LocalTarget{};
  // Both have the same version, so a different period can come only from `vault`.
  model::MachineUpdateInfo plain{"0.4.9"}, vault{"0.4.9"};
  vault.vault = 1;
  // Nothing known about the machine gives the same pace as a machine without a vault.
  EXPECT_EQ(upgrade_watch_period(nullptr), 5u);
  EXPECT_EQ(upgrade_watch_period(&plain), 5u);
  EXPECT_EQ(upgrade_watch_period(&vault), 15u);
  // Misses in a row before the poll: fresh after the 5th and the 10th.
  std::vector<std::uint32_t> fresh;
  // Zero is a multiple of 5 as well but must not count: the first poll, with no misses yet, isn't
  // fresh. The loop runs to 15 to show that the rule repeats.
  for (std::uint32_t misses = 0; misses <= 15; misses++)
    if (upgrade_poll_fresh(studio, misses, 5)) fresh.push_back(misses);
  EXPECT_EQ(fresh, (std::vector<std::uint32_t>{5, 10, 15}));
  // With the longer period five misses aren't enough; the fifteenth is the first that counts.
  EXPECT_FALSE(upgrade_poll_fresh(studio, 5, 15));
  EXPECT_TRUE(upgrade_poll_fresh(studio, 15, 15));
  // This machine's record is read at every poll anyway.
  EXPECT_FALSE(upgrade_poll_fresh(here, 5, 5));
}

}  // namespace
