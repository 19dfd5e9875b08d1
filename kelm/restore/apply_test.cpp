#include "kelm/restore/apply.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/rfc3339.hpp"
#include "kelm/restore/settle.hpp"
#include "kelm/testkit/agent_standins.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testkit::eventually;

// Sets just what a pane starts from. The index comes from windowOf, and the agent and key are
// filled in by the tests that need them.
Pane paneIn(std::string cwd, std::string command = "bash", std::string args = "", bool active = false) {
  Pane p;
  p.cwd = std::move(cwd);
  p.command = std::move(command);
  p.args = std::move(args);
  p.active = active;
  return p;
}

// Numbers the panes 0, 1, … in the order given. The window's own index stays at its default, so a
// test that wants its windows told apart in log lines sets it itself.
Window windowOf(std::string name, std::string layout, std::vector<Pane> panes, bool active = false) {
  Window w;
  w.name = std::move(name);
  w.layout = std::move(layout);
  w.panes = std::move(panes);
  w.active = active;
  for (std::size_t i = 0; i < w.panes.size(); ++i) w.panes[i].index = int(i);
  return w;
}

class ApplyLive : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    // A shell with a line editor, so typing finds its prompt at once.
    ::setenv("SHELL", "/bin/bash", 1);
    home.emplace();
    agents.emplace(home->path);
    // -L names the socket of the fixture's server, so what Plan and Apply do lands there and not
    // on the default server of whoever runs the tests.
    run.emplace(tmux->Command(), std::vector<std::string>{"-L", socket});
  }
  void TearDown() override {
    TmuxServer::TearDown();
    agents.reset();
    home.reset();
  }
  // A two-pane layout as tmux writes it (with its checksum), of a server
  // that ends when the probe's session goes.
  std::string twoPaneLayout() {
    newSession("probe", {"-x", "120", "-y", "40"});
    // Of 120 columns the new pane takes 30 and the border 1, which leaves 89: the layout reads
    // 120x40,0,0{89x40,0,0,…,30x40,90,0,…}.
    EXPECT_TRUE(raw({"split-window", "-h", "-t", "=probe:", "-l", "30"}));
    std::string layout = value("=probe:", "#{window_layout}");
    killServer();
    return layout;
  }
  // The snapshot applied beside a session whose server has the pid, with
  // the lines it said; the server must be the one that was.
  void applyBeside(const Snapshot& snap, const std::string& pid, std::vector<std::string>& said) {
    // A failed ASSERT in here returns from this helper alone; the caller's own checks still run
    // after it.
    ApplyOptions o;
    o.Log = [&](const std::string& line) { said.push_back(line); };
    auto [res, err] = Apply(ctx, *run, snap, o);
    ASSERT_FALSE(err) << err->message();
    // A server that died and was started anew by the restore would have another pid and no
    // bystander session, so this one comparison catches both.
    EXPECT_EQ(value("=bystander:", "#{pid}"), pid) << "the server is the one that was";
  }
  // tmux expands a user option that is not set to an empty string, so "" stands for a mark that is
  // absent or cleared.
  std::string option(const std::string& target, const std::string& name) { return value(target, "#{" + name + "}"); }
  std::string screen(const std::string& pane) { return raw({"capture-pane", "-p", "-t", pane}).value_or(""); }

  std::optional<testkit::TempUserHome> home;
  std::optional<testkit::AgentStandIns> agents;
  std::optional<Exec> run;
};

TEST_F(ApplyLive, PlanOrdersLeadersFirstAndFillsOnlyAFreshShell) {
  Snapshot snap;
  // The test's server cannot be pid 1 started at 1, so the snapshot counts as one of an earlier
  // server. The other tests use the same pair.
  snap.server = {1, 1};
  Window one = windowOf("w", "", {paneIn("/"), paneIn("/", "claude")});
  one.panes[1].agent = Agent{"claude", ""};
  // b follows a but is listed before it, so the plan has to move it: the leaders keep their order
  // as a, busy, fresh, and b comes last.
  snap.sessions = {{"b", 0, "a", {}}, {"a", 0, "", {one}}, {"busy", 0, "", {one}}, {"fresh", 0, "", {one}}};
  newSession("busy");
  // busy and fresh are equally new; the second window is what makes busy a session in use, to be
  // skipped, while fresh may be filled.
  ASSERT_TRUE(raw({"new-window", "-t", "=busy:"}));
  newSession("fresh");
  auto created = internal::toInt(value("=fresh:", "#{session_created}"));
  // Times are counted from the moment tmux says fresh was created, so 899 is one second short of
  // 15 minutes and 900 is the first second at which the session no longer counts as fresh.
  auto at = [&](int seconds) { return Clock::time_point(std::chrono::seconds(created + seconds)); };

  auto steps = Plan(ctx, *run, snap, at(899));
  ASSERT_EQ(steps.size(), 4u);
  std::vector<std::string> order, actions;
  for (const auto& s : steps) {
    order.push_back(s.Session);
    actions.push_back(s.Action);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "busy", "fresh", "b"}));
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "skip", "fill", "group"}));
  EXPECT_EQ(steps[1].Windows, 1);
  EXPECT_EQ(steps[1].Panes, 2);
  EXPECT_EQ(steps[1].Agents, 1) << "a skipped step still counts the snapshot's session";
  EXPECT_EQ(Plan(ctx, *run, snap, at(900))[2].Action, "skip") << "15 minutes old";

  auto p = Probe(ctx, *run);
  // The matching pid is enough here: a start of 0 does not make it a different server.
  snap.server = {p.pid, 0};
  EXPECT_EQ(Plan(ctx, *run, snap, at(10))[2].Action, "skip") << "the snapshot's own server had it all along";
  snap.server = {1, 1};
  // The value is no valid stamp, and need not be: that the mark is there already rules out
  // filling.
  ASSERT_TRUE(raw({"set-option", "-w", "-t", "=fresh:", "@kelm_restored", "x"}));
  EXPECT_EQ(Plan(ctx, *run, snap, at(10))[2].Action, "skip") << "made by a restore";

  // A dry run counts what it would make and touches nothing.
  ApplyOptions o;
  o.DryRun = true;
  o.Now = at(10);
  auto before = sessionNames();
  auto [res, err] = Apply(ctx, *run, snap, o);
  EXPECT_FALSE(err);
  EXPECT_EQ(sessionNames(), before);
  // fresh still carries the mark and is skipped, so the figures are those of a alone: one window
  // with two panes. b shares a's windows and adds none.
  EXPECT_EQ(res.Windows, 1);
  EXPECT_EQ(res.Panes, 2);
  EXPECT_EQ(res.Counts, (Counts{0, 1, 0, 0}));
  EXPECT_EQ(res.Restored(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res.Skipped(), (std::vector<std::string>{"busy", "fresh"}));

  // The fresh session keeps its own window and gets the snapshot's beside it.
  ASSERT_TRUE(raw({"set-option", "-wu", "-t", "=fresh:", "@kelm_restored"}));
  o.DryRun = false;
  // By the real clock fresh is seconds old, and with its mark removed it is due to be filled
  // again.
  o.Now = Clock::now();
  auto [made, failed] = Apply(ctx, *run, snap, o);
  EXPECT_FALSE(failed);
  std::vector<std::string> actionsNow;
  for (const auto& s : made.Steps) actionsNow.push_back(s.Action);
  EXPECT_EQ(actionsNow, (std::vector<std::string>{"create", "skip", "fill", "group"}));
  EXPECT_EQ(value("=fresh:", "#{session_windows}"), "2");
  EXPECT_EQ(value("=fresh:1", "#{window_panes}"), "2");
  // The mark goes on the window the restore made, at index 1, and not on the one that was there
  // before it.
  EXPECT_NE(value("=fresh:1", "#{@kelm_restored}"), "");
  EXPECT_EQ(value("=fresh:0", "#{@kelm_restored}"), "");
  EXPECT_EQ(value("=b:", "#{session_group}"), "a");
  // One window for a and one added to fresh; the group's share of a's window is not counted again.
  EXPECT_EQ(made.Windows, 2);
  EXPECT_EQ(made.Counts, (Counts{0, 2, 0, 0})) << "over the sessions made, not the group";
}

TEST_F(ApplyLive, RestoresWindowsPanesLayoutsAndResumesTheAgent) {
  std::string layout = twoPaneLayout();
  std::string work = home->path + "/work";
  // A quote and a command substitution in a folder's name: if the path were typed or passed to a
  // shell unquoted, touch would leave a file named pwned.
  std::string odd = home->path + "/a'$(touch pwned)";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(home->path + "/.claude/projects/p");
  // The record is named after the agent's session id, x1abc. With it the resume line is entered as
  // well as typed; the settle test uses an id without a record, and there the line just waits at
  // the prompt.
  std::ofstream(home->path + "/.claude/projects/p/x1abc.jsonl") << "{}\n";

  Snapshot snap;
  snap.id = "1";
  snap.server = {1, 1};
  Pane claude = paneIn(work, "claude", "claude --model opus", true);
  claude.agent = Agent{"claude", "x1abc"};
  claude.key = "k-abc";
  Window edit = windowOf("edit", layout, {paneIn(work, "sleep", "sleep 1000"), claude});
  Window other = windowOf("odd", "", {paneIn(odd)}, true);
  Window gone = windowOf("gone", "", {paneIn(home->path + "/no/such")});
  // nobody is neither in the snapshot nor on the server, so the step for lost must fail, while
  // peer finds its leader work already made.
  snap.sessions = {{"work", 0, "", {edit, other, gone}}, {"peer", 0, "work", {}}, {"lost", 0, "nobody", {}}};

  ApplyOptions o;
  o.Resume = true;
  o.Stopped = Clock::now() - 1h;
  auto [res, err] = Apply(ctx, *run, snap, o);
  // An error does not void the result beside it: the sessions that were made are still listed and
  // counted.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("lost: has-session -t: can't find session")) << err->message();
  EXPECT_EQ(res.Restored(), (std::vector<std::string>{"work", "peer"}));
  EXPECT_EQ(res.Failed(), (std::vector<std::string>{"lost"}));
  // edit, odd and gone make three windows, with 2 + 1 + 1 = 4 panes. A missing folder does not
  // cost the window its pane.
  EXPECT_EQ(res.Windows, 3);
  EXPECT_EQ(res.Panes, 4);
  EXPECT_EQ(res.Agents, 1);
  EXPECT_EQ(res.Counts, (Counts{1, 0, 0, 1}));

  auto windows = raw({"list-windows", "-t", "=work:", "-F", "#{window_name}|#{window_active}|#{window_layout}|#{@kelm_restored}|#{@kelm_restored_agent}"});
  ASSERT_TRUE(windows);
  auto rows = mux::internal::lines(*windows);
  ASSERT_EQ(rows.size(), 3u);
  // The whole layout can be compared, pane numbers and checksum included, because the probe's
  // server was ended: the new server counts its panes from 0 again and edit is its first window.
  EXPECT_TRUE(rows[0].starts_with("edit|0|" + layout + "|")) << rows[0] << " want " << layout;
  EXPECT_TRUE(rows[0].ends_with("|claude"));
  EXPECT_TRUE(rows[1].starts_with("odd|1|")) << "the active window is selected";
  std::string stamp = option("=work:edit", "@kelm_restored");
  EXPECT_TRUE(parse_rfc3339(stamp)) << stamp;
  // Local time at zero offset may end in Z; otherwise the stamp ends like +02:00, with the colon
  // third from the end.
  EXPECT_TRUE(stamp.ends_with("Z") || stamp[stamp.size() - 3] == ':') << stamp;
  EXPECT_EQ(value("=peer:", "#{session_group}"), "work");
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"peer", "work"})) << "no follower without its leader";

  std::string agentPane = value("=work:edit.1", "#{pane_id}");
  EXPECT_EQ(value("=work:edit", "#{pane_id}"), agentPane) << "the active pane is selected";
  EXPECT_EQ(option(agentPane, "@kelm_resume_pane"), "claude");
  EXPECT_EQ(option(agentPane, "@kelm-key"), "k-abc");
  // The id is put in right behind the program's name and the arguments it ran with before follow,
  // so the choice of model is kept.
  EXPECT_TRUE(eventually([&] { return agents->logged().find("claude --resume x1abc --model opus\n") != std::string::npos; }))
      << agents->logged() << screen(agentPane);
  EXPECT_NE(screen("=work:edit.0").find("was running: sleep 1000  (not started again)"), std::string::npos)
      << screen("=work:edit.0");
  EXPECT_EQ(value("=work:odd", "#{pane_current_path}"), odd);
  EXPECT_TRUE(eventually([&] { return screen("=work:gone").find("is gone; this pane starts in") != std::string::npos; }));
  // touch was given a relative path, so a substitution that ran would leave its file wherever that
  // shell stood. Hence the look into several folders.
  EXPECT_FALSE(std::filesystem::exists(odd + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(home->path + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(work + "/pwned"));
}

// A snapshot's names come from whatever named the windows: a program's
// argv[0], a job's title, a person's rename. tmux expands formats in them.
TEST_F(ApplyLive, NamesAndFoldersOfASnapshotStandAsTheyAreAndRunNothing) {
  std::string marker = home->path + "/ran";
  std::string folder = home->path + "/f #{pane_id} #(touch " + marker + ")";
  std::filesystem::create_directories(folder);
  // One name for each thing tmux would rewrite: #(…) runs a command, #{…} expands a format, ##
  // shrinks to a single #, and #S is short for the session's name.
  const std::vector<std::string> names{"#(touch " + marker + ")", "#{pane_id}", "##", "x #S"};
  std::vector<Window> windows;
  for (const auto& n : names) windows.push_back(windowOf(n, "", {paneIn(folder), paneIn(folder)}));
  windows.back().active = true;
  Snapshot snap;
  snap.id = "1";
  snap.server = {1, 1};
  // The follower names its leader by the same odd string, so the name has to stay literal as a
  // target too, not just when the session is made.
  snap.sessions = {{"s#{session_id}##", 0, "", windows}, {"g#(touch " + marker + ")", 0, "s#{session_id}##", {}}};
  auto [res, err] = Apply(ctx, *run, snap, ApplyOptions{});
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"g#(touch " + marker + ")", "s#{session_id}##"}));
  // The = asks tmux for exactly this name; without it a target may also match as a prefix or a
  // pattern.
  auto listed = raw({"list-windows", "-t", "=s#{session_id}##:", "-F", "#{window_name}"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(mux::internal::lines(*listed), names);
  for (const auto& pane : mux::internal::lines(raw({"list-panes", "-s", "-t", "=s#{session_id}##:", "-F", "#{pane_id}"}).value_or("")))
    EXPECT_TRUE(eventually([&] { return value(pane, "#{pane_current_path}") == folder; })) << value(pane, "#{pane_current_path}");
  // tmux runs #(…) as a background job, so a look right after Apply could come before the file
  // does. The pause gives such a job time to show itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// tmux 3.3a's server dies on a layout that does not start with a hex number,
// every session on it with it: a snapshot's layout reaches select-layout only
// in tmux's own form.
TEST_F(ApplyLive, ALayoutNotInTmuxsFormIsLeftOutAndSaidSo) {
  std::string good = twoPaneLayout();
  // The bystander keeps a server running across the restore, and its pid shows afterwards whether
  // that server lived through it.
  newSession("bystander");
  std::string pid = value("=bystander:", "#{pid}");
  ASSERT_FALSE(pid.empty());
  // None opens with the four hex digits and comma of a checksum. The last is a complete two-pane
  // layout but for that, so having a sound body is not enough.
  const std::vector<std::string> bad{"x", ",120x40,0,0,1", "{120x40,0,0,1}", "x120x40,0,0{89x40,0,0,1,30x40,90,0,2}"};
  std::vector<Window> windows;
  for (const auto& l : bad) windows.push_back(windowOf("w", l, {paneIn(home->path), paneIn(home->path)}));
  // A good layout after the bad ones shows that a refusal touches its own window and no later one.
  windows.push_back(windowOf("kept", good, {paneIn(home->path), paneIn(home->path)}));
  for (std::size_t i = 0; i < windows.size(); ++i) windows[i].index = int(i);
  Snapshot snap;
  snap.id = "1";
  snap.server = {1, 1};
  snap.sessions = {{"work", 0, "", windows}};
  std::vector<std::string> said;
  applyBeside(snap, pid, said);
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"bystander", "work"}));
  // Four refused layouts give four lines; the fifth window, kept, adds none.
  ASSERT_EQ(said.size(), bad.size());
  EXPECT_EQ(said[0], "restore: the layout of window 0 of session \"work\" is not one tmux takes (no checksum): left tiled");
  auto layouts = mux::internal::lines(raw({"list-windows", "-t", "=work:", "-F", "#{window_layout}"}).value_or(""));
  ASSERT_EQ(layouts.size(), windows.size());
  // Its panes have new numbers; their places are the snapshot's.
  EXPECT_NE(layouts.back().find(",120x40,0,0{89x40,0,0,"), std::string::npos) << layouts.back() << " want " << good;
  EXPECT_NE(layouts.back().find(",30x40,90,0,"), std::string::npos) << layouts.back() << " want " << good;
}

// tmux 3.3a makes a pane as many lines tall as its layout says: a snapshot's
// layout of eight-digit heights takes the server down, every session with
// it, and six digits take it 100 MB.
TEST_F(ApplyLive, ALayoutTooLargeForTmuxIsLeftOutAndSaidSo) {
  newSession("bystander");
  std::string pid = value("=bystander:", "#{pid}");
  ASSERT_FALSE(pid.empty());
  // Each begins with four hex digits and a comma, so it is the size that has to be refused, not a
  // missing checksum. Even the smallest of the heights, 999999, is far over the limit of 10000.
  const std::vector<std::string> huge{
      "a002,80x99999999,0,0{40x99999999,0,0,1,39x99999999,41,0,2}",
      "878e,999999999x999999999,0,0{499999999x999999999,0,0,1,499999999x999999999,500000000,0,2}",
      "b958,80x999999,0,0{40x999999,0,0,1,39x999999,41,0,2}"};
  // Each as a session's first window, which is made at the layout's size,
  // and as a window added to it.
  Snapshot snap;
  snap.id = "1";
  snap.server = {1, 1};
  for (std::size_t i = 0; i < huge.size(); ++i) {
    std::vector<Window> windows{windowOf("first", huge[i], {paneIn(home->path), paneIn(home->path)}),
                                windowOf("added", huge[i], {paneIn(home->path), paneIn(home->path)})};
    windows[1].index = 1;
    snap.sessions.push_back({"huge" + std::to_string(i), 0, "", windows});
  }
  std::vector<std::string> said;
  applyBeside(snap, pid, said);
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"bystander", "huge0", "huge1", "huge2"}));
  // Two windows in each of three sessions make six lines: the first window is checked as well as
  // the added one.
  ASSERT_EQ(said.size(), 2 * huge.size());
  EXPECT_EQ(said[0],
            "restore: the layout of window 0 of session \"huge0\" is not one tmux takes (a size or offset over 10000): "
            "left tiled");
  for (std::size_t i = 0; i < huge.size(); ++i) {
    std::string session = "=huge" + std::to_string(i) + ":";
    auto rows = mux::internal::lines(
        raw({"list-windows", "-t", session, "-F", "#{window_panes} #{window_width}x#{window_height}"}).value_or(""));
    ASSERT_EQ(rows.size(), 2u) << session;
    for (const auto& row : rows) {
      int panes = 0, width = 0, height = 0;
      // A row reads like "2 80x24"; all three numbers must be found, or the comparisons below
      // would be made with zeros and pass.
      ASSERT_EQ(std::sscanf(row.c_str(), "%d %dx%d", &panes, &width, &height), 3) << row;
      EXPECT_EQ(panes, 2) << session << " " << row;
      EXPECT_LE(width, 10000) << session << " " << row;
      EXPECT_LE(height, 10000) << session << " " << row;
    }
  }
}

TEST_F(ApplyLive, SettleClearsTheMarksOnceTheWindowsMovedOn) {
  Snapshot snap;
  snap.server = {1, 1};
  Pane typedOnly = paneIn("/", "claude");
  // No record for this id exists in the temporary home, so the line is typed without being
  // entered.
  typedOnly.agent = Agent{"claude", "nowhere"};
  snap.sessions = {{"plain", 0, "", {windowOf("w", "", {paneIn("/"), paneIn("/")})}},
                   {"agent", 0, "", {windowOf("a", "", {typedOnly, paneIn("/")})}}};
  ApplyOptions o;
  o.Resume = true;
  // Taken once: the restore's stamp and the times given to Settle all count from this same moment.
  auto now = Clock::now();
  o.Now = now;
  auto [res, err] = Apply(ctx, *run, snap, o);
  ASSERT_FALSE(err) << err->message();
  // The one agent shows in two of the counts, where in the first test an agent without an id
  // showed in one.
  EXPECT_EQ(res.Counts, (Counts{0, 1, 1, 0}));
  std::string agentPane = value("=agent:a.0", "#{pane_id}");
  EXPECT_TRUE(eventually([&] { return screen(agentPane).find("claude --resume nowhere") != std::string::npos; }))
      << "typed, not entered";
  EXPECT_TRUE(agents->logged().empty());

  // 29 and 31 each stay a second clear of the 30 s limit, as the stamp is written only to the
  // second.
  EXPECT_EQ(Settle(ctx, *run, now + 29s), 0);
  EXPECT_EQ(option("=plain:w.0", "@kelm_restored_base"), "") << "nothing looked at before 30 s";
  EXPECT_EQ(Settle(ctx, *run, now + 31s), 0) << "the first look takes the bases";
  EXPECT_NE(option("=plain:w.0", "@kelm_restored_base"), "");
  // The command goes to pane 1, yet pane 0 loses its base as well: one pane moving on settles the
  // whole window.
  ASSERT_TRUE(raw({"send-keys", "-t", "=plain:w.1", "echo moved on", "Enter"}));
  // The 1 is returned by the call that clears the window, so the poll has to stop at that very
  // call. The agent's window is not in the number yet.
  EXPECT_TRUE(eventually([&] { return Settle(ctx, *run, now + 32s) == 1; }));
  EXPECT_EQ(option("=plain:w", "@kelm_restored"), "");
  EXPECT_EQ(option("=plain:w.0", "@kelm_restored_base"), "");
  EXPECT_NE(option("=agent:a", "@kelm_restored"), "") << "the agent's line waits to be run";

  // Running the typed line lets the agent's window settle too.
  ASSERT_TRUE(raw({"send-keys", "-t", agentPane, "Enter"}));
  EXPECT_TRUE(eventually([&] { return agents->logged().find("claude --resume nowhere") != std::string::npos; }));
  // plain was settled before, so this 1 is the agent's window. With it go the pane's resume mark
  // and both of the window's marks.
  EXPECT_TRUE(eventually([&] { return Settle(ctx, *run, now + 40s) == 1; }));
  EXPECT_EQ(option(agentPane, "@kelm_resume_pane"), "");
  EXPECT_EQ(option("=agent:a", "@kelm_restored_agent"), "");
  EXPECT_EQ(option("=agent:a", "@kelm_restored"), "");
}

}  // namespace
