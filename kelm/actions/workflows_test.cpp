// The line-based reading of workflow files: names, runs-on in its inline,
// list and block forms, comments and quotes, and which files are read.
#include "kelm/actions/workflows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/testkit/testkit.hpp"

namespace kelm::actions {
namespace {

namespace fs = std::filesystem;
using Kinds = std::vector<std::string>;

// Runs the whole chain from text to kinds, so a case fails whether the fault lies in the line
// walk, the label split or the classification.
Kinds kindsOf(const std::string& text) { return internal::runnerKinds(internal::parseWorkflow(text).second); }

// Each text is a complete small workflow, since depths are learned from the lines above a runs-on.
// Cases with two jobs also check that kinds are merged: two self-hosted jobs give one entry. The
// file without jobs gives an empty list, which is not the same as "unknown".
TEST(Workflows, RunnerKindsOfEachForm) {
  struct Case {
    const char* what;
    std::string text;
    Kinds want;
  } cases[] = {
      {"one hosted label", "jobs:\n  build:\n    runs-on: ubuntu-latest\n", {"hosted"}},
      {"hosted and an inline self-hosted list",
       "jobs:\n  a:\n    runs-on: ubuntu-latest\n  b:\n    runs-on: [self-hosted, gpu]\n",
       {"hosted", "self-hosted"}},
      {"an expression", "jobs:\n  a:\n    runs-on: ${{ matrix.os }}\n", {"unknown"}},
      {"a block list with a plain label beside an expression",
       "jobs:\n  a:\n    runs-on:\n      - linux\n      - ${{ matrix.extra }}\n    steps: []\n", {"self-hosted"}},
      {"an inline mapping with only a group", "jobs:\n  a:\n    runs-on: {group: big}\n", {"unknown"}},
      {"an inline mapping with a group and labels", "jobs:\n  a:\n    runs-on: {group: big, labels: [ubuntu-22.04]}\n",
       {"hosted"}},
      {"a block mapping with labels listed below",
       "jobs:\n  a:\n    runs-on:\n      group: big\n      labels:\n        - 'macos-14'\n", {"hosted"}},
      {"a block mapping with only a group", "jobs:\n  a:\n    runs-on:\n      group: big\n", {"unknown"}},
      {"a block with nothing known in it", "jobs:\n  a:\n    runs-on:\n      other: x\n", {"unknown"}},
      {"ubuntu alone and linux are self-hosted", "jobs:\n  a:\n    runs-on: ubuntu\n  b:\n    runs-on: linux\n",
       {"self-hosted"}},
      {"letter case is ignored", "jobs:\n  a:\n    runs-on: Ubuntu-24.04\n  b:\n    runs-on: \"macos-14\"\n", {"hosted"}},
      {"self-hosted in any case", "jobs:\n  a:\n    runs-on: [ubuntu-latest, Self-Hosted]\n", {"self-hosted"}},
      {"no jobs", "name: x\non: push\n", {}},
      {"a runs-on in a step's inputs is not the job's",
       "jobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n      - uses: x\n        with:\n          runs-on: linux\n",
       {"hosted"}},
      {"CR LF lines and comments", "jobs:\r\n  a: # the job\r\n    runs-on: ubuntu-latest # hosted\r\n", {"hosted"}},
      {"a folded block holding an expression",
       "jobs:\n  a:\n    runs-on: >-\n      ${{ matrix.big && 'gpu' || 'ubuntu-latest' }}\n    steps: []\n",
       {"unknown"}},
      {"block headers of other forms, inline, as labels and as list items",
       "jobs:\n  a:\n    runs-on: |\n      linux\n  b:\n    runs-on: >2+\n      linux\n"
       "  c:\n    runs-on:\n      labels: |-\n        linux\n  d:\n    runs-on:\n      - >\n        linux\n",
       {"unknown"}},
      {"a quoted one is a label", "jobs:\n  a:\n    runs-on: '>-'\n", {"self-hosted"}},
      {"tabs and blank lines inside the block",
       "jobs:\n\ta:\n\t\truns-on:\n\n\t\t\t- self-hosted\n\t\tsteps: []\n", {"self-hosted"}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case's
  // description tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(kindsOf(c.text), c.want) << c.what;
}

// Goes from whole texts down to the single helpers, so that a wrong name can be traced to comment
// stripping, unquoting or key cutting.
TEST(Workflows, NamesCommentsAndQuotes) {
  // The comment has to go before the quotes do: with "# the main one" still there, the value would
  // not end in a quote and would keep both.
  EXPECT_EQ(internal::parseWorkflow("name: \"CI\" # the main one\njobs: {}\n").first, "CI");
  EXPECT_EQ(internal::parseWorkflow("name: 'a #b'\n").first, "a #b") << "a # inside quotes is text";
  EXPECT_EQ(internal::parseWorkflow("name: a#b\n").first, "a#b") << "a # inside a word is text";
  EXPECT_EQ(internal::parseWorkflow("jobs:\n  a:\n    name: Job\nname: Top\nname: Later\n").first, "Top")
      << "a job's name is not the workflow's, and only the first top-level name counts";

  EXPECT_EQ(internal::stripComment("# all"), "");
  // The # counts because a tab stands before it, and the blanks left in front of it are trimmed as
  // well.
  EXPECT_EQ(internal::stripComment("key: v  \t# c"), "key: v");
  EXPECT_EQ(internal::unquote("  'x'  "), "x");
  // The two ends differ, so the text comes back as it was.
  EXPECT_EQ(internal::unquote("\"x'"), "\"x'");
  // No blank follows the colon, so this is plain text and not a key.
  EXPECT_FALSE(internal::cutKey("url:https://x"));
  EXPECT_FALSE(internal::cutKey("- item: x"));
  // An unquoted key may not hold a space.
  EXPECT_FALSE(internal::cutKey("two words: x"));
  // The key loses its quotes and the value its outer blanks, while the brackets stay for
  // inlineRunsOn to split.
  auto k = internal::cutKey("\"runs-on\":  [a] ");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "runs-on");
  EXPECT_EQ(k->value, "[a]");
}

// Works on a real temporary folder, first with a handful of files that each test one rule of
// selection, then with more than the limit.
TEST(Workflows, ReadsTheFirst64FilesOfTheWorkflowFolder) {
  std::string root = testkit::tempDir("kelm-workflows");
  std::string dir = root + "/.github/workflows";
  fs::create_directories(dir + "/nested");
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  // The workflow folder exists by now but holds only a subfolder, so an empty listing is expected,
  // not a failed one.
  EXPECT_TRUE(ReadWorkflows(root).empty());
  write(dir + "/ci.yml", "name: Build\njobs:\n  a:\n    runs-on: ubuntu-latest\n");
  // 300 * 1024 is 307200 bytes, above the limit of 262144, so its "name: Big" must never be seen.
  write(dir + "/big.yaml", "name: Big\n" + std::string(300 * 1024, '#') + "\n");
  write(dir + "/plain.yaml", "on: push\n");
  // The extension is compared with its letter case, so this file is left out, as are the text file
  // and the one in the subfolder.
  write(dir + "/LOUD.YML", "name: Loud\n");
  write(dir + "/notes.txt", "name: Notes\n");
  write(dir + "/nested/deep.yml", "name: Deep\n");
  auto wfs = ReadWorkflows(root);
  ASSERT_EQ(wfs.size(), 3u);
  EXPECT_EQ(wfs[0].File, "big.yaml");
  EXPECT_EQ(wfs[0].Name, "big.yaml") << "an oversized file is named by its file";
  EXPECT_EQ(wfs[0].Runners, Kinds{"unknown"});
  EXPECT_EQ(wfs[1].File, "ci.yml");
  EXPECT_EQ(wfs[1].Name, "Build");
  EXPECT_EQ(wfs[1].Runners, Kinds{"hosted"});
  EXPECT_EQ(wfs[2].Name, "plain.yaml");
  // This file was read and has no jobs, hence no kinds at all; "unknown" is for files or jobs that
  // could not be told.
  EXPECT_EQ(wfs[2].Runners, Kinds{});

  for (int i = 0; i < 70; ++i) write(dir + "/w" + std::to_string(100 + i) + ".yml", "on: push\n");
  wfs = ReadWorkflows(root);
  ASSERT_EQ(wfs.size(), 64u);
  // There are 73 candidates now: big.yaml, ci.yml and plain.yaml sort first, which leaves 61
  // places for w100.yml to w160.yml.
  EXPECT_EQ(wfs.back().File, "w160.yml");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelm::actions
