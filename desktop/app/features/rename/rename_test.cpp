// What committing the rename card does with what was typed.
#include "desktop/app/features/rename/rename.hpp"

#include <gtest/gtest.h>

namespace {

using namespace varlith::renames;

// Each row runs against a card that opened on "old". The " old " row closes because the text is
// trimmed before it is compared.
TEST(Rename, CommitRules) {
  struct Case {
    const char* name;
    RenameTarget target;
    std::string text;
    bool reset, saving;
    RenameCommit::Kind kind;
    // None stands both for a commit that sends no name and for a machine going back to its host
    // name, so kind has to be checked as well.
    std::optional<std::string> sent;
  } cases[] = {
      {"window, only spaces: closes", WindowTarget{1, 0}, "   ", false, false, RenameCommit::close, std::nullopt},
      {"window, unchanged: closes", WindowTarget{1, 0}, " old ", false, false, RenameCommit::close, std::nullopt},
      {"window, new name trimmed", WindowTarget{1, 0}, " new ", false, false, RenameCommit::rename, "new"},
      {"machine, empty: back to the host name", MachineTarget{"m"}, "", false, false, RenameCommit::rename,
       std::nullopt},
      {"machine, Use hostname", MachineTarget{"m"}, "x", true, false, RenameCommit::rename, std::nullopt},
      {"busy: nothing", WindowTarget{1, 0}, "new", false, true, RenameCommit::nothing, std::nullopt},
  };
  for (auto& c : cases) {
    // The input and events members keep their defaults, so the card needs no window.
    RenameCard card{c.target, "old", c.text, "", std::nullopt, c.saving};
    auto got = rename_commit(card, c.reset);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.name, c.sent) << c.name;
  }
}

}  // namespace
