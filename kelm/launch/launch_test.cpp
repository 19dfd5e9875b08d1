/*
 * Checks the launcher at three levels: the pure functions on tables of input, Finder against
 * made-up folders and login shells, and internal::start against a private tmux server. FinderTest
 * points PATH, Home and system into a temporary folder to keep out agents installed on the
 * machine. StartLive writes small bash programs that carry an agent's name, has one started in a
 * pane and compares the outcome with what the screen shows. Results that come about in another
 * process or thread are polled with eventually.
 */
#include "kelm/launch/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::launch;
using kelm::testkit::eventually;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The stream is a temporary, closed at the end of its statement, so the file is complete before it
// is made executable and run.
void script(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

TEST(Launch, AgentTable) {
  ASSERT_EQ(Agents().size(), 3u);
  EXPECT_EQ(Agents()[0].ID, "claude");
  EXPECT_EQ(Agents()[1].Name, "Codex");
  EXPECT_EQ(Agents()[2].Command, "gemini");
  EXPECT_EQ(Json(Agents()[2]).dump(), R"({"id":"gemini","name":"Gemini CLI"})");
}

TEST(Launch, CleanPrompt) {
  // The literal with the bell is split because \x07c would be read as one longer escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\r\nhello\r", "hello"},
      {"a\x1b[31mb\x07"
       "c\td\ne",
       "a[31mbc\td\ne"},
      {"one\r\ntwo\rthree", "one\ntwo\nthree"},
      {"  \t spaced \xc2\xa0\n", "spaced"},
      {"x\xc2\x85y\x7fz", "xyz"},                                // C1 and DEL controls
      {"bad\xff\xc3(end", "bad\xef\xbf\xbd\xef\xbf\xbd(end"},    // each bad byte becomes U+FFFD
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"-x hello", "-x hello"},
      {"", ""},
  };
  // ED A0 80 would decode to U+D800; each of its bytes is refused in turn, hence three U+FFFD.
  // After C3 the '(' is kept, as only the bad byte is skipped.
  for (const auto& c : cases) EXPECT_EQ(CleanPrompt(c.in), c.want) << quote(c.in);
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "é";
  std::string cut = CleanPrompt(long_text);
  EXPECT_EQ(cut.size(), 8000u) << "4000 characters, not bytes";
}

TEST(Launch, ShellsAndAgentProcesses) {
  // Blank names count as shells, and so do known names with a leading dash, a path or an .exe
  // ending.
  for (auto c : {"-zsh", "/bin/bash", "login", "env", "", "  ", "CMD.EXE", "fish"})
    EXPECT_TRUE(internal::isShell(c)) << quote(c);
  // Whole names are compared, so mksh and bash5 do not pass for sh and bash.
  for (auto c : {"claude", "node", "mksh", "bash5", "cat"}) EXPECT_FALSE(internal::isShell(c)) << quote(c);

  using V = std::vector<std::string>;
  // Some false cases name the agent where it is not the program: as a file for vim, as the second
  // argument after a script, or as part of a longer name.
  struct Case {
    V argv;
    std::string command;
    bool agent;
  } cases[] = {
      {{"claude"}, "claude", true},
      {{"/home/u/.local/bin/claude", "--resume"}, "claude", true},
      {{"node", "/usr/local/bin/codex"}, "codex", true},
      {{"/usr/bin/node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}, "codex", true},
      {{"bun", "/home/u/.bun/bin/gemini"}, "gemini", true},
      {{"vim", "claude"}, "claude", false},
      {{"node", "server.js", "claude"}, "claude", false},
      {{"claude-helper"}, "claude", false},
      {{"codex"}, "claude", false},
      {{}, "claude", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::isAgentProcess(c.argv, c.command), c.agent)
        << (c.argv.empty() ? "" : c.argv[0]) << " " << c.command;
}

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testkit::tempDir("kelm-finder");
    oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir + "/path").c_str(), 1);
    fs::create_directories(dir + "/path");
    fs::create_directories(dir + "/system");
    // Shell stays empty until a test sets it, so by default only the disk is searched.
    finder.Home = dir + "/home";
    finder.system = {dir + "/system"};
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
  }
  // A login shell whose profile knows the programs listed in knows; it
  // records the script it was asked to run.
  void loginShell(const std::string& knows) {
    finder.Shell = dir + "/shell";
    // The greeting and the indented names imitate a talkative profile: askShell must trim the
    // lines, and find must ignore the greeting. Any option but -lc ends the script with status 3
    // before it prints a name.
    script(finder.Shell,
           "#!/bin/sh\n"
           "printf '%s' \"$2\" > " +
               dir +
               "/asked\n"
               "[ \"$1\" = -lc ] || exit 3\n"
               "echo 'Welcome to the login shell'\n"
               "for p in " +
               knows + "; do case \"$2\" in *\"command -v $p \"*) echo \"  $p \";; esac; done\n");
  }
  std::string asked() {
    std::ifstream in(dir + "/asked");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir, oldPath;
  Finder finder;
};

TEST_F(FinderTest, PathInstallFoldersAndTheLoginShell) {
  script(dir + "/path/claude", "#!/bin/sh\n");
  script(dir + "/home/.bun/bin/codex", "#!/bin/sh\n");
  loginShell("gemini");
  EXPECT_EQ(finder.Installed(), (std::vector<std::string>{"claude", "codex", "gemini"}));
  // claude and codex were found on disk, so the shell is asked about gemini alone.
  EXPECT_EQ(asked(), "command -v gemini >/dev/null 2>&1 && echo gemini\n");
  EXPECT_TRUE(finder.Has("gemini"));
  EXPECT_FALSE(finder.Has("other"));
}

TEST_F(FinderTest, AnswersAreCachedEvenWhenEmpty) {
  EXPECT_TRUE(finder.Installed().empty());
  script(dir + "/path/claude", "#!/bin/sh\n");
  EXPECT_TRUE(finder.Installed().empty()) << "from the cache";
  EXPECT_FALSE(finder.Has("claude"));
}

TEST_F(FinderTest, WhatDoesNotCount) {
  fs::create_directories(dir + "/home/.local/bin");
  // gemini lacks the execute bits, and codex is a folder, which stat shows with execute bits of
  // its own; only the file in system passes.
  std::ofstream(dir + "/home/.local/bin/gemini") << "not executable";
  ::chmod((dir + "/home/.local/bin/gemini").c_str(), 0644);
  fs::create_directories(dir + "/home/.cargo/bin/codex");
  script(dir + "/system/claude", "#!/bin/sh\n");
  EXPECT_EQ(finder.Installed(), (std::vector<std::string>{"claude"}));
}

TEST_F(FinderTest, CurrentDoesNotWaitForASlowLoginShell) {
  script(dir + "/path/claude", "#!/bin/sh\n");
  // Held by a shared_ptr so that lookSoon can use a thread; the fixture's own finder would look on
  // the caller's thread and wait for the shell.
  auto slow = std::make_shared<Finder>();
  slow->Home = finder.Home;
  slow->system = finder.system;
  slow->Shell = dir + "/slow";
  // The shell writes marker last, after its answer, so a missing marker shows that it has not
  // finished.
  std::string marker = dir + "/shell-done";
  std::string release = dir + "/shell-may-answer";
  // The shell answers once the test lets it (within a minute at the most).
  script(slow->Shell, "#!/bin/sh\ni=0\nwhile [ ! -e " + release + " ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                      "echo gemini\n: > " + marker + "\n");
  EXPECT_EQ(slow->Current(), (std::vector<std::string>{"claude"})) << "what is on disk, before the first answer";
  EXPECT_FALSE(fs::exists(marker)) << "the answer waited for the shell";
  // The look in the background ends with the shell's answer, kept for later.
  std::ofstream(release).close();
  // While the look runs, Current repeats the disk's answer, one id; the second id appears when the
  // look has stored its own.
  EXPECT_TRUE(eventually([&] { return slow->Current().size() == 2; }));
  EXPECT_EQ(slow->Current(), (std::vector<std::string>{"claude", "gemini"}));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(FinderTest, ALoginShellThatFails) {
  finder.Shell = dir + "/shell";
  // find looks for codex on disk first and misses it, so the name can only come from the shell, in
  // spite of status 1.
  script(finder.Shell, "#!/bin/sh\necho codex\nexit 1\n");
  EXPECT_EQ(finder.Installed(), (std::vector<std::string>{"codex"})) << "names printed before failing count";
  Finder silent;
  silent.Home = finder.Home;
  silent.system = finder.system;
  silent.Shell = dir + "/quiet";
  script(silent.Shell, "#!/bin/sh\nexit 1\n");
  EXPECT_TRUE(silent.Installed().empty());
  Finder none;
  none.system = finder.system;
  EXPECT_TRUE(none.Installed().empty());
}

TEST(Launch, SleepEndsWithItsContext) {
  std::stop_source stop;
  auto t0 = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // A minute's sleep that ends within half of one ended with its context,
  // however loaded the machine.
  internal::sleep(Ctx(stop.get_token()), std::chrono::minutes(1));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  t0 = Clock::now();
  // Here the context ends by its own time limit of 50 ms, with no stop request.
  internal::sleep(Ctx().with_timeout(std::chrono::milliseconds(50)), std::chrono::minutes(1));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
}

// A private tmux server whose panes run bash (a shell with a line editor)
// with stand-in agents on its search path.
class StartLive : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    home = dir + "/home";
    fs::create_directories(home + "/bin");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    std::ofstream(home + "/.bash_profile") << "PATH=\"$HOME/bin:$PATH\"\nPS1='$ '\n";
    run = std::make_unique<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
    paste = [this](const Ctx& c, const std::string& pane, const std::string& text) {
      return tmux->PasteText(c, pane, text);
    };
    timing.readyLimit = std::chrono::seconds(8);
  }

  // The stand-in for an agent: a program named command that takes the
  // terminal the way a full-screen program does (no line input, no echo),
  // shows what body prints and then echoes what it is sent.
  void agent(const std::string& command, const std::string& body, const std::string& shownAs = "") {
    // exec -a sets argv[0], the name isAgentProcess compares. Without it the process would show up
    // as bash, and later as cat. body is placed between single quotes, so it must not contain one
    // itself.
    std::string as = shownAs.empty() ? command : shownAs;
    script(home + "/bin/" + command,
           "#!/bin/bash\nstty -icanon -echo\nexec -a " + as + " bash -c '" + body + "; exec -a " + as + " cat'\n");
  }
  std::string newPane() {
    newSession("work");
    return value("=work:", "#{pane_id}");
  }
  std::string screen(const std::string& pane) { return raw({"capture-pane", "-p", "-t", pane}).value_or(""); }

  std::string home;
  std::unique_ptr<restore::Exec> run;
  Paste paste;
  internal::Timing timing;
  const Agent& claude = Agents()[0];
};

TEST_F(StartLive, TypesThePromptOnceTheAgentIsReady) {
  agent("claude", "printf \"Welcome to the stand-in\\n> \"");
  std::string pane = newPane();
  // The prompt starts with a dash to show that it arrives as text and is not read as an option.
  auto out = internal::start(ctx, *run, paste, pane, "-x fix the tests", claude, timing);
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(out.prompted) << out.reason;
  EXPECT_EQ(out.reason, "");
  EXPECT_TRUE(eventually([&] { return screen(pane).find("> -x fix the tests\n") != std::string::npos; }))
      << screen(pane);
  EXPECT_EQ(raw({"list-buffers", "-F", "#{buffer_name}"}).value_or("?"), "");
}

TEST_F(StartLive, AnEmptyPromptOnlyStartsTheAgent) {
  agent("claude", "printf \"Welcome\\n> \"");
  std::string pane = newPane();
  auto t0 = Clock::now();
  auto out = Start(ctx, *run, paste, pane, "", claude);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "no wait for the agent";
  EXPECT_TRUE(out.started);
  EXPECT_FALSE(out.prompted);
  EXPECT_EQ(out.reason, "");
  EXPECT_TRUE(eventually([&] { return value(pane, "#{pane_current_command}") == "claude"; }));
}

TEST_F(StartLive, AQuestionOnScreenGetsNoPrompt) {
  agent("claude",
        "printf \"Do you trust the files in this folder?\\n\\n❯ 1. Yes, proceed\\n  2. No, exit\\n\\n"
        "Enter to confirm · Esc to exit\\n\"");
  std::string pane = newPane();
  // ParseScreen takes this screen for a question, so start returns before the paste.
  auto out = internal::start(ctx, *run, paste, pane, "hello there", claude, timing);
  EXPECT_FALSE(out.prompted);
  EXPECT_EQ(out.reason, "asking");
  EXPECT_EQ(screen(pane).find("hello there"), std::string::npos);
}

TEST_F(StartLive, AChangingScreenIsNotReadyUntilItStandsStill) {
  agent("claude", "for i in $(seq 1 15); do printf \"\\\\r working %s\" $i; sleep 0.1; done; printf \"\\\\n> \"");
  std::string pane = newPane();
  auto t0 = Clock::now();
  auto out = internal::start(ctx, *run, paste, pane, "go", claude, timing);
  EXPECT_TRUE(out.prompted) << out.reason;
  // 15 changes 100 ms apart take 1500 ms, and the screen must then stand still for the 1200 ms of
  // settle.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500 + 1200));
  EXPECT_TRUE(eventually([&] { return screen(pane).find("> go\n") != std::string::npos; })) << screen(pane);
}

TEST_F(StartLive, BlankScreenShellAndClosedPane) {
  timing.readyLimit = std::chrono::seconds(3);
  // Clears the screen and prints nothing more; waitReady moves seenAt on at each poll of a blank
  // screen, so 1200 ms are never reached.
  agent("claude", "printf \"\\\\033[2J\\\\033[H\"");
  std::string pane = newPane();
  auto out = internal::start(ctx, *run, paste, pane, "go", claude, timing);
  EXPECT_EQ(out.reason, "timeout") << "a blank screen never settles";

  // No such program exists, so the shell reports an error and stays in front, which resets the
  // settling each time.
  const Agent missing{"nosuch", "Nothing", "nosuch-agent"};
  ASSERT_TRUE(raw({"new-window", "-t", "=work:"}));
  std::string shell = value("=work:", "#{pane_id}");
  out = internal::start(ctx, *run, paste, shell, "go", missing, timing);
  EXPECT_EQ(out.reason, "timeout") << "the shell stays in front";
  EXPECT_TRUE(out.started);

  // A new number every 100 ms keeps the screen from settling, so start has no chance to type the
  // prompt before the pane is closed.
  agent("claude", "while :; do printf \"\\\\r%s\" $RANDOM; sleep 0.1; done");
  ASSERT_TRUE(raw({"new-window", "-t", "=work:"}));
  std::string closing = value("=work:", "#{pane_id}");
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    raw({"kill-pane", "-t", closing});
  });
  out = internal::start(ctx, *run, paste, closing, "go", claude, timing);
  EXPECT_EQ(out.reason, "gone");
  EXPECT_FALSE(out.prompted);
}

TEST_F(StartLive, NeverTypesIntoAnotherProgram) {
  timing.readyLimit = std::chrono::seconds(3);
  // What the shell starts for "claude" turns out to be some other program.
  agent("claude", "printf \"Some other program\\n> \"", "other");
  std::string pane = newPane();
  // The process calls itself other, so the settled screen fails runsAgent at each poll until the
  // limit.
  auto out = internal::start(ctx, *run, paste, pane, "secret prompt", claude, timing);
  EXPECT_EQ(out.reason, "timeout");
  EXPECT_FALSE(out.prompted);
  EXPECT_EQ(screen(pane).find("secret prompt"), std::string::npos);

  // A pane that runs a program instead of a shell gets no start line either,
  // even though its terminal looks like a line editor's.
  ASSERT_TRUE(raw({"new-window", "-t", "=work:", "sh", "-c", "stty -icanon -echo; exec cat"}));
  std::string busy = value("=work:", "#{pane_id}");
  // Waits for cat: while sh is still in front, ShellOnly would take the pane for a shell and let
  // the keys through.
  ASSERT_TRUE(eventually([&] { return value(busy, "#{pane_current_command}") == "cat"; }));
  out = internal::start(ctx, *run, paste, busy, "", claude, timing);
  // started is true even though nothing was typed; only the screen shows that the keys were held
  // back.
  EXPECT_TRUE(out.started);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(screen(busy).find("claude"), std::string::npos) << screen(busy);
}

}  // namespace
