// The tmux the runtime pack carries, run as it is in a share: its own
// servers on private sockets, real clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/pack/tmux_crash_loop.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;

// The path is a macro set at compile time, so runs that pass it start the pack's binary and not
// the tmux that PATH would find.
const std::string kPackTmux = KELM_PACK_TMUX;

// A tmux server outlives the client that started it. Tests must take socket names from socket(),
// because TearDown() stops only the servers listed in started.
struct PackTmux : ::testing::Test {
  std::string dir = kelm::testkit::tempDir("kelm-packtmux");
  std::vector<std::string> started;
  // A socket name no other test or person uses.
  std::string socket(const std::string& name) {
    // With process id 4711 the name "loop" becomes "kelm-packtmux-4711-loop". It is recorded
    // before a server exists, so a test that stops halfway is still cleaned up.
    started.push_back("kelm-packtmux-" + std::to_string(::getpid()) + "-" + name);
    return started.back();
  }
  // Runs one tmux command against the server named by socket. A tmux that ran and refused still
  // yields a value, with ok() false, so a test that cares about the refusal checks both.
  kelm::Result<kelm::RunResult> tmux(const std::string& bin, const std::string& socket, std::vector<std::string> args) {
    kelm::RunOptions o;
    o.argv = {bin, "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // TMUX_TMPDIR puts the sockets inside dir. TMUX and TMUX_PANE are given no value, so a run
    // started inside somebody's tmux does not act on that pane.
    o.env = {{"TMUX_TMPDIR", dir}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
    o.timeout = 10s;
    return kelm::run(o);
  }
  // A failed command and one that printed nothing both give an empty string. Two failures would
  // therefore compare equal, which is why tests first assert that the pid is not empty.
  std::string out(const std::string& bin, const std::string& socket, std::vector<std::string> args) {
    auto r = tmux(bin, socket, std::move(args));
    return r && r->ok() ? std::string(kelm::trim(r->out)) : std::string();
  }
  void TearDown() override {
    // This must come before the folder is removed, since the client reaches each server through
    // its socket in there. The result is dropped because a server may never have started.
    for (const auto& s : started) (void)tmux(kPackTmux, s, {"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string machineTmux() {
  auto found = kelm::look_path("tmux");
  return found ? *found : std::string();
}

std::string versionOf(const std::string& bin) {
  kelm::RunOptions o;
  o.argv = {bin, "-V"};
  auto r = kelm::run(o);
  return r && r->ok() ? std::string(kelm::trim(r->out)) : std::string();
}

// Gives the program file behind a running process through Linux's /proc, or an empty string when
// the link cannot be read.
std::string exeOf(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).string();
}

TEST_F(PackTmux, IsTheMachinesVersionInAProgramOfItsOwn) {
  const std::string machine = machineTmux();
  ASSERT_FALSE(machine.empty()) << "tmux is needed for these tests";
  const std::string v = versionOf(kPackTmux);
  // Also rules out two empty answers passing the comparison below.
  EXPECT_TRUE(v.starts_with("tmux 3.")) << v;
  EXPECT_EQ(v, versionOf(machine));
  auto ours = kelm::read_file(kPackTmux);
  auto theirs = kelm::read_file(std::filesystem::canonical(machine).string());
  ASSERT_TRUE(ours && theirs);
  EXPECT_NE(*ours, *theirs) << "the pack carries the machine's tmux, without the fixes";
}

// Debian's 3.3a dies within a few dozen rounds of this loop.
TEST_F(PackTmux, ControlClientsComingAndGoingBesideGroupedSessionsLeaveItsServerUp) {
  auto loop = kelm::pack::RunCrashLoop(kPackTmux, dir, socket("loop"), 500, 40s);
  ASSERT_EQ(loop.failure, "");
  EXPECT_TRUE(loop.up) << "the server died after " << loop.rounds << " rounds";
  // A loop that finished no round would also find the server up, so at least one is required.
  EXPECT_GT(loop.rounds, 0);
}

// Debian's 3.3a dies on each of these layouts, every session with it.
TEST_F(PackTmux, ALayoutItCannotReadIsRefusedAndItsServerLives) {
  const std::string s = socket("layout");
  // "-f /dev/null" keeps personal settings out. tmux reads its configuration when the server
  // starts, so later commands omit it.
  ASSERT_TRUE(tmux(kPackTmux, s, {"-f", "/dev/null", "new-session", "-d", "-s", "s", "sleep", "3600"}));
  ASSERT_TRUE(tmux(kPackTmux, s, {"new-session", "-d", "-s", "bystander", "sleep", "3600"}));
  ASSERT_TRUE(tmux(kPackTmux, s, {"split-window", "-t", "=s:", "sleep", "3600"}));
  // This is the server's process id. Seeing the same one later proves that the server was neither
  // lost nor replaced.
  const std::string pid = out(kPackTmux, s, {"display-message", "-p", "#{pid}"});
  ASSERT_NE(pid, "");
  // A layout is four hex digits of checksum, a comma, then cells such as 80x24,0,0,1. "1234" stops
  // after the checksum, and "zzzz" is not hex.
  for (std::string bad : {"x", ",", "{", "[", "a,", "abc", "x80x24,0,0,1", ",80x24,0,0,1", "{80x24,0,0,1}",
                          "zzzz,80x24,0,0,1", "1234"}) {
    auto r = tmux(kPackTmux, s, {"select-layout", "-t", "=s:", bad});
    ASSERT_TRUE(r) << bad;
    EXPECT_FALSE(r->ok()) << bad;
    EXPECT_EQ(kelm::trim(r->err), "invalid layout: " + bad);
    ASSERT_EQ(out(kPackTmux, s, {"display-message", "-p", "-t", "=bystander:", "#{pid}"}), pid) << "after " << bad;
  }
  // A layout of the right form whose sizes do not add up is refused too.
  auto r = tmux(kPackTmux, s, {"select-layout", "-t", "=s:", "f259,80x24,0,0{20x24,0,0,1,20x10,21,0,2}"});
  ASSERT_TRUE(r);
  // The two cells side by side need 20 + 1 + 20 = 41 columns, not 80, and the second is 10 rows
  // high, not 24.
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(out(kPackTmux, s, {"display-message", "-p", "#{pid}"}), pid);
}

// Debian's 3.3a dies on a new window while the global window size is manual.
TEST_F(PackTmux, AWindowMadeWhileTheWindowSizeIsManualTakesTheDefaultSize) {
  const std::string s = socket("manual");
  ASSERT_TRUE(tmux(kPackTmux, s, {"-f", "/dev/null", "new-session", "-d", "-s", "s", "sleep", "3600"}));
  const std::string pid = out(kPackTmux, s, {"display-message", "-p", "#{pid}"});
  ASSERT_NE(pid, "");
  ASSERT_TRUE(tmux(kPackTmux, s, {"set-option", "-g", "window-size", "manual"}));
  ASSERT_TRUE(tmux(kPackTmux, s, {"set-option", "-g", "default-size", "100x30"}));
  auto made = tmux(kPackTmux, s, {"new-window", "-d", "-t", "=s:", "sleep", "3600"});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->ok()) << made->err;
  auto another = tmux(kPackTmux, s, {"new-session", "-d", "-s", "t", "sleep", "3600"});
  ASSERT_TRUE(another);
  EXPECT_TRUE(another->ok()) << another->err;
  EXPECT_EQ(out(kPackTmux, s, {"display-message", "-p", "#{pid}"}), pid);
  // Window s:0 was made before the options changed and keeps 80x24. The later window and session
  // both take default-size.
  EXPECT_EQ(out(kPackTmux, s, {"list-windows", "-a", "-F", "#{session_name}:#{window_index} #{window_width}x#{window_height}"}),
            "s:0 80x24\ns:1 100x30\nt:0 100x30");
}

// A person's own tmux attaches to the share's server: the two speak one
// protocol.
TEST_F(PackTmux, TheMachinesTmuxAttachesToItsServer) {
  const std::string machine = machineTmux();
  ASSERT_FALSE(machine.empty());
  // tmux sets TMUX inside its panes and a client refuses to attach while it is set, hence the "env
  // -u TMUX" in the viewer's command.
  const std::string shared = socket("shared"), viewer = socket("viewer");
  ASSERT_TRUE(tmux(kPackTmux, shared, {"-f", "/dev/null", "new-session", "-d", "-s", "base", "sleep", "3600"}));
  ASSERT_NE(out(kPackTmux, shared, {"display-message", "-p", "#{pid}"}), "");
  // The machine's client needs a terminal: a pane of a second server is one.
  ASSERT_TRUE(tmux(kPackTmux, viewer,
                   {"-f", "/dev/null", "new-session", "-d", "-s", "term", "-x", "100", "-y", "30", "env", "-u", "TMUX",
                    machine, "-L", shared, "attach-session", "-t", "=base:"}));
  std::string client;
  // The detached new-session returns before the client in its pane has attached, so the list is
  // polled until it has a line.
  for (auto until = std::chrono::steady_clock::now() + 15s; client.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    client = out(kPackTmux, shared, {"list-clients", "-F", "#{client_pid}|#{client_flags}|#{session_name}"});
  ASSERT_NE(client, "") << out(kPackTmux, viewer, {"capture-pane", "-p", "-t", "=term:"});
  std::vector<std::string> fields;
  std::istringstream in(client);
  for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 3u) << client;
  EXPECT_EQ(fields[2], "base");
  EXPECT_EQ(fields[1].find("control-mode"), std::string::npos) << client;
  // /proc gives the resolved file, while the path found for the machine's tmux may be a symbolic
  // link, so that one is resolved too.
  EXPECT_EQ(exeOf(fields[0]), std::filesystem::canonical(machine).string());
  // It draws the shared server's screen: its status line names the session.
  std::string screen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       screen.find("[base]") == std::string::npos && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    screen = out(kPackTmux, viewer, {"capture-pane", "-p", "-t", "=term:"});
  EXPECT_NE(screen.find("[base]"), std::string::npos) << screen;
}

}  // namespace
