#include "kelm/cli/flags.hpp"

#include <gtest/gtest.h>

#include "kelm/cli/words.hpp"

namespace {

using namespace kelm::cli;

TEST(Words, CommandWordSkipsFlagsAndTheirValues) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"--session", "work"}, ""},
      {{"--session=work", "ls"}, "ls"},
      {{"-v", "ls"}, "ls"},
      {{"--json", "worker", "list"}, "worker"},
      {{"--title", "x", "doc"}, "doc"},
      {{"", "ls"}, ""},  // an empty argument ends the walk
      {{"--port"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandWord(c.args), c.want);
}

TEST(Flags, CheckFlags) {
  struct Case {
    Args args;
    const FlagSpec* spec;
    const FlagHints* hints;
    std::string want;
  } cases[] = {
      {{"worker", "start", "--task", "-", "--split", "--json"}, &workerStartFlags(), &workerStartHints(), ""},
      {{"worker", "start", "--agent=codex", "-"}, &workerStartFlags(), &workerStartHints(), ""},
      {{"worker", "start", "--bogus"}, &workerStartFlags(), &workerStartHints(),
       "--bogus is not a flag of this command (it takes --agent --any-size --cwd --fan --machine --name --owns "
       "--split --task --worktree)"},
      {{"worker", "start", "--deps=a,b"}, &workerStartFlags(), &workerStartHints(),
       "--deps: dependencies are kelm task create's: kelm task create <name> --deps a,b, then kelm task start "
       "<name>"},
      {{"task", "start", "x", "--machine", "m"}, &taskStartFlags(), &taskStartHints(),
       "--machine: kelm task start runs its worker on this machine; tasks on another machine are not done yet. "
       "Start it there with kelm worker start --machine <machine> --task <the task's file>"},
      {{"task", "start", "x", "--json"}, &taskStartFlags(), &taskStartHints(), ""},
      {{"project", "save", "-x"}, &projectFlags(), nullptr,
       "-x is not a flag of this command (it takes --force --map --with-conversations -o)"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkFlags(c.args, *c.spec, c.hints), c.want);
}

}  // namespace
