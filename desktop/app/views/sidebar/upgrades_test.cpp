// The version comparison behind the update chip and the machine menu.
#include <gtest/gtest.h>

#include "desktop/app/workspace/api/model/upgrades.hpp"

namespace {

namespace model = varlith::workspace::model;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(NewerRelease, OffersOnlyAStrictlyHigherReadableVersion) {
  struct Case {
    std::string running;
    Opt latest, fallback, want;
  };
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
    EXPECT_EQ(model::newer_release(m, c.fallback), c.want)
        << c.running << " / " << c.latest.value_or("-") << " / " << c.fallback.value_or("-");
  }
}

TEST(MachineKelmVersion, ReadFromTheMachinesLastVersionAnswer) {
  namespace kv = varlith::core::version;
  const varlith::core::state::SavedTarget local = varlith::core::state::LocalTarget{};
  const varlith::core::state::SavedTarget studio = varlith::core::state::RemoteTarget{"studio", "Studio"};
  model::Machines machines;
  EXPECT_FALSE(model::machine_kelm_version(machines, local));

  kv::Version v;
  v.version = "0.4.9";
  machines.machines[local] = v;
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
  machines.machines[studio].upgrade->latest = "0.4.11";
  EXPECT_EQ(model::newer_release(*model::machine_kelm_version(machines, studio), "0.4.12"), "0.4.11");
}

TEST(VersionLabel, PutsOneVInFront) {
  EXPECT_EQ(model::version_label("v0.4.12"), "v0.4.12");
  EXPECT_EQ(model::version_label("1.2.3"), "v1.2.3");
  EXPECT_EQ(model::version_label(""), "v");
}

}  // namespace
