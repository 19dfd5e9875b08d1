// Updating kelm on a machine: the card's texts and the watch's rules over a
// bare workspace.
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/upgrade.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
namespace us = model::upgrade_state;
using kc::answers::UpgradeStatus;
using namespace std::chrono_literals;

// The title carries exactly one v before the version, whether or not the caller's string already
// has it.
TEST(UpgradeCardTexts, TitleOlderReleasesAndToggles) {
  namespace cards = varlith::cards;
  EXPECT_EQ(cards::upgrade_card_title("box", "0.4.1"), "Update kelm on box to v0.4.1?");
  EXPECT_EQ(cards::upgrade_card_title("box", "v0.4.1"), "Update kelm on box to v0.4.1?");
  // The line counts only the releases beyond 20: a total of 20 gives no line at all, 21 gives 1
  // and 23 gives 3, with the singular kept for 1.
  EXPECT_EQ(cards::older_releases_line(20), std::nullopt);
  EXPECT_EQ(cards::older_releases_line(21), "… and 1 older release");
  EXPECT_EQ(cards::older_releases_line(23), "… and 3 older releases");
  // The flag is whether the list is open: it picks the triangle, while the number alone picks
  // singular or plural.
  EXPECT_EQ(cards::changes_toggle_text(2, false), "▸ 2 changes");
  EXPECT_EQ(cards::changes_toggle_text(1, true), "▾ 1 change");
}

// A bare workspace whose model records change as the jobs' answers would
// change them, with a count of the update records' notifications.
struct UpgradeOnWindow : desk_test::BareWorkspace {
  const SavedTarget studio = RemoteTarget{"studio", "Studio"};
  int notes = 0;
  ui::Subscription counting;
  // No job reaches a machine: the watch's own polls end without an answer.
  void prepare(Workspace& ws) override { ws.run_offline = true; }
  // The base SetUp has to run first, because the subscription finds the upgrade records through e.
  void SetUp() override {
    desk_test::BareWorkspace::SetUp();
    counting = t.app.observe_raw(e->read(t.app).model.upgrades.id(), [this](ui::App&) { notes++; });
  }
  const model::Upgrades& upgrades() { return e->read(t.app).model.upgrades.read(t.app); }
  // Null when the machine has no state. The pointer leads into the model's own map, so the tests
  // ask again after each update instead of keeping it.
  const UpgradeState* state() {
    auto it = upgrades().states.find(studio);
    return it == upgrades().states.end() ? nullptr : &it->second;
  }
  UpgradeTime now() { return t.clock.now(); }
  // An answer that can be upgraded and has every other field at its default, so that a case
  // changes just what it is about.
  kc::version::Version version(std::string v) {
    kc::version::Version out;
    out.version = std::move(v);
    out.upgrade = kc::version::UpgradeInfo{};
    out.upgrade->can = true;
    return out;
  }
};

TEST_F(UpgradeOnWindow, AVersionAnswerRedrawsOnlyWhatTheRowCouldShowDifferently) {
  struct Case {
    const char* name;
    std::function<void(kc::version::Version&)> change;
    bool redrawn;
  };
  // The cases depend on their order: each answer is compared with the one the case before it
  // stored. "adoptBrief" also drops the upgrade record, as the case before it did, so only the
  // brief differs; "worktree" repeats both and adds a worktree.
  const Case cases[] = {
      {"the first answer", [](auto&) {}, true},
      {"the same again", [](auto&) {}, false},
      {"only running", [](auto& v) { v.upgrade->running = true; }, false},
      {"only why and detail", [](auto& v) { v.upgrade->why = "dev", v.upgrade->detail = "x"; }, false},
      {"only handover", [](auto& v) { v.handover = 2; }, false},
      {"a newest release", [](auto& v) { v.upgrade->latest = "0.5.0"; }, true},
      {"can", [](auto& v) { v.upgrade->can = false; }, true},
      {"available", [](auto& v) { v.upgrade->available = true; }, true},
      {"another version", [](auto& v) { v.version = "0.4.10"; }, true},
      {"no upgrade record", [](auto& v) { v.upgrade.reset(); }, true},
      {"adoptBrief", [](auto& v) { v.upgrade.reset(), v.adoptBrief = 1; }, true},
      {"worktree", [](auto& v) { v.upgrade.reset(), v.adoptBrief = 1, v.worktrees = 1; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh 0.4.9, so a change made by one case is undone in the next.
    // "can" therefore also loses the 0.5.0 that "a newest release" had set.
    auto v = version("0.4.9");
    c.change(v);
    int before = notes;
    with([&](Workspace& ws, Cx& cx) {
      Hosted<upgrades::UpgradeHost> h{ws, cx};
      ws.upgrade.store_machine_update_info(h, studio, v);
    });
    EXPECT_EQ(notes > before, c.redrawn) << c.name;
    // The answer is stored even when nothing is notified; saving the redraw must not lose the
    // data.
    EXPECT_EQ(upgrades().info.at(studio).version, v.version) << c.name;
  }
  // A failed read keeps what was known.
  int before = notes;
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.store_machine_update_info(h, studio, kc::fail("HTTP 502"));
  });
  EXPECT_EQ(notes, before);
  // The last case had worktrees = 1, which the stored record keeps as a flag. It would be gone if
  // the failed read had overwritten the record.
  EXPECT_TRUE(upgrades().info.at(studio).worktree);
}

TEST_F(UpgradeOnWindow, StartingWithoutAnythingToAskGivesAStateAtOnce) {
  // Runs one start from a clean slate: old states and answers are cleared, so no case sees the
  // state left by the one before, and 0.4.12 is the newest known release each time.
  auto start_with = [&](std::optional<kc::version::Version> v) {
    with([&](Workspace& ws, Cx& cx) {
      Hosted<upgrades::UpgradeHost> h{ws, cx};
      write_model(t.app, ws.model.upgrades, [&](model::Upgrades& u) {
        u.states.clear();
        u.info.clear();
        u.latest = "0.4.12";
        return true;
      });
      // The answer must be stored before start, which decides from the stored record and takes no
      // version itself.
      if (v) ws.upgrade.store_machine_update_info(h, studio, *v);
      ws.upgrade.start(h, studio);
    });
  };
  start_with(std::nullopt);
  EXPECT_FALSE(state());  // nothing known: nothing done

  auto old = version("0.4.9");
  // Without an upgrade record the machine cannot be asked to update, which ends as Failed and not
  // as Cannot.
  old.upgrade.reset();
  start_with(old);
  ASSERT_TRUE(state() && std::holds_alternative<us::Failed>(*state()));
  EXPECT_EQ(std::get<us::Failed>(*state()).message, "This kelm is too old to update from here: run kelm upgrade on it");

  auto pinned = version("0.4.9");
  pinned.upgrade->can = false;
  // The machine sends a short reason word; the state holds the sentence made from it.
  pinned.upgrade->why = "pinned";
  start_with(pinned);
  ASSERT_TRUE(state() && std::holds_alternative<us::Cannot>(*state()));
  EXPECT_EQ(std::get<us::Cannot>(*state()).message, "Pinned to this version on the machine (KELM_VERSION)");

  auto newest = version("0.4.12");
  // The machine refuses here too, but it already runs 0.4.12, the newest release, so no refusal is
  // shown. The pinned case ran the older 0.4.9.
  newest.upgrade->can = false;
  start_with(newest);
  EXPECT_FALSE(state());  // nothing newer to offer

  auto running = version("0.4.9");
  // An update already under way is followed even though can is still true. Its target is not known
  // yet, so the state starts as "checking" with an empty version.
  running.upgrade->running = true;
  start_with(running);
  ASSERT_TRUE(state() && std::holds_alternative<us::Running>(*state()));
  EXPECT_EQ(std::get<us::Running>(*state()), (us::Running{"checking", "", now()}));
}

TEST_F(UpgradeOnWindow, TheWatchFollowsOnlyItsOwnStartAndGivesUpAfter180Seconds) {
  UpgradeTime since;
  // Hands one answer to the watch's rule and returns whether the watch should go on. The count of
  // misses belongs to the caller and is passed by reference, so it carries over from one poll to
  // the next.
  auto poll = [&](kc::Result<UpgradeStatus> r, std::uint32_t& misses, UpgradeTime at) {
    bool on = false;
    with([&](Workspace& ws, Cx& cx) {
      Hosted<upgrades::UpgradeHost> h{ws, cx};
      on = ws.upgrade.apply_poll(h, std::move(r), studio, at, misses, "0.4.12");
    });
    return on;
  };
  auto answer = [](std::string state, std::string to = "") {
    UpgradeStatus s;
    s.state = std::move(state);
    s.to = std::move(to);
    return s;
  };
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.store_machine_update_info(h, studio, version("0.4.9"));
    ws.upgrade.watch(h, studio, "0.4.12");
  });
  // A watch is known by the instant it began. The test clock has not moved since watch was called,
  // so this equals the instant kept in the state.
  since = now();
  std::uint32_t misses = 0;
  // A failed poll is only a miss: the watch goes on and the count rises by one.
  EXPECT_TRUE(poll(kc::fail("stopped"), misses, since));
  EXPECT_TRUE(poll(kc::fail("stopped"), misses, since));
  EXPECT_EQ(misses, 2u);
  // An answer resets the count; one without a target keeps the watch's.
  EXPECT_TRUE(poll(answer("downloading"), misses, since));
  EXPECT_EQ(misses, 0u);
  EXPECT_EQ(std::get<us::Running>(*state()), (us::Running{"downloading", "0.4.12", since}));
  // A target named in the answer replaces the watch's own, so 0.4.12 becomes 0.4.13 while the
  // start instant stays.
  EXPECT_TRUE(poll(answer("verifying", "0.4.13"), misses, since));
  EXPECT_EQ(std::get<us::Running>(*state()), (us::Running{"verifying", "0.4.13", since}));

  // A watch begun at another instant ends without changing anything.
  int before = notes;
  // The stale watch brings a count of its own, so the running watch's misses are not touched by
  // its poll.
  std::uint32_t other = 0;
  EXPECT_FALSE(poll(answer("switching"), other, since - 1s));
  EXPECT_EQ(notes, before);
  EXPECT_EQ(std::get<us::Running>(*state()).state, "verifying");

  // 180 s after the start a miss still counts; the first after that ends it.
  t.clock.advance(180s);
  EXPECT_TRUE(poll(kc::fail("stopped"), misses, since));
  t.clock.advance(1ms);
  EXPECT_FALSE(poll(kc::fail("stopped"), misses, since));
  ASSERT_TRUE(std::holds_alternative<us::Failed>(*state()));
  EXPECT_EQ(std::get<us::Failed>(*state()).message,
            "Lost track of the update: look at the machine's version again in a moment");
  // Once failed, a late answer of that watch changes nothing.
  before = notes;
  // The state is no longer Running, so even "done" cannot bring the watch back or replace the
  // failure.
  EXPECT_FALSE(poll(answer("done"), misses, since));
  EXPECT_EQ(notes, before);

  // A stopped update: its state, the machine's version forgotten.
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    // Stored again so that there is a version to forget when the update stops; the new watch also
    // replaces the Failed state left from above.
    ws.upgrade.store_machine_update_info(h, studio, version("0.4.9"));
    ws.upgrade.watch(h, studio, "0.4.12");
  });
  since = now();
  UpgradeStatus failed = answer("failed");
  // The reason comes from the machine, so control characters are taken out before it is shown: the
  // escape goes and "no room" is left. The version still running is added after it.
  failed.reason = "no\x1b room";
  failed.version = "0.4.9";
  EXPECT_FALSE(poll(failed, misses, since));
  EXPECT_EQ(std::get<us::Failed>(*state()).message, "no room · still running v0.4.9");
  EXPECT_FALSE(upgrades().info.contains(studio));

  // Done: the version it reports, else the one it runs.
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    // No version was stored again after the failure, so this shows that a watch can begin without
    // one.
    ws.upgrade.watch(h, studio, "0.4.12");
  });
  since = now();
  UpgradeStatus done = answer("done");
  // Only current is filled in, so this takes the second way of finding the version.
  done.current = "0.4.12";
  EXPECT_FALSE(poll(done, misses, since));
  EXPECT_EQ(std::get<us::Done>(*state()).version, "0.4.12");
}

TEST_F(UpgradeOnWindow, TheCardsTogglesAndCancel) {
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    // One release with two changes, opened for the studio machine; its version string is the key
    // that toggle_changes uses.
    ws.upgrade.open_card(h, "Studio", "0.4.12", {{"0.4.12", "", {"a", "b"}, "", "notes"}}, studio);
  });
  ASSERT_TRUE(upgrades().card);
  // Two toggles of the same release cancel out, leaving the set empty; the third, below, leaves
  // the release open.
  for (int i = 0; i < 2; i++)
    with([&](Workspace& ws, Cx& cx) {
      Hosted<upgrades::UpgradeHost> h{ws, cx};
      ws.upgrade.toggle_changes(h, "0.4.12");
    });
  EXPECT_TRUE(upgrades().card->expanded.empty());
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.toggle_changes(h, "0.4.12");
  });
  EXPECT_EQ(upgrades().card->expanded, (std::set<std::string>{"0.4.12"}));
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.dismiss_card(h);
  });
  EXPECT_FALSE(upgrades().card);
  // Cancel with no card open moves no focus.
  int before = notes;
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.dismiss_card(h);
  });
  EXPECT_EQ(notes, before);
}

TEST_F(UpgradeOnWindow, ARequestThatEndsWithNoAnswerIsNotLeftChecking) {
  with([&](Workspace& ws, Cx& cx) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.open_card(h, "Studio", "0.4.12", {}, studio);
    ws.upgrade.confirm(h);
    // Confirmed: the card went, the state says so at once.
    EXPECT_FALSE(ws.model.upgrades.read(t.app).card);
    // Read inside the same update that confirms, so the state must have been set by confirm itself
    // and not by the job's answer.
    EXPECT_TRUE(std::holds_alternative<us::Running>(ws.model.upgrades.read(t.app).states.at(studio)));
  });
  // Offline the request's job ends without an answer.
  ASSERT_TRUE(state());
  // By the time with has returned, the job has ended and Running has turned into Failed. Without
  // that step the machine would stay at "checking" for good.
  ASSERT_TRUE(std::holds_alternative<us::Failed>(*state()));
  EXPECT_EQ(std::get<us::Failed>(*state()).message,
            "Lost track of the update: look at the machine's version again in a moment");
}

// The chip in this machine's header, drawn by the sidebar over the model.
struct UpgradeChipFrame : desk_test::BareWorkspace {
  void prepare(Workspace& ws) override {
    ws.run_offline = true;
    // The tests look for the chip in the drawn window, so the dock is open and this machine has a
    // ready agent from the start.
    ws.dock.open = true;
    ws.machine.local_agent = LocalReady{};
  }
  void SetUp() override {
    // The sidebar is registered before the base builds the workspace, while host_views needs that
    // workspace and so comes after.
    varlith::sidebar::register_sidebar(t.app);
    BareWorkspace::SetUp();
    with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });
  }
};

TEST_F(UpgradeChipFrame, AFailureShowsForAMinuteAndGoesWithNoOtherActivity) {
  with([&](Workspace& ws, Cx& cx) {
    write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
      // The state is written straight into the model, with no start or watch, so only the chip's
      // drawing and its timing are tested.
      u.states[LocalTarget{}] = us::Failed{"no disk", t.clock.now()};
      return true;
    });
  });
  ASSERT_TRUE(w->find("upg-local"));
  // The failure was stamped at 0 s: at 59 s the chip still stands, at 60 s it is gone. Nothing
  // else changes the model in between, so the removal must come from the chip's own timer.
  t.clock.advance(59s);
  t.run_until_idle();
  EXPECT_TRUE(w->find("upg-local"));
  // The one redraw scheduled when the chip was first drawn comes at 60 s.
  t.clock.advance(1s);
  t.run_until_idle();
  EXPECT_FALSE(w->find("upg-local"));

  // A click on a failure takes it away.
  with([&](Workspace& ws, Cx& cx) {
    write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
      u.states[LocalTarget{}] = us::Cannot{"Pinned", t.clock.now()};
      return true;
    });
  });
  ASSERT_TRUE(t.click("upg-local"));
  EXPECT_FALSE(w->find("upg-local"));
  // The click removes the state itself, not just the chip, so a later redraw cannot bring it back.
  EXPECT_TRUE(e->read(t.app).model.upgrades.read(t.app).states.empty());
}

// A chip clicked away leaves its redraw pending; the chip after it needs an
// earlier one, and gets it.
TEST_F(UpgradeChipFrame, ADoneChipGoesAfterItsTenSecondsThoughAnEarlierChipsRedrawIsPending) {
  auto set = [&](UpgradeState state) {
    with([&](Workspace& ws, Cx& cx) {
      write_model(cx.app(), ws.model.upgrades, [&](model::Upgrades& u) {
        u.states[LocalTarget{}] = state;
        return true;
      });
    });
  };
  // Looks the chip up in the current frame each time; the text is empty when the chip is absent or
  // has no children.
  auto chip_text = [&] {
    const ui::FrameNode* n = w->find("upg-local");
    return n && !n->element->children.empty() ? n->element->children[0].text : std::string();
  };
  // Counted from the first chip: it is clicked away at 5 s, the done chip is set at 5 s, still
  // stands at 14 s and is gone at 15 s. A failure's own redraw is due only at 60 s, so waiting for
  // that one would leave the done chip up far too long.
  for (bool failed : {false, true}) {
    if (failed) set(us::Failed{"no disk", t.clock.now()});
    else set(us::Cannot{"Pinned", t.clock.now()});
    ASSERT_TRUE(w->find("upg-local"));
    t.clock.advance(5s);
    t.run_until_idle();
    ASSERT_TRUE(t.click("upg-local"));
    EXPECT_FALSE(w->find("upg-local"));
    set(us::Done{"0.4.12", t.clock.now()});
    ASSERT_EQ(chip_text(), "✓ v0.4.12");
    t.clock.advance(9s);
    t.run_until_idle();
    EXPECT_TRUE(w->find("upg-local"));
    t.clock.advance(1s);
    t.run_until_idle();
    EXPECT_FALSE(w->find("upg-local")) << "gone at 10 s, with no other activity, after " << (failed ? "a failure" : "a refusal");
    // The earlier chip's redraw, at its own time, changes nothing.
    t.clock.advance(60s);
    t.run_until_idle();
    EXPECT_FALSE(w->find("upg-local"));
  }
}

}  // namespace
