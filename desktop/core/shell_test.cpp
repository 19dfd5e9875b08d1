// Local shells on real ptys: exit messages, restart, the environment and
// descriptors a shell gets, and the hang-up that leaves no process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/session_watch_test.hpp"
#include "desktop/core/shell.hpp"

namespace varlith::core {
namespace {

namespace si = session_input;
using namespace std::chrono_literals;

// ---- local shells

struct Local {
  Watcher w;
  InputSender tx;
  JobReceiver<int> done{nullptr};
  explicit Local(LocalShellRequest rq) {
    auto [s, r] = make_channel<SessionInput>();
    tx = s;
    auto sh = std::make_shared<SessionShared>([this] { w.woken(); }, tx, GridSize{80, 24, 8, 16});
    {
      std::lock_guard l(w.m);
      w.shared = sh;
    }
    rq.env = local_shell_environment();
    done = spawn_job([](LocalShellRequest rq, std::shared_ptr<SessionShared> sh, InputReceiver rx) -> Task<int> {
      co_await run_local_shell_session(std::move(rq), sh, std::move(rx));
      co_return 0;
    }(std::move(rq), sh, std::move(r)));
  }
  std::string screen() {
    return w.shared->with_terminal([&](term::Terminal& t, auto&) {
      std::string all;
      for (int row = 0; row < t.rows(); ++row) {
        std::string s;
        for (auto& c : t.grid().row(row).cells) t.append_cell_text(s, c);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        all += s + "\n";
      }
      return all;
    });
  }
  bool screen_has(const std::string& want) {
    for (int i = 0; i < 3000; ++i) {
      if (screen().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool ended() {
    for (int i = 0; i < 3000 && !done.ready(); ++i) std::this_thread::sleep_for(10ms);
    return done.ready();
  }
};

bool process_gone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LocalShell, ExitMessagesAndRestart) {
  struct Case {
    std::vector<std::string> program;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{"/bin/sh", "-c", "exit 2"}, "Ended the shell exited (2)"},
                                         {{"/bin/sh", "-c", "exit 0"}, "Ended the shell exited"},
                                         {{"/bin/sh", "-c", "kill -9 $$"}, "Ended the shell was stopped"},
                                         {{"/nonexistent/shell"}, "Failed could not start a shell: /nonexistent/shell: no such file or directory"}}) {
    Local l(LocalShellRequest{c.program, std::nullopt, {}});
    ASSERT_TRUE(l.w.saw(c.want)) << c.want;
    const auto n = l.w.count();
    l.tx.send(si::Bytes{"dropped"});
    l.tx.send(si::Reconnect{});
    ASSERT_TRUE(l.w.saw(c.want, n)) << "started again: " << c.want;
    l.tx.send(si::Close{});
    EXPECT_TRUE(l.ended());
  }
}

TEST(LocalShell, EnvironmentDescriptorsAndHangUp) {
  Local l(LocalShellRequest{std::vector<std::string>{"/bin/sh"}, std::nullopt, {}});
  ASSERT_TRUE(l.w.saw("Live"));
  l.tx.send(si::Bytes{"echo \"[$TERM $COLORTERM $TERM_PROGRAM $TERM_PROGRAM_VERSION <$TMUX$TMUX_PANE> ${TMUX+set}]\"\r"});
  EXPECT_TRUE(l.screen_has("[xterm-256color truecolor varlith 0.2.0 <> set]"));
  l.tx.send(si::Bytes{"stty size; ls -m /proc/self/fd\r"});
  EXPECT_TRUE(l.screen_has("24 80\n"));
  EXPECT_TRUE(l.screen_has("0, 1, 2, 3\n"));
  // A shell that stops reading never blocks the session: a large write is queued.
  l.tx.send(si::Bytes{"sleep 30\r"});
  l.tx.send(si::Bytes{std::string(1 << 20, 'x')});
  l.w.shared->resize_session_grid(100, 30, 8, 16);
  const pid_t pid = l.w.shared->shell_pid();
  ASSERT_GT(pid, 0);
  l.tx.send(si::Close{});
  EXPECT_TRUE(l.ended());
  EXPECT_TRUE(process_gone(pid)) << "hung up and reaped";
}

// A paste goes to the program at the pace the pty takes it, whatever the
// view does meanwhile: here the view holds the terminal (as a window does
// while it draws a frame, for as long as a loaded machine makes that) for
// the whole paste, and 1 MB of lines still reaches `cat > file` whole.
TEST(LocalShell, APasteReachesTheProgramWhileTheViewHoldsTheTerminal) {
  auto dir = std::filesystem::temp_directory_path() / ("desk-paste-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "pasted";
  Local l(LocalShellRequest{std::vector<std::string>{"/bin/sh", "-c", "echo ready; exec cat > pasted"},
                            dir.string(), {}});
  ASSERT_TRUE(l.screen_has("ready"));
  // Ten thousand lines of a hundred base64 characters, each ended by the
  // CR a paste sends for a line break.
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string paste, want;
  for (int line = 0; line < 10000; line++) {
    std::string text;
    for (int i = 0; i < 100; i++) text += digits[(line * 7 + i * 13) % 64];
    paste += text + "\r";
    want += text + "\n";
  }
  auto size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(file, ec);
    return ec ? std::uintmax_t(0) : n;
  };
  bool whole = false;
  l.w.shared->with_terminal([&](term::Terminal&, term::Processor&) {
    l.tx.send(si::Bytes{paste});
    whole = desk_test::eventually([&] { return size() == want.size(); }, 60s, 10ms);
  });
  EXPECT_TRUE(whole) << "the program had " << size() << " of " << want.size() << " bytes while the view held the terminal";
  std::string got;
  {
    std::ifstream in(file, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(got == want) << "the pasted lines arrived changed: " << got.size() << " bytes";
  l.tx.send(si::Close{});
  EXPECT_TRUE(l.ended());
  std::filesystem::remove_all(dir);
}

TEST(LocalShell, WithoutHomeItStartsInUserProfile) {
  auto dir = std::filesystem::temp_directory_path() / ("s67-profile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", dir.c_str(), 1);
  Local l(LocalShellRequest{std::vector<std::string>{"/bin/sh", "-c", "pwd; sleep 5"}, std::nullopt, {}});
  EXPECT_TRUE(l.screen_has(dir.string() + "\n"));
  l.tx.send(si::Close{});
  EXPECT_TRUE(l.ended());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varlith::core
