// The version comparison behind the update chip and the machine menu.
#include <gtest/gtest.h>

#include "desktop/app/views/sidebar/update_rows.hpp"
#include "desktop/app/model/upgrades.hpp"

namespace {

namespace model = varlith::workspace::model;
using std::nullopt;
using Opt = std::optional<std::string>;

// Here latest is what the machine itself reports and fallback is the newest release the app knows.
// The result keeps the spelling of the side it came from, so a report of "v0.4.10" comes back with
// its v.
TEST(NewerRelease, OffersOnlyAStrictlyHigherReadableVersion) {
  struct Case {
    std::string running;
    Opt latest, fallback, want;
  };
  // Compared as text, "0.4.9" would rank above "0.4.10", because 9 sorts after 1, and the first
  // row would offer nothing. The rc.2 and rc.10 row holds the same trap for candidate numbers.
  const Case cases[] = {
      // Numeric, not textual, and a leading v on either side reads the same.
      {"0.4.9", "0.4.10", nullopt, "0.4.10"},
      {"v0.4.9", "0.4.10", nullopt, "0.4.10"},
      {"0.4.9", "v0.4.10", nullopt, "v0.4.10"},
      {"0.4.10", "0.4.9", nullopt, nullopt},
      // A release ranks above its candidates; candidates by their number.
      {"0.5.0-rc.2", "0.5.0", nullopt, "0.5.0"},
      {"0.5.0-rc.1", "0.5.0-rc.2", nullopt, "0.5.0-rc.2"},
      {"0.5.0", "0.5.0-rc.2", nullopt, nullopt},
      {"0.5.0-rc.2", "0.5.0-rc.10", nullopt, "0.5.0-rc.10"},
      // The newest already: nothing to offer.
      {"0.4.12", "0.4.12", "0.4.12", nullopt},
      // An unreadable report falls back to the app's newest release.
      {"0.4.9", "latest", "0.4.12", "0.4.12"},
      {"0.4.9", nullopt, "0.4.12", "0.4.12"},
      // A readable report wins over the fallback, even when it offers less.
      {"0.4.9", "0.4.9", "0.4.12", nullopt},
      {"0.4.9", "latest", nullopt, nullopt},
      // Nothing to compare with when the running version does not read.
      {"", "0.4.12", nullopt, nullopt},
      {"dev", nullopt, "0.4.12", nullopt},
      {"0.4.9", nullopt, "soon", nullopt},
  };
  for (const auto& c : cases) {
    model::MachineKelmVersion m{c.running, c.latest};
    // The rows carry no names, so the three inputs are printed to tell which one failed, with "-"
    // for a missing release.
    EXPECT_EQ(model::newer_release(m, c.fallback), c.want)
        << c.running << " / " << c.latest.value_or("-") << " / " << c.fallback.value_or("-");
  }
}

// Uses the form of machine_kelm_version that reads the machines' version answers; the chip and the
// menu call it with the update records instead.
TEST(MachineKelmVersion, ReadFromTheMachinesLastVersionAnswer) {
  namespace kv = varlith::core::version;
  const varlith::core::state::SavedTarget local = varlith::core::state::LocalTarget{};
  const varlith::core::state::SavedTarget studio = varlith::core::state::RemoteTarget{"studio", "Studio"};
  model::Machines machines;
  // A machine that has not answered yet gives none, which is not the same as an answer with an
  // empty version.
  EXPECT_FALSE(model::machine_kelm_version(machines, local));

  kv::Version v;
  v.version = "0.4.9";
  machines.machines[local] = v;
  // The two machines differ in how the newest release is missing: the local answer has no upgrade
  // part at all, while the studio one has the part with nothing filled in. Both must read as no
  // report.
  v.upgrade = kv::UpgradeInfo{};
  machines.machines[studio] = v;
  // Neither reports a newest release: the app's own is offered to both.
  for (const auto& m : {local, studio}) {
    auto k = model::machine_kelm_version(machines, m);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->version, "0.4.9");
    EXPECT_EQ(k->latest, nullopt);
    EXPECT_EQ(model::newer_release(*k, "0.4.12"), "0.4.12");
  }
  // Changes the stored answer, not the local v, which was copied into the map. The report of
  // 0.4.11 must then win over the higher 0.4.12 passed as the fallback.
  machines.machines[studio].upgrade->latest = "0.4.11";
  EXPECT_EQ(model::newer_release(*model::machine_kelm_version(machines, studio), "0.4.12"), "0.4.11");
}

// An empty version still gets its v, so a caller that must not show a bare "v" has to test for
// empty first, as machine_menu_entry does.
TEST(VersionLabel, PutsOneVInFront) {
  EXPECT_EQ(model::version_label("v0.4.12"), "v0.4.12");
  EXPECT_EQ(model::version_label("1.2.3"), "v1.2.3");
  EXPECT_EQ(model::version_label(""), "v");
}

namespace us = model::upgrade_state;
using namespace std::chrono_literals;
using varlith::sidebar::UpdateChip;

// The chip and the menu entry of one machine over its update records.
struct ChipCase {
  const char* name;
  // None leaves the machine without a state record, so the chip can come from the version
  // comparison alone.
  std::optional<model::UpgradeState> state;
  // In order: what the machine runs, the newest release it reports itself, and the newest the app
  // knows. Without a version no info record is made at all, and latest is then not used.
  std::optional<std::string> version, latest, newest;
  // How long after t0, the stamp of each state, the chip is asked for.
  std::chrono::seconds age;
  // Empty: no chip.
  std::string text, tooltip;
  // None means that no chip is expected, and text and tooltip are then not compared.
  std::optional<UpdateChip::Kind> kind;
  std::string menu;
  bool enabled = false;
};

// Each row checks the chip and the menu entry against the same records, since the two may differ
// on purpose: at 59 s a failure still holds the chip, while the menu already offers v0.4.12 again.
TEST(MachineUpdateChip, EachStateItsChipAndMenuEntry) {
  // The clock's zero point serves as the stamp. Nothing here reads a real clock, so the ages at
  // the limits are exact.
  const model::UpgradeTime t0{};
  using K = UpdateChip::Kind;
  auto running = [&](std::string step, std::string target) { return model::UpgradeState{us::Running{step, target, t0}}; };
  // The limits are tested from both sides: done shows at 9 s and is gone at 10 s, a failure shows
  // at 59 s and is gone at 60 s. What follows depends on the versions, an offer when 0.4.9 runs
  // and no chip when 0.4.12 does. The checking row uses an age of 500 s, beyond both limits, to
  // show that a running update does not expire.
  const ChipCase cases[] = {
      {"no version answer yet", nullopt, nullopt, nullopt, "0.4.12", 0s, "", "", nullopt,
       "kelm's version is not known yet"},
      {"an empty running version", nullopt, "", nullopt, "0.4.12", 0s, "", "", nullopt,
       "kelm's version is not known yet"},
      {"offered the window's newest", nullopt, "0.4.9", nullopt, "0.4.12", 0s, "↑ v0.4.12",
       "Update kelm on Studio to v0.4.12", K::offer, "Update kelm to v0.4.12…", true},
      {"the machine's own newest first", nullopt, "0.4.9", "v0.4.11", "0.4.12", 0s, "↑ v0.4.11",
       "Update kelm on Studio to v0.4.11", K::offer, "Update kelm to v0.4.11…", true},
      {"the newest already", nullopt, "0.4.12", nullopt, "0.4.12", 0s, "", "", nullopt, "kelm v0.4.12 is the newest"},
      // Without any release known, nothing says the running one is the newest.
      {"an empty newest is none", nullopt, "0.4.9", nullopt, "", 0s, "", "", nullopt,
       "kelm v0.4.9: updates are not configured"},
      {"an unreadable newest of the machine is none", nullopt, "0.4.9", "latest", nullopt, 0s, "", "", nullopt,
       "kelm v0.4.9: updates are not configured"},
      {"the machine's own newest alone", nullopt, "0.4.9", "0.4.9", nullopt, 0s, "", "", nullopt,
       "kelm v0.4.9 is the newest"},
      {"checking", running("checking", "0.4.12"), "0.4.9", nullopt, "0.4.12", 500s, "↻ Checking…",
       "Updating kelm to v0.4.12", K::running, "Updating kelm…"},
      {"downloading", running("downloading", "v0.4.12"), "0.4.9", nullopt, nullopt, 0s, "↻ Downloading…",
       "Updating kelm to v0.4.12", K::running, "Updating kelm…"},
      {"verifying", running("verifying", "1.0.0"), "0.4.9", nullopt, nullopt, 0s, "↻ Verifying…",
       "Updating kelm to v1.0.0", K::running, "Updating kelm…"},
      {"switching", running("switching", "1.0.0"), "0.4.9", nullopt, nullopt, 0s, "↻ Switching…",
       "Updating kelm to v1.0.0", K::running, "Updating kelm…"},
      {"found running, no target yet", running("checking", ""), "0.4.9", nullopt, nullopt, 0s, "↻ Checking…", "",
       K::running, "Updating kelm…"},
      {"any other step starts", running("unpacking", "1.0.0"), "0.4.9", nullopt, nullopt, 0s, "↻ Starting…",
       "Updating kelm to v1.0.0", K::running, "Updating kelm…"},
      {"done, just now", us::Done{"0.4.12", t0}, "0.4.12", nullopt, "0.4.12", 9s, "✓ v0.4.12",
       "kelm was updated to v0.4.12", K::done, "kelm v0.4.12 is the newest"},
      {"done, 10 s on: the row's normal form", us::Done{"0.4.12", t0}, "0.4.9", nullopt, "0.4.12", 10s, "↑ v0.4.12",
       "Update kelm on Studio to v0.4.12", K::offer, "Update kelm to v0.4.12…", true},
      {"failed at 59 s", us::Failed{"no disk", t0}, "0.4.9", nullopt, "0.4.12", 59s, "Update failed",
       "no disk (click to dismiss)", K::failed, "Update kelm to v0.4.12…", true},
      {"failed at 60 s", us::Failed{"no disk", t0}, "0.4.9", nullopt, "0.4.12", 60s, "↑ v0.4.12",
       "Update kelm on Studio to v0.4.12", K::offer, "Update kelm to v0.4.12…", true},
      {"cannot at 59 s", us::Cannot{"Pinned", t0}, "0.4.9", nullopt, "0.4.12", 59s, "Cannot update",
       "Pinned (click to dismiss)", K::cannot, "Update kelm to v0.4.12…", true},
      {"cannot at 60 s, nothing newer", us::Cannot{"Pinned", t0}, "0.4.12", nullopt, "0.4.12", 60s, "", "", nullopt,
       "kelm v0.4.12 is the newest"},
      // What machines send is cleaned before it is shaped.
      {"control characters dropped", us::Failed{"no\x1b[2J disk\x07", t0}, "0.4.9", nullopt, nullopt, 0s,
       "Update failed", "no[2J disk (click to dismiss)", K::failed, "kelm v0.4.9: updates are not configured"},
  };
  // The slug goes into the chip's id, while the name in the tooltip comes from the separate
  // argument passed below.
  const varlith::core::state::SavedTarget studio = varlith::core::state::RemoteTarget{"studio", "Studio"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Upgrades u;
    if (c.state) u.states[studio] = *c.state;
    if (c.version) {
      // The upgrade part is always present here, so a row without latest stands for a machine that
      // answered but named no newest release.
      model::MachineUpdateInfo info{*c.version, varlith::core::version::UpgradeInfo{}};
      if (c.latest) info.upgrade->latest = *c.latest;
      u.info[studio] = info;
    }
    // May be an empty string as well as none; the row with the empty newest expects both to count
    // as no release known.
    u.latest = c.newest;
    auto chip = varlith::sidebar::machine_update_chip(u, studio, "Studio", t0 + c.age);
    // EXPECT does not stop the test, so the block below checks both sides again before it reads
    // through them.
    EXPECT_EQ(chip.has_value(), c.kind.has_value());
    if (chip && c.kind) {
      EXPECT_EQ(chip->id, "upg-studio");
      EXPECT_EQ(chip->text, c.text);
      EXPECT_EQ(chip->tooltip, c.tooltip);
      EXPECT_EQ(chip->kind, *c.kind);
      // Done, failed and cannot go away with time and so must ask for a redraw. An offer or a
      // running update must not, as no moment is known at which it ends.
      bool outcome = *c.kind == K::done || *c.kind == K::failed || *c.kind == K::cannot;
      EXPECT_EQ(chip->refresh.has_value(), outcome);
    }
    // The entry takes no time, so a row's age has no effect on the menu text it expects.
    auto entry = varlith::sidebar::machine_menu_entry(u, studio);
    EXPECT_EQ(entry.text, c.menu);
    EXPECT_EQ(entry.enabled, c.enabled);
  }
  // This machine's key.
  model::Upgrades u;
  // The local machine has no slug, so its id must end in the fixed key "local"; the name "box"
  // must not get into it.
  u.info[varlith::core::state::LocalTarget{}] = {"0.1.0", varlith::core::version::UpgradeInfo{}};
  u.latest = "0.2.0";
  auto chip = varlith::sidebar::machine_update_chip(u, varlith::core::state::LocalTarget{}, "box", t0);
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->id, "upg-local");
  // The version is kept as it was reported, without the v that the chip's text puts in front.
  EXPECT_EQ(chip->version, "0.2.0");
}

}  // namespace
