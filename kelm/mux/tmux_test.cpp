/*
 * Exercises the session side of the tmux backend: which program is chosen, how views named
 * base__suffix are told from a user's sessions, and how sessions are listed, created, reaped and
 * ended. The Tmux tests work mainly on fixed text, names and argument lists. The TmuxLive tests
 * act on a real server behind the fixture's socket and check the result with raw commands. Some
 * tests change PATH or other environment variables, which belong to the whole process, and put
 * them back or unset them before they finish.
 */
#include "kelm/mux/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using kelm::testkit::TmuxServer;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Tmux, LookTmuxSkipsWhatCannotRunAndShims) {
  std::string d = testkit::tempDir("kelm-look");
  // A directory called tmux, which a check for mere existence or for execute bits would take for
  // the program.
  fs::create_directories(d + "/folder/tmux");
  fs::create_directories(d + "/plain");
  std::ofstream(d + "/plain/tmux") << "x";
  ::chmod((d + "/plain/tmux").c_str(), 0644);
  // Three runnable programs: one that should be found and two in folders that are to be passed
  // over, the last one under the home folder.
  for (auto sub : {"real", "shim", "home/.claude/claude-agent-teams-bin"}) {
    fs::create_directories(d + "/" + sub);
    std::ofstream(d + "/" + sub + "/tmux") << "#!/bin/sh\n";
    ::chmod((d + "/" + sub + "/tmux").c_str(), 0755);
  }
  std::string home = d + "/home";
  std::string teams = home + "/.claude/claude-agent-teams-bin";
  using internal::lookTmux;
  // The leading colons are empty PATH entries. They are skipped, as are the directory and the file
  // without an execute bit, until the real one is reached.
  EXPECT_EQ(lookTmux("::" + d + "/folder:" + d + "/plain:" + d + "/real", "", "", home), d + "/real/tmux");
  // The shim folder is written with a dot part and a closing slash, yet still matches the PATH
  // entry, so the two are compared as cleaned paths.
  EXPECT_EQ(lookTmux(d + "/shim:" + d + "/real", "", d + "/./shim/", home), d + "/real/tmux");
  // Finding only a shim gives an empty string, unlike finding nothing runnable at all, which gives
  // the bare name tmux further down.
  EXPECT_EQ(lookTmux(d + "/shim", "", d + "/shim", home), "");
  EXPECT_EQ(lookTmux(teams, "", "", home), "");
  // The second argument is the runtime's copy. It is the answer when the search of PATH yields
  // only a skipped folder, and also when PATH is empty.
  EXPECT_EQ(lookTmux(teams, "/opt/rt/tmux", "", home), "/opt/rt/tmux");
  EXPECT_EQ(lookTmux(d + "/plain", "", "", home), "tmux");
  EXPECT_EQ(lookTmux("", "/opt/rt/tmux", "", home), "/opt/rt/tmux");
  // Double slashes and the dot part go, c is cancelled by the two dots after it, and the closing
  // slash is dropped.
  EXPECT_EQ(internal::cleanPath("/a//b/./c/../d/"), "/a/b/d");
  // Going up from the root stays at the root.
  EXPECT_EQ(internal::cleanPath("/.."), "/");

  // An empty program, as lookTmux returns for a lone shim, makes a backend that reports itself
  // unavailable and answers an empty socket.
  Tmux shimOnly("", "");
  EXPECT_FALSE(shimOnly.Available());
  Ctx ctx;
  EXPECT_EQ(shimOnly.ServerSocket(ctx), "");
  fs::remove_all(d);
}

TEST(Tmux, NewTmuxMakesTheSocketFolder) {
  std::string d = testkit::tempDir("kelm-tmpdir");
  // Neither a nor b exists yet, so both levels have to be made.
  std::string sock = d + "/a/b";
  ::setenv("TMUX_TMPDIR", sock.c_str(), 1);
  ::setenv("VARLITH_START_DIR", d.c_str(), 1);
  auto t = NewTmux();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The folder holds the server's socket, so nobody but its owner gets access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(t->StartDir(), d);
  ::unsetenv("TMUX_TMPDIR");
  ::unsetenv("VARLITH_START_DIR");
  fs::remove_all(d);
}

TEST(Tmux, SimpleAnswersAndArgumentLists) {
  Tmux t("/usr/bin/tmux", "");
  EXPECT_EQ(t.ID(), "tmux");
  EXPECT_EQ(t.Label(), "tmux");
  EXPECT_EQ(t.Command(), "/usr/bin/tmux");
  EXPECT_TRUE(t.Persistent());
  EXPECT_TRUE(t.IndependentClientSize());
  EXPECT_EQ(t.Actions(), AllActions());
  // The client gets a session of its own, main__ab12, grouped with main so that both share
  // windows. The equals sign asks tmux for an exact name; without it main could also match a
  // longer name.
  EXPECT_EQ(t.AttachArgs("main", "ab12"),
            (std::vector<std::string>{"new-session", "-A", "-s", "main__ab12", "-t", "=main"}));
  // Takes two commands in this order: the view is made detached first, because a client can only
  // be switched to a session that exists.
  EXPECT_EQ(t.SwitchArgs("main", "local"),
            (std::vector<std::vector<std::string>>{{"new-session", "-d", "-s", "main__local", "-t", "=main"},
                                                    {"switch-client", "-t", "=main__local"}}));
  // A socket name in the options puts -L in front of the command. Phone1 contains a capital and is
  // no valid suffix, so the view is named anon.
  Tmux priv("/usr/bin/tmux", "", {"s1"});
  EXPECT_EQ(priv.AttachArgs("main", "Phone1"),
            (std::vector<std::string>{"-L", "s1", "new-session", "-A", "-s", "main__anon", "-t", "=main"}));

  Tmux ps("psmux", "", {"", true});
  EXPECT_EQ(ps.ID(), "psmux");
  EXPECT_FALSE(ps.IndependentClientSize());
  auto psActions = ps.Actions();
  // The detach action is missing from the psmux list.
  EXPECT_EQ(psActions.size(), 17u);
  EXPECT_EQ(std::find(psActions.begin(), psActions.end(), "detach"), psActions.end());
  // Here the client joins main itself and the client id goes unused, which fits the answer that
  // client sizes are not independent.
  EXPECT_EQ(ps.AttachArgs("main", "ab12"), (std::vector<std::string>{"new-session", "-A", "-s", "main"}));
  EXPECT_EQ(ps.SwitchArgs("main", "ab12"), (std::vector<std::vector<std::string>>{{"switch-client", "-t", "=main"}}));
}

TEST(Tmux, ViewNames) {
  EXPECT_EQ(ViewNameFor("main", "ab12"), "main__ab12");
  EXPECT_EQ(ViewNameFor("main", "Phone1"), "main__anon");
  EXPECT_EQ(ViewNameFor("main", ""), "main__anon");
  struct Case {
    // The name to judge, the base it is compared with, and the other names known. A valid suffix
    // alone is not enough: my__notes is a user's session as long as no my is known, while alt__x1
    // is a view because alt is among the others. An empty suffix or one with a capital makes no
    // view.
    std::string name, base;
    std::vector<std::string> others;
    bool want;
  } cases[] = {
      {"main__ab12", "main", {}, true},
      {"main__Bad", "main", {}, false},
      {"main__", "main", {}, false},
      {"main-mobile", "main", {}, true},
      {"main", "main", {"main", "main__ab12"}, false},
      {"main__ab12", "", {"main"}, false},
      {"alt__x1", "main", {"main", "alt", "alt__x1"}, true},
      {"my__notes", "", {}, false},
      {"my__notes", "other", {"other", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInternalView(c.name, c.base, c.others), c.want) << c.name << " " << c.base;
}

TEST(Tmux, ParseSessionsHidesViewsAndSorts) {
  std::string out =
      "work||1|0|100|vim|%3|/dev/pts/3|edit\n"
      "main|main|2|1|200|bash|%1|/dev/pts/1|shell\n"
      "main__ab12|main|2|1|201|bash|%1|/dev/pts/1|shell\n"
      "Beta||1|0|1|sh|%5|/dev/pts/5|a|b\n"
      "alpha||x|y|z|sh|%6||w\n"
      "Alpha||1|0|1|sh|%7||w\n"
      "main__Bad|main|2|0|1|sh|%8||w\n"
      "\n";
  // Fields are name, group, window count, attached, creation time, program, pane, terminal and
  // current window. The view main__ab12 is hidden; main__Bad stays because its suffix is not
  // valid, although it is in main's group.
  auto list = internal::parseSessions(out, false);
  // Sorting ignores case, and Alpha comes before alpha even though the input has them the other
  // way round.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "alpha", "Beta", "main", "main__Bad", "work"}));
  const auto& beta = list[2];
  // The last field keeps its bar instead of being cut at it.
  EXPECT_EQ(beta.CurrentWindow, "a|b");
  // This is alpha, whose counts are letters: unreadable numbers become 0 and the session stays
  // listed.
  EXPECT_EQ(list[1].Windows, 0);
  EXPECT_EQ(list[3].Windows, 2);
  EXPECT_EQ(list[3].Attached, 1);
  EXPECT_EQ(list[3].Created, 200);
  EXPECT_EQ(list[3].Pane, "%1");
  EXPECT_EQ(list[3].proc, "bash");
  // A line with nothing but a name still makes an entry. The flag set to true puts the session in
  // front of the pane id, as the next check shows.
  EXPECT_EQ(internal::parseSessions("solo\n", true)[0].Name, "solo");
  EXPECT_EQ(internal::parseSessions("s||1|0|1|sh|%2||w\n", true)[0].Pane, "s:%2");
}

TEST(Tmux, ViewsToReap) {
  // Fields are name, attached clients, last activity and group. The limit is inclusive: 10000 -
  // 9400 = 600 is reaped.
  const long long now = 10000;
  std::string out =
      "main|1|1|main\n"
      "main__ab12|0|9400|main\n"   // idle 600 s: reaped
      "main__cd34|0|9401|main\n"   // idle 599 s: kept
      "main__ef56|1|0|main\n"      // attached: kept
      "main__gh78|x|y|main\n"      // not numbers: no clients, active at 0
      "my__notes|0|0|\n"           // the user's own, outside any group
      "my__notes2|0|0|my__notes2\n"  // its own group's base
      "old__zz|0|0|old\n"          // its base is gone, the group remains
      "short|0\n";
  // For main__gh78 the activity reads as 0, which makes it idle for 10000 seconds. The line with
  // two fields is passed over.
  EXPECT_EQ(internal::viewsToReap(out, now, 600),
            (std::vector<std::string>{"main__ab12", "main__gh78", "old__zz"}));
}

TEST(Tmux, SessionsToKill) {
  std::string out =
      "main|main\nmain__ab12|main\nmain__|main\nmainframe|\nmain__notes|\nwork|main\nmain__x|other\n";
  // Both the name and the group have to fit. work is in main's group but not named after it,
  // main__notes has the name but no group, and main__x belongs to another group. main__ is ended
  // too, although its empty suffix would not count as a view in a listing.
  EXPECT_EQ(internal::sessionsToKill(out, "main"), (std::vector<std::string>{"main", "main__ab12", "main__"}));
  // The base already gone: its group still carries its name.
  EXPECT_EQ(internal::sessionsToKill("main__ab12|main\nmainframe|mainframe\n", "main"),
            (std::vector<std::string>{"main__ab12"}));
}

TEST(Tmux, WatcherClients) {
  auto m = WatcherClients(
      "attached,focused,control-mode,ignore-size,UTF-8|main\n"
      "control-mode,ignore-size|main\n"
      "attached,focused,UTF-8|main\n"
      "control-mode|work\n"
      "ignore-size,control-mode|work\n"
      "no-bar\n");
  // A client counts only with both control-mode and ignore-size set, in whichever order and among
  // other flags. That gives two for main; for work the first line lacks ignore-size, so one is
  // left.
  EXPECT_EQ(m["main"], 2);
  EXPECT_EQ(m["work"], 1);
}

using TmuxLive = TmuxServer;

TEST_F(TmuxLive, ListingShowsBaseSessionsOnly) {
  newSession("main");
  newSession("work");
  newView("main__ab12", "main");
  newSession("Beta");
  newSession("alpha");
  newSession("Alpha");
  auto list = tmux->ListSessions(ctx);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "alpha", "Beta", "main", "work"}));
  for (const auto& s : list) {
    EXPECT_EQ(s.Windows, 1) << s.Name;
    // Guards against a creation time read from the wrong field or falling back to 0.
    EXPECT_GT(s.Created, 1600000000) << s.Name;
    EXPECT_TRUE(s.Pane.starts_with('%')) << s.Name;
  }
  EXPECT_TRUE(tmux->HasSession(ctx, "main"));
  EXPECT_TRUE(tmux->HasSession(ctx, "main__ab12"));
  EXPECT_FALSE(tmux->HasSession(ctx, "mai"));  // no prefix matching
  auto panes = tmux->PanesBySession(ctx);
  ASSERT_TRUE(panes);
  // Sessions of one group share their windows, so the view has the same panes as its base.
  EXPECT_EQ((*panes)["main"], (*panes)["main__ab12"]);
  EXPECT_EQ((*panes)["main"].size(), 1u);
}

TEST_F(TmuxLive, ListingsAnswerEmptyWithoutAServer) {
  EXPECT_TRUE(tmux->ListSessions(ctx).empty());
  EXPECT_TRUE(tmux->ListWindows(ctx, "main", "ab12").empty());
  EXPECT_FALSE(tmux->HasSession(ctx, "main"));
  // Unlike the listings above, this one reports a failure, so no server can be told from a server
  // without panes.
  EXPECT_FALSE(tmux->PanesBySession(ctx));
  EXPECT_EQ(tmux->ServerSocket(ctx), "");
  // Ending a session that is not there counts as success: the wanted state already holds.
  EXPECT_TRUE(tmux->KillSession(ctx, "main"));
}

TEST_F(TmuxLive, KillSessionEndsItsViewsOnly) {
  newSession("main");
  newView("main__ab12", "main");
  newView("main__", "main");
  newSession("mainframe");
  newSession("main__notes");  // somebody's own session, not in main's group
  ASSERT_TRUE(tmux->KillSession(ctx, "main"));
  auto left = sessionNames();
  EXPECT_FALSE(contains(left, "main"));
  EXPECT_FALSE(contains(left, "main__ab12"));
  EXPECT_FALSE(contains(left, "main__"));
  EXPECT_TRUE(contains(left, "mainframe"));
  EXPECT_TRUE(contains(left, "main__notes"));
  // The name is checked first and refused, and the error repeats it as given.
  auto bad = tmux->KillSession(ctx, "main frame");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid session name: main frame");
}

TEST_F(TmuxLive, IdleViewCleanupSparesUserSessions) {
  newSession("main");
  newView("main__ab12", "main");
  newSession("my__notes");
  newSession("work");
  newSession("work__notes", {"-t", "=main"});  // grouped with another base: not a view of it
  // A listing reaps after 10 minutes only; this pass takes any idle view.
  tmux->ListSessions(ctx);
  EXPECT_TRUE(contains(sessionNames(), "main__ab12"));
  // With a limit of zero even a view made a moment ago is idle long enough, so age no longer
  // protects anything. What spares the other sessions is their name and group alone.
  tmux->reapViews(ctx, std::chrono::seconds(0));
  auto left = sessionNames();
  EXPECT_FALSE(contains(left, "main__ab12"));
  EXPECT_TRUE(contains(left, "main"));
  EXPECT_TRUE(contains(left, "my__notes"));
  EXPECT_TRUE(contains(left, "work"));
  EXPECT_TRUE(contains(left, "work__notes"));
}

TEST_F(TmuxLive, CreateSession) {
  // tmux expands formats in the start folder, so this name contains both a variable and a shell
  // command form that would be replaced if it were passed on unescaped.
  std::string start = dir + "/start #{session_name} #(true)";
  fs::create_directories(start);
  auto t = std::make_shared<Tmux>(tmux->Command(), start, TmuxOptions{socket});
  ASSERT_TRUE(t->CreateSession(ctx, "main"));
  EXPECT_TRUE(t->HasSession(ctx, "main"));
  // The folder as named, not its expansion.
  EXPECT_TRUE(eventually([&] { return value("=main:", "#{pane_current_path}") == start; }))
      << value("=main:", "#{pane_current_path}");
  // These options are read back from the server to show that creating the first session also
  // prepared it.
  EXPECT_EQ(raw({"show-options", "-gwv", "window-size"}), "latest\n");
  EXPECT_EQ(raw({"show-options", "-gwv", "aggressive-resize"}), "on\n");
  EXPECT_NE(raw({"show-options", "-s", "terminal-features"}).value_or("").find("hyperlinks"), std::string::npos);
  EXPECT_EQ(raw({"show-options", "-v", "-t", "=main:", "default-command"}),
            std::string(internal::kSessionShell) + "\n");
  // An existing name succeeds without making anything.
  ASSERT_TRUE(t->CreateSession(ctx, "main"));
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"main"}));

  // A start folder that is not a folder is left out.
  auto plain = std::make_shared<Tmux>(tmux->Command(), dir + "/missing", TmuxOptions{socket});
  // A name with a leading dash is allowed, though tmux could take it for an option; creating,
  // finding and ending it must all cope with that.
  ASSERT_TRUE(plain->CreateSession(ctx, "-lead"));
  EXPECT_TRUE(plain->HasSession(ctx, "-lead"));
  EXPECT_TRUE(plain->KillSession(ctx, "-lead"));
  EXPECT_FALSE(plain->HasSession(ctx, "-lead"));

  // The literal is split after \x01 because the escape would otherwise take the b as another hex
  // digit. A hash starts a format and a dot separates window from pane in a target, so neither may
  // be in a name.
  for (std::string bad : {"a#b", "a\x01" "b", "", "a.b", "-t=x"}) {
    auto r = t->CreateSession(ctx, bad);
    ASSERT_FALSE(r) << quote(bad);
    EXPECT_EQ(r.error().message(), "invalid session name: " + bad);
  }
  // None of the refused names left a session behind.
  EXPECT_EQ(sessionNames(), (std::vector<std::string>{"main"}));
}

TEST_F(TmuxLive, CreateSessionAsksOnceAndPreparesEachServerOnce) {
  // tmux through a wrapper that counts its runs.
  std::string log = dir + "/runs", wrapper = dir + "/counting-tmux";
  // Adds one line to the log for each run, then hands all arguments to the real program, so the
  // backend behaves as usual while its runs can be counted.
  std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << log << "'\nexec '" << tmux->Command() << "' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  auto runs = [&] {
    std::ifstream f(log);
    return int(std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
  };
  Tmux t(wrapper, "", TmuxOptions{socket});
  ASSERT_TRUE(t.CreateSession(ctx, "main"));
  int first = runs();
  ASSERT_TRUE(t.CreateSession(ctx, "main"));
  // Only the difference counts, since the first creation needs several runs whose number is not
  // fixed here.
  EXPECT_EQ(runs() - first, 1) << "a session that is there costs one question";
  // Another session on the same server: made, the options left as they are.
  raw({"set-option", "-g", "window-size", "largest"});
  ASSERT_TRUE(t.CreateSession(ctx, "work"));
  // Preparing the server again would have put latest back, so the value set by hand shows that
  // this step was skipped.
  EXPECT_EQ(raw({"show-options", "-gwv", "window-size"}), "largest\n");
  // A new server is prepared again.
  killServer();
  // The same object is used after the server has ended, so what it remembers as prepared has to
  // belong to one server and not to the object's lifetime.
  ASSERT_TRUE(t.CreateSession(ctx, "main"));
  EXPECT_EQ(raw({"show-options", "-gwv", "window-size"}), "latest\n");
}

TEST_F(TmuxLive, CreateSessionOnAProgramThatCannot) {
  std::string fake = dir + "/faketmux";
  std::ofstream(fake) << "#!/bin/sh\necho 'unknown command: new-session' >&2\nexit 1\n";
  ::chmod(fake.c_str(), 0755);
  Tmux t(fake, "");
  auto r = t.CreateSession(ctx, "main");
  ASSERT_FALSE(r);
  // The program's own error text is passed on in the message, together with the program's path.
  EXPECT_EQ(r.error().message(), fake + " cannot make a session (unknown command: new-session) -- try --mux zellij");
}

TEST_F(TmuxLive, AttachedLeavesOutTheWatchEngine) {
  newSession("main");
  newSession("work");
  // Clients are started inside panes, where TMUX is set and tmux refuses to attach within itself;
  // that is why the commands using this remove the variable first.
  std::string self = tmux->Command() + " -L " + socket;
  // Real clients, each running inside a pane of the same server.
  newSession("watch", {"env -u TMUX " + self + " -C attach-session -t =main -f ignore-size"});
  // A session made while the control client still identifies itself
  // crashes tmux 3.3a: the next one waits until it is attached.
  ASSERT_TRUE(eventually([&] { return value("=main:", "#{session_attached}") == "1"; }));
  newSession("person", {"env -u TMUX " + self + " attach-session -t =work"});
  ASSERT_TRUE(eventually([&] { return value("=work:", "#{session_attached}") == "1"; }));
  std::map<std::string, long long> attached;
  for (const auto& s : tmux->ListSessions(ctx)) attached[s.Name] = s.Attached;
  // tmux itself counted one client on main just before. It is a control client that ignores size,
  // so the listing takes it off; the ordinary client on work remains.
  EXPECT_EQ(attached["main"], 0);
  EXPECT_EQ(attached["work"], 1);
}

TEST_F(TmuxLive, RuntimeTmuxWhenPathHasNone) {
  std::string empty = dir + "/nopath";
  fs::create_directories(empty);
  // Copied into a string, because the pointer from getenv may no longer hold the old value once
  // PATH is set.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.c_str(), 1);
  ::setenv("VARLITH_TMUX_BIN", tmux->Command().c_str(), 1);
  // PATH matters only while the program is being chosen, so it is put back right after this call
  // and before the server starts.
  auto t = NewTmux({socket});
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("VARLITH_TMUX_BIN");
  EXPECT_EQ(t->Command(), tmux->Command());
  ASSERT_TRUE(t->Available());
  ASSERT_TRUE(t->CreateSession(ctx, "main"));
  EXPECT_EQ(names(t->ListSessions(ctx)), (std::vector<std::string>{"main"}));
}

// Stand-ins that answer -V as told and run the real tmux otherwise; a copy
// of the real tmux stands in for the pack's (the same version, another file).
TEST_F(TmuxLive, APathTmuxGivesWayToThePacksCopyOfItsVersionOnly) {
  // Links are resolved because this path is compared later with the program that /proc names for
  // the server, which is a resolved path.
  const std::string real = fs::canonical(look_path(tmux->Command()).value_or(tmux->Command())).string();
  // Writes a script that answers -V with the given text, or fails when that is empty, and runs the
  // real tmux for everything else. The mode lets a case make it not runnable.
  auto standIn = [&](const std::string& path, const std::string& says, int mode = 0755) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = -V ]; then " << (says.empty() ? "exit 1" : "echo '" + says + "'")
                        << "; exit 0; fi\nexec " << real << " \"$@\"\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    const char* path;     // what the PATH tmux says to -V ("" fails)
    const char* runtime;  // what the runtime's says; nullptr: there is none
    int mode;
    bool pack;
  };
  const Case cases[] = {
      {"tmux 3.3a", "tmux 3.3a", 0755, true},  {"tmux 3.4", "tmux 3.3a", 0755, false},
      {"", "tmux 3.3a", 0755, false},          {"tmux 3.3a", "tmux 3.3a", 0644, false},
      {"tmux 3.3a", nullptr, 0755, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs paths of its own: tmuxVersion remembers its answer per path for the life of
    // the process, so a rewritten script would still give the earlier case's version.
    const std::string at = dir + "/case" + std::to_string(++n);
    const std::string onPath = standIn(at + "/path/tmux", c.path);
    const std::string runtime = at + "/runtime/bin/tmux";
    if (c.runtime) standIn(runtime, c.runtime, c.mode);
    // The runtime's copy wins only if it can be run and both versions are known and equal. With
    // mode 0644 it is turned down before its version is asked.
    EXPECT_EQ(internal::preferPack(onPath, runtime, internal::tmuxVersion), c.pack ? runtime : onPath)
        << "PATH's says " << c.path << ", the runtime's " << (c.runtime ? c.runtime : "nothing");
  }
  EXPECT_EQ(internal::preferPack("", dir + "/case1/runtime/bin/tmux", internal::tmuxVersion), "")
      << "a shim passed over is not the PATH tmux of that version";

  // Through NewTmux, and which program then runs the server.
  const std::string copy = dir + "/runtime/bin/tmux";
  fs::create_directories(dir + "/runtime/bin");
  // A copy has its own inode, which is what sets it apart from the original. A hard link would
  // count as the same file and the checks below would find no difference.
  fs::copy_file(real, copy);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", fs::path(real).parent_path().c_str(), 1);
  ::setenv("VARLITH_TMUX_BIN", copy.c_str(), 1);
  auto pack = NewTmux({socket});
  ::setenv("PATH", (dir + "/case2/path").c_str(), 1);
  // The PATH tmux is now the script of the second case, whose version answer differs from the
  // copy's, so it is kept.
  auto other = NewTmux({socket});
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("VARLITH_TMUX_BIN");
  EXPECT_EQ(pack->Command(), copy);
  EXPECT_EQ(other->Command(), dir + "/case2/path/tmux");

  ASSERT_TRUE(pack->CreateSession(ctx, "main"));
  EXPECT_FALSE(ServerNotRunBy(ctx, *pack)) << "the pack's own server";
  // Same socket but another program: the server was started by the copy, so seen from the original
  // it is foreign.
  auto foreign = ServerNotRunBy(ctx, Tmux(real, "", {socket}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->program, copy);
  EXPECT_EQ(foreign->pid, pack->ServerPID(ctx));
  // The server must end first, since the next command would otherwise join the running one. The
  // fixture's own tmux then starts a new server.
  killServer();
  newSession("mine");
  foreign = ServerNotRunBy(ctx, *pack);
  ASSERT_TRUE(foreign) << "a server the machine's tmux started";
  EXPECT_EQ(foreign->program, real);
  ::setenv("PATH", fs::path(real).parent_path().c_str(), 1);
  // The lookup happens during this call, so PATH has to be right now and not just when the object
  // was made.
  EXPECT_FALSE(ServerNotRunBy(ctx, Tmux("tmux", "", {socket}))) << "a bare name is looked up on PATH";
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(TmuxLive, SocketPaths) {
  newSession("main");
  std::string sock = tmux->ServerSocket(ctx);
  // tmux puts its sockets in a folder named after the user's number, below the folder it is told
  // to use.
  EXPECT_EQ(sock, dir + "/sock/tmux-" + std::to_string(::getuid()) + "/" + socket);
  ::setenv("TMUX", "/nowhere,1,0", 1);
  // TMUX names the socket of the session a process runs in. Here it points elsewhere, and the
  // answer must not follow it.
  EXPECT_EQ(tmux->OutsideSocket(ctx), sock);
  ::unsetenv("TMUX");
  // The server's pid: the process that holds the socket open.
  int pid = tmux->ServerPID(ctx);
  ASSERT_GT(pid, 0);
  bool holds = false;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may close between listing and reading; the error code turns that into an empty
    // string instead of an exception.
    std::error_code ec;
    auto target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:")) holds = true;
  }
  EXPECT_TRUE(holds);
  EXPECT_NE(kelm::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find("tmux"), std::string::npos);
  raw({"kill-server"});
  // Zero stands for no server, which is why callers such as ServerNotRunBy test for a positive
  // pid.
  EXPECT_EQ(tmux->ServerPID(ctx), 0);
}

}  // namespace
