#include "desktop/app/shell/runlog_label.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RunlogLabel, FirstNonBlankLineCutAtEightyCharacters) {
  std::string eighty(80, 'a'), wide;
  for (int i = 0; i < 81; i++) wide += "é";
  struct Case {
    std::string objective, label;
  } cases[] = {
      {"\n  \n\t fix the build \nthen ship", "fix the build"},
      {" \u00a0\u3000\n\u2003", "r1"},
      {eighty, eighty},
      {eighty + "b", std::string(79, 'a') + "…"},
      {std::string(78, 'a') + " bc", std::string(78, 'a') + "…"},
      {wide, [&] {
         std::string s;
         for (int i = 0; i < 79; i++) s += "é";
         return s + "…";
       }()},
  };
  for (auto& c : cases) EXPECT_EQ(varlith::runlog_label("r1", {{"r1", c.objective}}), c.label) << c.objective;
  EXPECT_EQ(varlith::runlog_label("r2", {{"r1", "x"}}), "r2");
}

}  // namespace
