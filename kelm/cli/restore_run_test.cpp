// kelm restore as a user runs it: the real kelm program restoring a snapshot
// written by hand for a tmux server that no longer runs, into a real tmux
// server on the default socket of a private socket folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/testkit/agent_standins.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

// Started again as "tmux -C attach-session -f ignore-size ..." with this
// variable set, the test program is an old server's left-over control client
// that still holds the socket: it takes every connection and drops it at
// once, so tmux clients find that the server "exited unexpectedly", until
// the terminate signal ends it.
const bool kHeldSocket = [] {
  // This runs while globals are initialised, before main and so before any test. Without the
  // variable it returns at once; with it the loop below never ends and no test runs in that
  // process.
  const char* path = std::getenv("KELM_TEST_HELD_SOCKET");
  if (!path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
  // Static because a signal handler cannot capture. The handler removes the socket file, so that a
  // new tmux server can take the path, and uses only calls that are allowed inside a handler.
  static std::string held = path;
  ::signal(SIGTERM, [](int) {
    ::unlink(held.c_str());
    ::_exit(0);
  });
  ::alarm(120);  // never outlives a test that failed before ending it
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}();

using namespace kelm;
using namespace std::chrono_literals;
using testkit::eventually;

using kelm::clitest::D, kelm::clitest::Y, kelm::clitest::R;

// Gives each test a home and a tmux socket folder of its own, so that the real kelm and tmux
// programs meet on a default server that belongs to the test and not to the person running it.
class RestoreRun : public ::testing::Test {
 protected:
  // TMUX and TMUX_PANE are removed because, when the tests are started inside tmux, they would
  // point clients at that outer server. The socket folder is made here, as tmux creates only its
  // own tmux-<uid> folder within it.
  void SetUp() override {
    ::setenv("TMUX_TMPDIR", (home.path + "/sock").c_str(), 1);
    std::filesystem::create_directories(home.path + "/sock");
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::setenv("SHELL", "/bin/bash", 1);
    snapshots = home.path + "/.varlith/snapshots";
    std::filesystem::create_directories(snapshots);
  }
  // kill-server has to run while TMUX_TMPDIR is still set, or it would address another server. The
  // second call covers servers on other sockets in the folder, such as "probe".
  void TearDown() override {
    (void)tmux({"kill-server"});
    testkit::endTmuxServers(home.path + "/sock");
    ::unsetenv("TMUX_TMPDIR");
  }

  // A program that cannot be run fails the test but still gives an empty result, so the checks
  // after it can go on. A status other than 0 is no failure here, as some tests expect one.
  RunResult kelm_(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 90s;
    auto r = run(o);
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  }
  // Gives nullopt both when tmux could not be run and when it reported an error, which the tests
  // use to see that no server answers. The output is trimmed, so expected texts have no final line
  // break.
  std::optional<std::string> tmux(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 10s;
    auto r = run(o);
    if (!r || !r->ok()) return std::nullopt;
    return std::string(trim(r->out));
  }
  std::string value(const std::string& target, const std::string& format) {
    return tmux({"display-message", "-p", "-t", target, format}).value_or("");
  }
  // A two-pane layout as tmux writes it, from a server that is gone again.
  std::string layout() {
    // The layout text starts with a checksum, so it is taken from a real server instead of being
    // written by hand. The socket name "probe" keeps the default server from starting before the
    // restore.
    EXPECT_TRUE(tmux({"-L", "probe", "new-session", "-d", "-x", "100", "-y", "30"}));
    EXPECT_TRUE(tmux({"-L", "probe", "split-window", "-v"}));
    std::string l = tmux({"-L", "probe", "display-message", "-p", "#{window_layout}"}).value_or("");
    (void)tmux({"-L", "probe", "kill-server"});
    return l;
  }
  // A snapshot file in the store's own format.
  void writeSnapshot(const std::string& id, int64_t taken, const std::string& body) {
    // The id is also written without quotes as "first", so it must be a plain number. Pid 999999
    // with start 1 stands for the server that is gone.
    std::ofstream(snapshots + "/" + id + ".json")
        << "{\n \"v\": 1,\n \"id\": \"" << id << "\",\n \"taken\": " << taken << ",\n \"first\": " << id
        << ",\n \"server\": {\n  \"pid\": 999999,\n  \"start\": 1\n },\n \"sessions\": " << body << "\n}";
  }

  // Must stay above agents, whose initialiser reads home.path; members are built in the order they
  // are declared.
  testkit::TempUserHome home;
  testkit::AgentStandIns agents{home.path};
  std::string snapshots;
};

// One snapshot goes through pending, restore, dry run, a second restore, the list and a refused
// decline. Each step depends on the state the one before it left, so the order cannot be changed
// freely.
TEST_F(RestoreRun, RestoresASnapshotOfAServerThatIsGone) {
  // The folder name holds a quote and a command substitution. If it reached a shell without proper
  // quoting, a file named pwned would appear, which is looked for further down.
  std::string work = home.path + "/work", odd = home.path + "/a'$(touch pwned)";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(home.path + "/.claude/projects/p");
  // Gives conversation x1abc a record on disk, as the counts of 1 resumed and 0 typed below
  // expect.
  std::ofstream(home.path + "/.claude/projects/p/x1abc.jsonl") << "{}\n";
  std::string lay = layout();
  ASSERT_FALSE(lay.empty());
  int64_t taken = unix_millis() - 60000;
  std::string id = "1700000000000";
  // The totals checked below come from here: "work" has 2 windows with 2 + 1 panes, "notes" and
  // "odd" have one of each, which makes 4 windows and 5 panes.
  writeSnapshot(id, taken, R"([
  {"name": "work", "created": 1, "windows": [
   {"index": 0, "name": "edit", "layout": ")" + lay + R"(", "active": true, "panes": [
    {"index": 0, "id": "%1", "active": true, "cwd": ")" + work + R"(", "command": "claude", "args": "claude --model opus", "agent": {"kind": "claude", "id": "x1abc"}},
    {"index": 1, "id": "%2", "active": false, "cwd": ")" + work + R"(", "command": "sleep", "args": "sleep 1000"}]},
   {"index": 1, "name": "logs", "layout": "", "active": false, "panes": [
    {"index": 0, "id": "%3", "active": true, "cwd": ")" + work + R"(", "command": "bash"}]}]},
  {"name": "notes", "created": 1, "windows": [
   {"index": 0, "name": "n", "layout": "", "active": true, "panes": [
    {"index": 0, "id": "%4", "active": true, "cwd": "/no/such/folder", "command": "bash"}]}]},
  {"name": "odd", "created": 1, "windows": [
   {"index": 0, "name": "o", "layout": "", "active": true, "panes": [
    {"index": 0, "id": "%5", "active": true, "cwd": ")" + odd + R"(", "command": "bash"}]}]}
 ])");

  auto pending = kelm_({"restore", "--pending", "--json"});
  EXPECT_EQ(pending.exit_code, 0) << pending.err;
  // Compared as a whole, so the order of the keys, the indent and the final line break are checked
  // along with the values.
  EXPECT_EQ(pending.out, "{\n  \"pending\": {\n    \"id\": \"" + id + "\",\n    \"taken\": " + std::to_string(taken) +
                             ",\n    \"first\": " + id +
                             ",\n    \"sessions\": [\n      \"work\",\n      \"notes\",\n      \"odd\"\n    ],\n"
                             "    \"windows\": 4,\n    \"panes\": 5,\n    \"agents\": {\n      \"claude\": 1\n    },\n"
                             "    \"resumes\": 1,\n    \"typed\": 0,\n    \"runs\": []\n  }\n}\n");

  auto restored = kelm_({"restore"});
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("  snapshot " + id + ", taken "), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("  work                 created " + D + "(2 windows, 3 panes)" + R + "\n"), std::string::npos)
      << restored.out;
  EXPECT_NE(restored.out.find("  notes                created " + D + "(1 window, 1 pane)" + R + "\n"), std::string::npos);
  // Of the five panes claude is resumed and sleep is the other program; the three with bash count
  // as neither.
  EXPECT_NE(restored.out.find("  restored 3 sessions — `kelm attach <name>` to go in\n"
                              "  resumed 1 agent; 1 other program left for you to start again\n"),
            std::string::npos)
      << restored.out;

  // The sessions and windows in their folders, with their panes and layouts.
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}).value_or(""), "notes\nodd\nwork");
  // tmux reads a pane's folder off its process, a moment after the window.
  auto windows = [&] {
    // The "=" asks tmux for exactly this session name; without it a name that merely starts with
    // "work" could match.
    return tmux({"list-windows", "-t", "=work:", "-F", "#{window_name} #{window_panes} #{pane_current_path}"}).value_or("");
  };
  EXPECT_TRUE(eventually([&] { return windows() == "edit 2 " + work + "\nlogs 1 " + work; })) << windows();
  // The text holds the window size and the split, so equality means that both came back.
  EXPECT_EQ(value("=work:edit", "#{window_layout}"), lay);
  EXPECT_TRUE(eventually([&] { return value("=notes:", "#{pane_current_path}") == home.path; }))
      << value("=notes:", "#{pane_current_path}");
  EXPECT_TRUE(eventually([&] { return value("=odd:", "#{pane_current_path}") == odd; })) << value("=odd:", "#{pane_current_path}");
  for (std::string w : {"=work:edit", "=work:logs", "=notes:n", "=odd:o"}) {
    std::string stamp = value(w, "#{@kelm_restored}");
    // Accepts "Z" or an offset with a colon: in "+01:00" the third character from the end is ":",
    // in "+0100" it is not. Parsing comes first, so the index is used only on a full timestamp.
    EXPECT_TRUE(parse_rfc3339(stamp) && (stamp.ends_with("Z") || stamp[stamp.size() - 3] == ':')) << w << " " << stamp;
  }
  std::string claudePane = value("=work:edit.0", "#{pane_id}");
  EXPECT_EQ(value(claudePane, "#{@kelm_resume_pane}"), "claude");
  // Exact equality shows that the agent was started once, with its conversation id added and the
  // --model option of the old command line kept.
  EXPECT_TRUE(eventually([&] { return agents.logged() == "claude --resume x1abc --model opus\n"; })) << agents.logged();
  // The -J option joins wrapped lines, so a long note is found even where the pane broke it.
  auto screen = [&](const std::string& t) { return tmux({"capture-pane", "-p", "-J", "-t", t}).value_or(""); };
  std::string sleepScreen = screen("=work:edit.1");
  EXPECT_NE(sleepScreen.find("restored by kelm — tmux stopped around "), std::string::npos) << sleepScreen;
  EXPECT_NE(sleepScreen.find("was running: sleep 1000  (not started again)"), std::string::npos) << sleepScreen;
  EXPECT_TRUE(eventually([&] { return screen("=notes:").find("(/no/such/folder is gone; this pane starts in " + home.path + ")") !=
                                      std::string::npos; }));
  // Looked for in the odd folder and in the home folder, the two places where a shell running the
  // substitution could have left the file.
  EXPECT_FALSE(std::filesystem::exists(odd + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(home.path + "/pwned"));

  std::string marker = read_file(snapshots + "/restored.json").value_or("");
  EXPECT_TRUE(marker.starts_with("{\n \"at\": ")) << marker;
  // The start and end of the file are checked as bytes, including that it ends at the brace
  // without a line break.
  EXPECT_NE(marker.back(), '\n');
  EXPECT_NE(marker.find("\n \"auto\": false,\n \"shown\": true\n}"), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"resumed\": 1"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((snapshots + "/restored.json").c_str(), &st), 0);
  // Only the owner may read or write the marker.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Afterwards a dry run changes nothing and tells what a restore would do.
  auto dry = kelm_({"restore", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_NE(dry.out.find("  work                 already there — left alone " + D + "(2 windows, 3 panes)"), std::string::npos)
      << dry.out;
  // The printed line shows 'opus' in quotes as it would be typed, while the log above has it bare,
  // because the shell removed them.
  EXPECT_NE(dry.out.find("    " + D + "work:edit" + R + "  would run: claude --resume x1abc --model 'opus'\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find(D + "    work:edit  was running \"sleep 1000\" — shown, not started" + R + "\n"), std::string::npos);
  // All three sessions exist by now, so the whole snapshot still counts 1 agent and 1 program, but
  // a restore would make nothing and counts 0.
  EXPECT_NE(dry.out.find("  of the whole snapshot: would resume 1 agent; 1 other program left for you to start again\n"
                         "  of the sessions it would make now: would resume 0 agents\n" +
                         D + "  nothing was changed (--dry-run)" + R + "\n"),
            std::string::npos)
      << dry.out;
  // The dry run must leave the marker as it was, byte for byte; the same is checked after the
  // restore that finds nothing to do.
  EXPECT_EQ(read_file(snapshots + "/restored.json").value_or(""), marker);

  auto again = kelm_({"restore"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find(D + "  nothing to restore: every session in it is already there" + R + "\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(read_file(snapshots + "/restored.json").value_or(""), marker);

  auto list = kelm_({"restore", "--list"});
  EXPECT_NE(list.out.find("  " + id + "  2023-11-14 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("3 sessions, 4 windows, 5 panes  " + D + "work notes odd" + R + "  (restored "), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(D + "  kelm restore --from <id> [--dry-run]" + R + "\n"), std::string::npos);

  auto refused = kelm_({"restore", "--decline", "--from", id});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "  snapshot " + id + " was restored already\n");

  EXPECT_EQ(kelm_({"restore", "--pending", "--json"}).out, "{\n  \"pending\": null\n}\n");
  EXPECT_EQ(kelm_({"restore", "--pending"}).out, D + "  no snapshot is waiting to be restored" + R + "\n");

  // An id with a slash gets the same answer as an unknown one instead of being followed as a path.
  auto missing = kelm_({"restore", "--from", "a/b"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "  no snapshot \"a/b\" — kelm restore --list shows what there is\n");
}

// Sets up a socket that is held but serves nobody, then expects one restore command to notice it,
// end the holder and succeed on its second try.
TEST_F(RestoreRun, AServerThatCouldNotFinishExitingIsClearedAndTheRestoreTriedAgain) {
  std::string folder = home.path + "/sock/tmux-" + std::to_string(::getuid());
  std::filesystem::create_directories(folder);
  // tmux refuses a socket folder that other users can enter, so it is limited to the owner.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::string sock = folder + "/default";
  // The left-over client, handed to process 1 by a parent that exits at once.
  pid_t mid = ::fork();
  if (mid == 0) {
    if (::fork() == 0) {
      ::setenv("KELM_TEST_HELD_SOCKET", sock.c_str(), 1);
      // This only sets what ps shows. The program started is the test binary itself, which turns
      // into the holder of the socket before it reaches main.
      const char* argv[] = {"/usr/bin/tmux", "-C", "attach-session", "-f", "ignore-size", "-t", "=work", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::waitpid(mid, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock); }));
  auto ps = [&] {
    RunOptions o;
    // The "=" after ppid and command leaves out the header, so each line is just the parent's pid
    // and the command line.
    o.argv = {"ps", "-axo", "ppid=,command="};
    auto r = run(o);
    return r ? r->out : "";
  };
  // Where another process adopts orphans, the parent is not 1 and the left-over client cannot be
  // staged, so the test is skipped instead of failing.
  if (ps().find("1 /usr/bin/tmux -C attach-session -f ignore-size -t =work") == std::string::npos)
    GTEST_SKIP() << "orphans are not handed to process 1 here";
  // Proves the set-up: if tmux answered here, the restore would succeed at once and the retry
  // would go untested.
  EXPECT_FALSE(tmux({"list-sessions"})) << "tmux is stuck";

  writeSnapshot("1700000000000", unix_millis(), R"([{"name": "work", "created": 1, "windows": [
   {"index": 0, "name": "w", "layout": "", "active": true, "panes": [{"index": 0, "id": "%1", "active": true, "cwd": "/", "command": "bash"}]}]}])");
  auto r = kelm_({"restore"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The count comes from ending the client, whose handler removes the socket file. The message
  // stands before the snapshot line because the retry happens before any result is printed.
  EXPECT_NE(r.out.find(D + "  the old tmux server could not finish exiting; ended 1 control client left behind holding it" +
                       R + "\n  snapshot 1700000000000, taken "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  restored 1 session"), std::string::npos) << r.out;
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}).value_or(""), "work");
}

TEST_F(RestoreRun, ANewerSnapshotOfADeadServerWaitsUntilDeclined) {
  // With no snapshot and no server, each mode has its own words and none of them fails.
  EXPECT_EQ(kelm_({"restore"}).out, D + "  no snapshots yet — kelm keeps them while a share runs on tmux" + R + "\n");
  EXPECT_EQ(kelm_({"restore", "--list"}).out, D + "  no snapshots yet" + R + "\n");
  EXPECT_EQ(kelm_({"restore", "--decline"}).out, D + "  no snapshot is waiting to be restored" + R + "\n");
  int64_t taken = unix_millis() - 1000;
  // Both snapshots have the same "taken"; they differ in id and "first", and the newer of the two
  // must be the one that waits.
  writeSnapshot("1700000000000", taken, R"([{"name": "old", "created": 1, "windows": [
   {"index": 0, "name": "w", "layout": "", "active": true, "panes": [{"index": 0, "id": "%1", "active": true, "cwd": "/", "command": "codex", "agent": {"kind": "codex"}}]}]}])");
  std::string id = std::to_string(taken);
  writeSnapshot(id, taken, R"([{"name": "new", "created": 1, "windows": [
   {"index": 0, "name": "w", "layout": "", "active": true, "panes": [{"index": 0, "id": "%1", "active": true, "cwd": "/", "command": "codex", "agent": {"kind": "codex"}}]}]}])");

  auto text = kelm_({"restore", "--pending"});
  EXPECT_TRUE(text.out.starts_with("  snapshot " + id + ", last seen ")) << text.out;
  // This codex pane has no conversation id, so there is nothing to resume by: 0 would resume and 1
  // would only be typed.
  EXPECT_NE(text.out.find(": 1 session, 1 window (new)\n  agents: 1 codex; 0 would resume, 1 would only be typed\n" + D +
                          "  kelm restore brings it back; kelm restore --decline starts fresh" + R + "\n"),
            std::string::npos)
      << text.out;
  auto json = kelm_({"restore", "--pending", "--json", "--list"});
  // Listed ids start with the digit 1 after two spaces, while the JSON answer would start with a
  // brace, so the first characters tell which mode ran.
  EXPECT_TRUE(json.out.starts_with("  1")) << "--list wins: " << json.out;
  json = kelm_({"restore", "--decline", "--pending", "--json"});
  EXPECT_NE(json.out.find("\"id\": \"" + id + "\""), std::string::npos) << "--pending wins over --decline";

  auto declined = kelm_({"restore", "--decline"});
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_EQ(declined.out, "  snapshot " + id + " left as it is — kelm takes records of what runs now" + R + "\n" + D +
                              "  kelm restore --from " + id + " still brings it back" + R + "\n");
  // Declining empties the waiting place but deletes nothing: the list still has the snapshot, now
  // with its note.
  EXPECT_EQ(kelm_({"restore", "--pending", "--json"}).out, "{\n  \"pending\": null\n}\n");
  EXPECT_NE(kelm_({"restore", "--list"}).out.find("  (not restored: started fresh "), std::string::npos);
  // The call fails because no server is there, which shows that asking and declining did not start
  // one.
  EXPECT_FALSE(tmux({"list-sessions"})) << "nothing was started";
}

// A snapshot whose names, folder and command carry a title change and a
// switch to the alternate screen: the listings and the restore print what is
// visible of them and none of their controls, and the restored pane's notes
// leave its terminal as it was.
TEST_F(RestoreRun, AHostileSnapshotSteersNoTerminal) {
  // A raw string, so the escapes reach the file as written and only the JSON parser turns them
  // into control characters.
  const std::string bad = R"(\u001b]2;owned\u0007\u001b[?1049h)";
  writeSnapshot("1700000000000", unix_millis() - 1000, R"([{"name": "s)" + bad + R"(", "created": 1, "windows": [
   {"index": 0, "name": "w)" + bad + R"(", "layout": "", "active": true, "panes": [
    {"index": 0, "id": "%1", "active": true, "cwd": "/no/such/)" + bad + R"(", "command": "sleep",
     "args": "sleep 1000 )" + bad + R"("}]}]}])");
  // A bare escape character is allowed, because kelm's own colours use it. Refused are the starts
  // of a title change and of a private mode switch, and the bell.
  auto clean = [](const std::string& text) {
    return text.find("\x1b]") == std::string::npos && text.find('\a') == std::string::npos &&
           text.find("\x1b[?") == std::string::npos;
  };
  // The real restore comes last, since the three before it need the snapshot still waiting and no
  // session made.
  for (std::vector<std::string> args : {std::vector<std::string>{"restore", "--list"},
                                        {"restore", "--pending"}, {"restore", "--dry-run"}, {"restore"}}) {
    auto r = kelm_(args);
    EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.err;
    EXPECT_TRUE(clean(r.out + r.err)) << args.back() << ": " << quote(r.out + r.err);
    // Only the escape and bell characters drop out; the visible rest of both sequences stays,
    // which gives "]2;owned" followed by "[?1049h".
    EXPECT_NE(r.out.find("s]2;owned[?1049h"), std::string::npos) << args.back() << ": " << quote(r.out);
  }
  // The pane is addressed by its id, because the session name holds characters that do not work
  // well in a target.
  auto pane = tmux({"list-panes", "-a", "-F", "#{pane_id}"});
  ASSERT_TRUE(pane && pane->starts_with("%")) << pane.value_or("no pane");
  EXPECT_TRUE(eventually([&] {
    return tmux({"capture-pane", "-p", "-t", *pane}).value_or("").find("/no/such/]2;owned[?1049h is gone") !=
           std::string::npos;
  })) << tmux({"capture-pane", "-p", "-t", *pane}).value_or("");
  std::string screen = tmux({"capture-pane", "-p", "-J", "-t", *pane}).value_or("");
  EXPECT_NE(screen.find("was running: sleep 1000 ]2;owned[?1049h  (not started again)"), std::string::npos) << screen;
  // Asks tmux for the state of the pane, as a sequence that took effect would leave no text on the
  // screen to find.
  EXPECT_EQ(value(*pane, "#{alternate_on}"), "0");
  EXPECT_NE(value(*pane, "#{pane_title}"), "owned");
}

}  // namespace
