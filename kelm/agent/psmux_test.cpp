/*
 * Tests the adapter against a bash script that takes the place of psmux and is run as a real
 * process. The fixture writes the script, a version and a pane table into a temporary directory,
 * and the script logs its arguments there. Tests check both the answers and, through ran, which
 * commands were issued. Since ran empties the log, each check covers what happened after the one
 * before it.
 */
#include "kelm/agent/psmux.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"

namespace kelm::agent {
namespace {

namespace fs = std::filesystem;

// A psmux of our own for the adapter: it records every command line and
// answers from a pane table (pane id, tab, session), keeping one pane option.
const char* kStandIn = R"(#!/bin/bash
d=${0%/*}
for a in "$@"; do printf '%s\037' "$a"; done >> "$d/log"; echo >> "$d/log"
case "$1" in
  -V) cat "$d/version"; exit 0;;
  list-panes)
    if [ "$2" = "-a" ]; then cat "$d/panes"; exit 0; fi
    s="$4"; fmt="$6"
    while IFS=$'\t' read -r id sess; do
      [ "$sess" = "$s" ] || continue
      out=${fmt//'#{pane_id}'/$id}; out=${out//'#{session_name}'/$sess}
      printf '%s\n' "$out"
    done < "$d/panes"
    exit 0;;
  set-option)
    if [ -e "$d/no-options" ]; then echo "unknown option: @kelm-probe" >&2; exit 1; fi
    if [ "$2" = "-pu" ]; then rm -f "$d/option"; else printf '%s' "$6" > "$d/option"; fi
    exit 0;;
  show-options) [ -e "$d/forgets" ] || cat "$d/option" 2>/dev/null; exit 0;;
  display-message) echo "raw $*"; exit 0;;
esac
exit 0
)";

// The files beside the script steer it: panes is its table, no-options makes set-option fail, and
// forgets makes show-options print nothing.
class Psmux : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kelm-psmux-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so t must be a mutable string
    // and is copied to dir afterwards.
    ASSERT_TRUE(::mkdtemp(t.data()));
    dir = t;
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(dir + "/psmux") << kStandIn;
    fs::permissions(dir + "/psmux", fs::perms::owner_all);
    std::ofstream(dir + "/version") << "psmux 3.3.1\n";
    // %1 is in two sessions and %2 in one, which gives every test an ambiguous and a unique id.
    panes("%1\ta\n%1\tb\n%2\ta\n");
    orch = std::make_shared<PsmuxOrch>(ExecPsmux(dir + "/psmux"));
  }
  void TearDown() override { fs::remove_all(dir); }
  void panes(const std::string& table) { std::ofstream(dir + "/panes") << table; }
  // The script tests for existence, so empty content is enough.
  void touch(const std::string& name) { std::ofstream(dir + "/" + name) << ""; }
  // Every command line psmux was given since the last call.
  std::vector<std::vector<std::string>> ran() {
    std::vector<std::vector<std::string>> out;
    // A missing log means that nothing ran and reads as an empty list.
    std::string log = read_file(dir + "/log").value_or("");
    fs::remove(dir + "/log");
    std::size_t start = 0;
    while (start < log.size()) {
      auto nl = log.find('\n', start);
      std::string line = log.substr(start, nl - start);
      start = nl + 1;
      std::vector<std::string> args;
      std::size_t a = 0;
      // The script ends each argument with \037 instead of separating them with blanks, so
      // arguments that are empty or contain spaces come back intact.
      for (auto us = line.find('\037'); us != std::string::npos; us = line.find('\037', a)) {
        args.push_back(line.substr(a, us - a));
        a = us + 1;
      }
      out.push_back(args);
    }
    return out;
  }
  using Lines = std::vector<std::vector<std::string>>;
  // The command that sessions issues; finding it alone in the log shows that the adapter looked up
  // a pane and went no further.
  const std::vector<std::string> listing{"list-panes", "-a", "-F", "#{pane_id}\t#{session_name}"};

  std::string dir;
  std::shared_ptr<PsmuxOrch> orch;
  mux::Ctx ctx;
};

TEST_F(Psmux, CommandsNamePanesBySession) {
  auto list = orch->Tmux(ctx, {"list-panes", "-a", "-F", "#{pane_id}\t#{pane_current_command}"});
  ASSERT_FALSE(list.err) << list.err->message();
  EXPECT_EQ(list.out, "%2\ta\n") << "a pane id in two sessions is hidden";

  // The closing "-t" has no value after it and must stay as it is. The listing runs before
  // send-keys, hence back().
  auto sent = orch->Tmux(ctx, {"send-keys", "-t", "%2", "-l", "-t"});
  EXPECT_FALSE(sent.err);
  EXPECT_EQ(ran().back(), (std::vector<std::string>{"send-keys", "-t", "a:%2", "-l", "-t"}));

  auto two = orch->Tmux(ctx, {"send-keys", "-t", "%1", "x"});
  ASSERT_TRUE(two.err);
  EXPECT_EQ(two.err->message(), "pane %1 is in more than one psmux session (a, b): kelm cannot tell which is meant");
  EXPECT_EQ(ran(), Lines(1, listing)) << "nothing ran on the pane";

  auto none = orch->Tmux(ctx, {"set-option", "-p", "-t", "%9", "@x", "1"});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->message(), "can't find pane: %9");
  EXPECT_EQ(ran(), Lines(1, listing));

  for (const char* word : {"new-session", "new-window", "has-session"}) {
    auto refused = orch->Tmux(ctx, {word, "-t", "a"});
    ASSERT_TRUE(refused.err) << word;
    EXPECT_EQ(refused.err->message(),
              "kelm does not start workers on psmux yet (a session of their own would number its panes from %1 "
              "again): adopt an agent that runs here");
  }
  EXPECT_EQ(ran(), Lines{}) << "refused without running psmux";
}

TEST_F(Psmux, DisplayThroughListPanes) {
  auto d = orch->Tmux(ctx, {"display-message", "-p", "-t", "%2", "#{pane_id} in #{session_name}"});
  ASSERT_FALSE(d.err) << d.err->message();
  EXPECT_EQ(d.out, "%2 in a");
  EXPECT_EQ(ran(),
            (Lines{listing, {"list-panes", "-s", "-t", "a", "-F", "#{pane_id}\t#{pane_id} in #{session_name}"}}));

  // %1 is ambiguous as a bare id, but "b:%1" already names its session, so one list-panes call
  // answers it.
  d = orch->display(ctx, {"-p", "-t", "b:%1", "#{session_name}"});
  EXPECT_EQ(d.out, "b");
  EXPECT_EQ(ran().size(), 1u) << "a qualified pane needs no listing of all panes";

  // "=a:" has nothing after its colon, so it is no pane key and reaches psmux as given. The
  // newline comes from the script's echo, as raw output is not stripped.
  d = orch->display(ctx, {"-p", "-t", "=a:", "#{pane_id}"});
  EXPECT_EQ(d.out, "raw display-message -p -t =a: #{pane_id}\n");

  d = orch->display(ctx, {"-p", "-t", "%1", "#{pane_id}"});
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err->message().find("more than one psmux session"), std::string::npos);
  // Session a lists %1 and %2, so no row matches %5 and the error comes from display itself.
  d = orch->display(ctx, {"-p", "-t", "a:%5", "#{pane_id}"});
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "can't find pane: %5");

  // The launcher's runner on psmux goes the same way.
  PsmuxTmux runner(orch);
  auto r = runner.Run(ctx, {"display-message", "-p", "-t", "%2", "#{session_name}"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a");
  touch("no-options");
  // The prefix is made of the first two arguments. The rest is the script's fixed text, which
  // names @kelm-probe even though @k was set.
  auto bad = runner.Run(ctx, {"set-option", "-p", "-t", "a:%2", "@k", "1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "set-option -p: unknown option: @kelm-probe");
}

TEST_F(Psmux, KeysOfTheWatchEngine) {
  // bare does not query psmux, so known_ has to be filled first.
  ASSERT_TRUE(orch->sessions(ctx));
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"a:%2", "%2"}, {"a:%1", ""}, {"b:%2", ""}, {"a:%7", "%7"}, {"plain", "plain"}, {"a:x", "a:x"}, {":%2", ":%2"},
  };
  // "b:%2" is empty because the listing puts %2 in a alone, and "a:%7" passes because the listing
  // lacks %7. The last three are not session:%N and come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(orch->bare(c.key), c.want) << c.key;

  // Both keys of %1 drop out, since neither session has that id to itself.
  auto agents = orch->agents(ctx, {{"a:%2", "claude"}, {"a:%1", "codex"}, {"b:%1", "codex"}});
  EXPECT_EQ(agents, (std::map<std::string, std::string>{{"%2", "claude"}}));

  // These two functions look at the map alone, so ids missing from the pane table work here.
  std::map<std::string, std::string> byKey = {{"a:%7", "claude"}, {"b:%7", "codex"}, {"a:%3", "claude"}};
  EXPECT_EQ(watched(byKey, "%3"), "a:%3");
  EXPECT_EQ(watched(byKey, "%7"), "");
  EXPECT_EQ(watched(byKey, "x:%3"), "x:%3");
  auto of = [&] { return byKey; };
  EXPECT_EQ(watchedOf(of, "%7"), "%7");
  EXPECT_EQ(watchedOf(of, "%3"), "a:%3");
  EXPECT_EQ(watchedOf(of, "%4"), "%4");
}

TEST_F(Psmux, Probe) {
  EXPECT_EQ(psmuxProbe(ctx, *orch), std::make_pair(true, std::string()));
  auto lines = ran();
  // The five are the version, the listing, then set, show and unset. %1 sorts first but is in two
  // sessions, so the probe settles on a:%2.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], (std::vector<std::string>{"set-option", "-p", "-t", "a:%2", "@kelm-probe", "1"}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{"show-options", "-pqv", "-t", "a:%2", "@kelm-probe"}));
  EXPECT_EQ(lines[4], (std::vector<std::string>{"set-option", "-pu", "-t", "a:%2", "@kelm-probe"}));
  EXPECT_FALSE(fs::exists(dir + "/option")) << "the probe option is removed again";

  struct Case {
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {[&] { touch("forgets"); }, "psmux 3.3.1 took a pane option but gave back \"\""},
      {[&] { touch("no-options"); },
       "psmux 3.3.1 does not keep pane options (set-option -p @kelm-probe: unknown option: @kelm-probe)"},
      {[&] { panes(""); }, "psmux 3.3.1 has no pane to try a pane option on"},
      {[&] { panes("%1\ta\n%1\tb\n"); }, "psmux 3.3.1: every pane id is in more than one session"},
      {[&] {
         // A version line that does not start with psmux leaves the default wording, and the empty
         // table ends the probe at a message that shows it.
         panes("");
         std::ofstream(dir + "/version") << "tmux 3.4\n";
       },
       "psmux a version that does not say has no pane to try a pane option on"},
  };
  for (const auto& c : cases) {
    // Rebuilds the directory by hand so that a file such as forgets does not carry over into the
    // next case. The arrange functions read dir when called, so they must run after SetUp.
    TearDown();
    SetUp();
    c.arrange();
    EXPECT_EQ(psmuxProbe(ctx, *orch), std::make_pair(false, c.why));
  }
}

}  // namespace
}  // namespace kelm::agent
