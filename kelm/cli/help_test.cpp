#include "kelm/cli/help.hpp"

#include <gtest/gtest.h>

namespace {

using kelm::cli::Args;
using kelm::cli::helpFor;

TEST(Help, TopHelpAnswers) {
  for (const Args& a : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"help", "--json"}, Args{"x", "--help"}})
    EXPECT_EQ(helpFor(a).value_or(""), kelm::cli::topHelp()) << a[0];
  EXPECT_TRUE(kelm::cli::topHelp().starts_with("kelm "));
  EXPECT_TRUE(kelm::cli::topHelp().ends_with("\n"));
}

TEST(Help, NoHelpWhenTheCommandShouldRun) {
  for (const Args& a : {Args{}, Args{"ls"}, Args{"doc", "--title", "-h", "notes.md"}, Args{"__preflight", "--help"},
                        Args{"__agent", "-h"}})
    EXPECT_FALSE(helpFor(a)) << (a.empty() ? "" : a[0]);
}

TEST(Help, LinesCutFromTheTopHelp) {
  std::string stop = *helpFor({"stop", "--help"});
  EXPECT_TRUE(stop.starts_with("  kelm exit "));
  EXPECT_TRUE(stop.ends_with("\n\n  kelm --help: every command\n"));
  EXPECT_EQ(std::count(stop.begin(), stop.end(), '\n'), 3);

  // The --channel option lines stand deeper than two spaces but shallower than a
  // continuation, so they are not part of the upgrade entry.
  std::string upgrade = *helpFor({"update", "--help"});
  EXPECT_TRUE(upgrade.starts_with("  kelm upgrade "));
  EXPECT_EQ(upgrade.find("--channel"), std::string::npos);

  std::string attach = kelm::cli::helpLines("attach");
  EXPECT_EQ(std::count(attach.begin(), attach.end(), '\n'), 5);  // two entries, three continuations
  EXPECT_NE(attach.find("<machine>/<session>"), std::string::npos);

  EXPECT_EQ(kelm::cli::helpLines("frobnicate"), "");
  EXPECT_EQ(*helpFor({"ls", "-h"}), kelm::cli::helpLines("ls") + "\n  kelm --help: every command\n");
  EXPECT_EQ(*helpFor({"list-sessions", "-h"}), *helpFor({"ls", "-h"}));
}

TEST(Help, OwnTextsWinOverTopLines) {
  EXPECT_TRUE(helpFor({"help", "restart"})->starts_with("  kelm restart          stop sharing"));
  EXPECT_EQ(*helpFor({"restart", "-h"}), *helpFor({"help", "restart"}));
  EXPECT_TRUE(helpFor({"help", "doc"})->starts_with("kelm doc — hand a document to your phone or tablet\n"));
  EXPECT_TRUE(helpFor({"ci", "--help"})->find("HOST/OWNER/REPO") != std::string::npos);
  EXPECT_EQ(*helpFor({"orch", "--help"}), kelm::cli::orchHelp());
}

TEST(Help, WorkerVerbs) {
  std::string send = *helpFor({"worker", "send", "--help"});
  EXPECT_TRUE(send.starts_with("  kelm worker send"));
  EXPECT_NE(send.find("\n\nIds: "), std::string::npos);
  EXPECT_TRUE(send.ends_with("\n\n  kelm worker --help: every orchestration command\n"));
  EXPECT_EQ(*helpFor({"worker", "frobnicate", "--help"}), kelm::cli::orchHelp());
  EXPECT_EQ(*helpFor({"worker", "--help"}), kelm::cli::orchHelp());
}

}  // namespace
