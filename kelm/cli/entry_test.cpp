// The kelm program as a user meets it: words, exit codes and what lands on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/subprocess.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and removes the whole tree when the test's scope ends, so nothing
// on disk carries over to another test.
struct Home {
  std::string path;
  Home() {
    std::string t = kelm::testkit::tempTemplate("kelm-entry");
    path = mkdtemp(t.data());
  }
  ~Home() { fs::remove_all(path); }
};

// Runs the built program, with both home variables pointing inside h so that its files land in the
// temporary tree.
kelm::RunResult entryKelm(const Home& h, std::vector<std::string> args, std::string input = "") {
  kelm::RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"VARLITH_HOME", h.path + "/home"}, {"HOME", h.path}};
  o.input = input;
  auto r = kelm::run(o);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // must return one. A failed run is recorded here and the caller gets an empty result.
  EXPECT_TRUE(r);
  return r ? *r : kelm::RunResult{};
}

// The cases share one Home and run in order, so a later case sees whatever an earlier one left on
// disk.
TEST(Entry, WordsAndExitCodes) {
  Home h;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact standard output, or a prefix when it ends with "…"
    std::string err;
  } cases[] = {
      {{"frobnicate"}, 1, std::string(kelm::cli::topHelp()), ""},
      {{"help"}, 0, std::string(kelm::cli::topHelp()), ""},
      {{"stop", "--help"}, 0, kelm::cli::helpLines("exit") + "\n  kelm --help: every command\n", ""},
      {{"hook", "--help"}, 0, "kelm hook is run by coding agents (kelm hooks install puts it there), not by hand\n", ""},
      {{"statusline", "-h"}, 0,
       "kelm statusline is run by coding agents (kelm hooks install puts it there), not by hand\n", ""},
      // kelm ui is still to come; without a share it stops at the share's absence.
      {{"--session=work", "ui"}, 1, "", "\x1b[31mnot sharing\x1b[0m — run \x1b[2mkelm\x1b[0m first\n"},
      {{"-v"}, 0, KELM_VERSION "\n", ""},
      {{"ls", "-v"}, 0, KELM_VERSION "\n", ""},
      {{"version"}, 0, KELM_VERSION "\n", ""},
      {{"__preflight"}, 0, "ok " KELM_VERSION "\n", ""},
  };
  for (const auto& c : cases) {
    auto r = entryKelm(h, c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    // Both streams are compared whole, so even a missing final newline fails the case.
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(Entry, HookNeverUnpacksTheRuntime) {
  Home h;
  // The results are dropped, since only what these runs leave on disk matters here.
  entryKelm(h, {"hook", "claude"});
  entryKelm(h, {"statusline"});
  entryKelm(h, {"__ttyd-guard", "0", "0"});
  EXPECT_FALSE(fs::exists(h.path + "/home/runtime"));
  // Must come after the check above: this run does unpack the runtime, which shows that its
  // absence before was due to the entries and not to a wrong path.
  auto v = entryKelm(h, {"version"});
  EXPECT_EQ(v.exit_code, 0);
  std::vector<fs::path> runtimes;
  for (auto& e : fs::directory_iterator(h.path + "/home/runtime"))
    if (e.is_directory()) runtimes.push_back(e.path());
  // ASSERT stops the test here, since runtimes[0] below would read outside an empty vector.
  ASSERT_EQ(runtimes.size(), 1u);
  const fs::path& rt = runtimes[0];
  EXPECT_EQ(rt.filename().string().size(), 16u);
  for (const char* f : {".ok", "bin/ttyd", "bin/tmux", "bin/zellij", "zellij.kdl", "dist/terminal.html"})
    EXPECT_TRUE(fs::exists(rt / f)) << f;
}

}  // namespace
