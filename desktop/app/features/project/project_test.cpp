// The project flow's texts, and which run a session's project is.
#include "desktop/app/features/project/project.hpp"

#include <gtest/gtest.h>

namespace {

namespace kc = varlith::core;
using namespace varlith::projects;

// Whole KB round half to even: 1536 is 1.5 KB and gives 2, and 2560 is 2.5 KB and also gives 2.
// The unit is settled before rounding, so 1048575 bytes reads "1024 KB" rather than "1.0 MB".
TEST(ProjectTexts, SizesRoundToNearestTiesToEven) {
  struct Case {
    std::uint64_t n;
    std::string text;
  } cases[] = {{0, "0 bytes"},      {512, "512 bytes"},       {1023, "1023 bytes"}, {1024, "1 KB"},
               {1536, "2 KB"},      {2560, "2 KB"},           {1048575, "1024 KB"}, {1048576, "1.0 MB"},
               {1572864, "1.5 MB"}, {10 * 1048576, "10.0 MB"}};
  for (auto& c : cases) EXPECT_EQ(saved_size_text(c.n), c.text) << c.n;
}

// The match is case-sensitive, looks at the last extension alone and needs a name before it, so a
// bare ".varlith" is refused.
TEST(ProjectTexts, OnlyTheVarlithExtensionIsAProjectFile) {
  for (auto name : {"/a/run.varlith", "my.run.varlith", "/a/b/c.varlith"}) EXPECT_TRUE(is_project_file_name(name)) << name;
  for (auto name : {"run.VARLITH", "run.varlith.zip", ".varlith", "run", "/a/..", "/a/"})
    EXPECT_FALSE(is_project_file_name(name)) << name;
}

TEST(ProjectRuns, TheFirstCoordinatorWithARunIdWins) {
  auto agent = [](std::string session, std::string role, std::string run) {
    kc::agents::AgentPane a;
    a.session = std::move(session);
    a.orch = kc::agents::PaneOrch{};
    a.orch->role = std::move(role);
    a.orch->run = std::move(run);
    return a;
  };
  // For "bars", r0 belongs to a worker and the next coordinator has an empty run id, so both are
  // passed over. r2 then wins over r3 by coming earlier.
  std::vector<kc::agents::AgentPane> agents{agent("bars", "worker", "r0"), agent("desk", "coordinator", "r1"),
                                             agent("bars", "coordinator", ""), agent("bars", "coordinator", "r2"),
                                             agent("bars", "coordinator", "r3")};
  EXPECT_EQ(coordinator_run_of(agents, "bars"), "r2");
  EXPECT_EQ(coordinator_run_of(agents, "desk"), "r1");
  EXPECT_EQ(coordinator_run_of(agents, "none"), std::nullopt);
}

}  // namespace
