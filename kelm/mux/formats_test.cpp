/*
 * Checks the escaping of tmux formats first on plain strings and argument lists, then against a
 * live tmux server. The live test gives windows, a session and folders names that tmux would
 * expand, reads them back, and looks for a marker file that a started shell job would have
 * created. A name that reads back changed, or a marker that exists, fails it.
 */
#include "kelm/mux/formats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(Formats, LiteralFormatKeepsStylesAndDoublesTheRest) {
  EXPECT_EQ(literalFormat("a#{b}#"), "a##{b}##");
  EXPECT_EQ(literalFormat("plain"), "plain");
  EXPECT_EQ(literalFormat("#(touch x)##"), "##(touch x)####");
  // Styles and the runs of "#" before them stand as they are in tmux.
  EXPECT_EQ(literalFormat("#[fg=red]x##[y"), "#[fg=red]x##[y");
  // The closing ";" is left alone here; only literalArgs gives it a meaning.
  EXPECT_EQ(literalFormat("a;"), "a;");
}

TEST(Formats, OnlyTheArgumentsTmuxExpandsAreEscaped) {
  struct Case {
    V in, want;
  };
  // Each case is the list handed in and the list wanted back; where the two are equal, nothing in
  // it may be touched.
  const std::vector<Case> cases{
      // Names and folders; the template and the command stay kelm's own.
      {{"new-window", "-d", "-t", "=s:", "-n", "w#(x)", "-c", "/d#{y}", "-P", "-F", "#{pane_id}", "--", "echo #(z)"},
       {"new-window", "-d", "-t", "=s:", "-n", "w##(x)", "-c", "/d##{y}", "-P", "-F", "#{pane_id}", "--", "echo #(z)"}},
      {{"new-session", "-dP", "-s#S", "-n", "##", "-F", "#{pane_id}"},
       {"new-session", "-dP", "-s##S", "-n", "####", "-F", "#{pane_id}"}},
      {{"new", "-d", "-s", "a", "-t", "=#{b}"}, {"new", "-d", "-s", "a", "-t", "=#{b}"}},
      {{"split-window", "-h", "-c", "#{pane_current_path}"}, {"split-window", "-h", "-c", "#{pane_current_path}"}},
      {{"respawn-pane", "-k", "-c", "#x", "-t", "%1", "cmd #x"}, {"respawn-pane", "-k", "-c", "##x", "-t", "%1", "cmd #x"}},
      {{"rename-window", "-t", "=v:", "--", "#{pane_id}"}, {"rename-window", "-t", "=v:", "--", "##{pane_id}"}},
      {{"rename-session", "-t", "=v", "#(x)"}, {"rename-session", "-t", "=v", "##(x)"}},
      {{"select-pane", "-t", "%1", "-T", "#W"}, {"select-pane", "-t", "%1", "-T", "##W"}},
      // Values only -F expands.
      {{"set-option", "-w", "-t", "%1", "@k", "#{x}"}, {"set-option", "-w", "-t", "%1", "@k", "#{x}"}},
      {{"set-option", "-Fw", "-t", "%1", "@k", "#{x}"}, {"set-option", "-Fw", "-t", "%1", "@k", "##{x}"}},
      {{"display-message", "-p", "#{pane_id}"}, {"display-message", "-p", "#{pane_id}"}},
      {{"send-keys", "-t", "%1", "-l", "--", "#(x)"}, {"send-keys", "-t", "%1", "-l", "--", "#(x)"}},
      // Each command of a list by its own table; a final ";" ends one.
      {{"has-session", "-t", "=#a", ";", "new-session", "-d", "-s", "#a", ";", "display-message", "-p", "#{b}"},
       {"has-session", "-t", "=#a", ";", "new-session", "-d", "-s", "##a", ";", "display-message", "-p", "#{b}"}},
      {{"rename-window", "-t", "=v:", "a#;", "new-window", "-n", "#b\\;"},
       {"rename-window", "-t", "=v:", "a##;", "new-window", "-n", "##b\\;"}},
      {{}, {}},
      {{"new-window", "-n"}, {"new-window", "-n"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.in) line += quote(a) + " ";
    EXPECT_EQ(literalArgs(c.in), c.want) << line;
  }
}

// Through a control-mode client, as the agent speaks to tmux, a job in a
// name runs for sure; a process client may end before it starts.
class FormatsLive : public testkit::TmuxServer {};

TEST_F(FormatsLive, NamesAndFoldersReadBackAsGivenAndRunNothing) {
  newSession("base");
  tmux->UseControl("base");
  tmux->ConnectControl();
  std::string marker = dir + "/ran";
  // marker holds a slash, so this is a chain of nested folders whose last is "ran)";
  // create_directories makes them all, and none of them is the marker itself.
  std::string folder = dir + "/f #{pane_id} #(touch " + marker + ")";
  fs::create_directories(folder);
  OnServer on(tmux);
  // A shell job, a field, a bare run of "#" and the one-letter alias "#W": forms tmux would
  // rewrite if they were not escaped.
  const V names{"#(touch " + marker + ")", "#{pane_id}", "##", "a #W b"};
  for (const auto& name : names) {
    // -F is a template and still expands, so the answer is the new pane's id, used as the target
    // below.
    auto pane = on.Run(ctx, {"new-window", "-d", "-t", "=base:", "-n", name, "-c", folder, "-P", "-F", "#{pane_id}"});
    ASSERT_TRUE(pane) << pane.error().message();
    std::string id(trim(*pane));
    EXPECT_EQ(value(id, "#{window_name}"), name);
    // The path is polled for, as tmux takes it from the process in the pane, which may still be
    // starting.
    EXPECT_TRUE(testkit::eventually([&] { return value(id, "#{pane_current_path}") == folder; }))
        << value(id, "#{pane_current_path}");
    // The added "!" makes the new name differ from the old, so a rename without effect would show.
    ASSERT_TRUE(on.Run(ctx, {"rename-window", "-t", id, "--", name + "!"}));
    EXPECT_EQ(value(id, "#{window_name}"), name + "!");
  }
  auto made = on.Run(ctx, {"new-session", "-d", "-s", "s#{pane_id}", "-n", "#(touch " + marker + ")", "-c", folder});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(value("=s#{pane_id}:", "#{session_name}|#{window_name}"), "s#{pane_id}|#(touch " + marker + ")");
  // A shell job runs in the background and could touch the marker after tmux has answered, so its
  // absence is checked only after a wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
