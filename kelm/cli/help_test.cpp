#include "kelm/cli/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "kelm/cli/cli.hpp"
#include "kelm/orch/runs.hpp"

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

// Every kelm command line the guides teach is one this kelm knows: its word
// is in the command table, its sub-command and flags in that command's help.
TEST(Help, GuidesNameOnlyKnownCommands) {
  auto commandLines = [](const std::string& text) {
    std::vector<std::string> out;
    // Spans in backticks (a span may wrap onto the next line) ...
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (std::size_t open = flat.find('`'); open != std::string::npos;) {
      std::size_t close = flat.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string span = flat.substr(open + 1, close - open - 1);
      if (span.starts_with("kelm ")) out.push_back(span);
      open = flat.find('`', close + 1);
    }
    // ... and indented code lines.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("    ") && line.find_first_not_of(' ') != std::string::npos &&
          line.substr(line.find_first_not_of(' ')).starts_with("kelm "))
        out.push_back(line.substr(line.find_first_not_of(' ')));
    return out;
  };
  auto words = [](const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
  };
  std::size_t checked = 0;
  for (const char* guide : {"orchestrate", "worker"}) {
    auto text = kelm::orch::Guide(guide);
    ASSERT_TRUE(text) << guide;
    for (const auto& line : commandLines(*text)) {
      auto w = words(line);
      ASSERT_GE(w.size(), 2u) << line;
      ++checked;
      if (w[1].starts_with("-")) {
        EXPECT_EQ(w[1], "--skill") << line;
        EXPECT_NE(kelm::cli::topHelp().find("kelm " + w[1]), std::string::npos) << line;
        continue;
      }
      EXPECT_TRUE(kelm::cli::knownCommand(w[1])) << guide << ": " << line;
      std::string help = kelm::cli::commandHelp(w[1]);
      bool sub = w.size() > 2 && !w[2].empty() && std::all_of(w[2].begin(), w[2].end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '-';
      });
      if (sub) {
        EXPECT_NE(help.find("kelm " + w[1] + " " + w[2]), std::string::npos) << guide << ": " << line;
      }
      for (const auto& t : w) {
        if (!t.starts_with("--")) continue;
        EXPECT_NE(help.find(t.substr(0, t.find('='))), std::string::npos) << guide << ": " << line << " (" << t << ")";
      }
    }
  }
  EXPECT_GT(checked, 40u);
}
