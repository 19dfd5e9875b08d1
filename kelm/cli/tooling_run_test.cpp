// kelm usage, kelm history and kelm awake as a user runs them: the real kelm
// program over fixture files under a temporary home, and, for awake, a real
// agent whose systemd-inhibit cannot hold the machine awake.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/transcripts.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

using kelm::clitest::D, kelm::clitest::B, kelm::clitest::Rd, kelm::clitest::R;

// Runs the kelm program to its end, with input as its standard input and dir as its working
// directory. A run that could not be carried out is recorded as a test failure and yields an empty
// result, so callers can read its fields without checking.
RunResult toolingKelm(const Env& env, std::vector<std::string> args, const std::string& dir = "",
                      std::string input = "") {
  RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.dir = dir;
  o.input = std::move(input);
  o.timeout = 60s;
  auto r = run(o);
  EXPECT_TRUE(r);
  return r ? *r : RunResult{};
}

// A private user: HOME and the kelm home in a temporary folder.
struct ToolingUser {
  std::string home = testkit::tempDir("kelm-tooling");
  // Built from home, so home has to stay declared above it: members are initialised in declaration
  // order.
  Env env = [this] {
    Env e = testkit::privateUserEnv(home);
    e["VARLITH_HOME"] = home + "/.varlith";
    return e;
  }();
  // A fixed starting time, so expected dates can be computed. write() stamps its file with the
  // current value and then adds 3600 s, which makes every later file an hour newer; the order of
  // the history listing rests on that.
  int64_t clock = 1'800'000'000;
  ~ToolingUser() { fs::remove_all(home); }
  void write(const std::string& path, const std::vector<Json>& lines) {
    testkit::writeLines(path, lines, clock);
    clock += 3600;
  }
};

// Gives the date as the history listing prints it, in this process's local time zone, so the
// program under test has to run in the same zone.
std::string toolingWhen(int64_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %d %H:%M", &tm);
  return buf;
}

TEST(ToolingRun, HistoryPrintsEachSessionWithItsResumeLine) {
  ToolingUser u;
  std::string proj = u.home + "/proj", other = u.home + "/other";
  fs::create_directories(proj);
  fs::create_directories(other);
  // Taken before write(), which moves the clock on.
  int64_t claudeAt = u.clock;
  std::string project = proj;
  // The folder is named after the working directory with each byte that is not a letter or digit
  // turned into a dash: /tmp/a_b/proj becomes -tmp-a-b-proj. The cast matters because isalnum is
  // undefined for negative char values.
  for (char& c : project)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  // A prompt that would retitle the terminal.
  u.write(u.home + "/.claude/projects/" + project + "/aaaaaaaa-1111.jsonl",
          {Json{{"type", "user"}, {"cwd", proj}, {"message", {{"content", "\x1b]0;owned\x07" "fix the build"}}}}});
  int64_t codexAt = u.clock;
  u.write(u.home + "/.codex/sessions/2026/03/07/rollout-b.jsonl",
          {Json{{"type", "session_meta"}, {"payload", {{"id", "bbbbbbbb-2222"}, {"cwd", other}}}},
           Json{{"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", "user"}, {"content", "add tests"}}}}});
  // Aligns the second row with the prompt text. The first row uses 2 spaces, a 12-character date,
  // 2 spaces and 7 for the agent's name, which is 23; the second uses 2 + 19 + 2.
  std::string indent(19, ' ');
  std::string claudeRows = "  " + toolingWhen(claudeAt) + "  claude ]0;ownedfix the build\n  " + D + indent +
                           "  claude --resume aaaaaaaa-1111 · 1 messages" + R + "\n";
  std::string codexRows = "  " + toolingWhen(codexAt) + "  codex  add tests\n  " + D + indent +
                          "  codex resume bbbbbbbb-2222 · 1 messages" + R + "\n";
  auto r = toolingKelm(u.env, {"history"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Newest first: the codex session was written an hour after the claude one.
  EXPECT_EQ(r.out, codexRows + claudeRows);
  // The escape and bell bytes are dropped while the printable "]0;owned" stays, so the terminal
  // sees text and not a title command.
  EXPECT_EQ(r.out.find('\x1b' + std::string("]")), std::string::npos);
  EXPECT_EQ(toolingKelm(u.env, {"history", "--agent", "gemini"}).out, "  " + D + "no past sessions" + R + "\n");
  EXPECT_EQ(toolingKelm(u.env, {"history", "--agent", "codex"}).out, codexRows);
  EXPECT_EQ(toolingKelm(u.env, {"history", "--cwd", proj}).out, claudeRows);
  // An option ahead of the command word does not hide it, and "." is resolved against the
  // directory the program runs in, here the codex project.
  EXPECT_EQ(toolingKelm(u.env, {"--session=work", "history", "--cwd", "."}, other).out, codexRows);
}

TEST(ToolingRun, UsageReportPollingAndGuard) {
  ToolingUser u;
  // Computed from the present, because the expected line shows a reset that is still to come.
  int64_t reset = unix_millis() / 1000 + 3 * 3600;
  std::string reading = R"({"rate_limits":{"five_hour":{"utilization":84.9,"resets_at":")" + std::to_string(reset) + R"("}}})";
  // The reading goes in through standard input, and the usage command, a separate process, then
  // reports it from what this run stored.
  ASSERT_EQ(toolingKelm(u.env, {"statusline"}, "", reading).exit_code, 0);
  auto r = toolingKelm(u.env, {"usage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::time_t rt = reset;
  std::tm tm{};
  ::localtime_r(&rt, &tm);
  char resets[32];
  std::strftime(resets, sizeof resets, "%a %H:%M", &tm);
  // 84.9 % fills 8 of the 10 cells and leaves 2 dimmed. The bar is yellow because the value lies
  // between the 80 % and 95 % steps.
  std::string window = "  Claude       5-hour         \x1b[33m████████\x1b[0m\x1b[2m░░\x1b[0m  84.9%  " + D + "resets " +
                       resets + R + "\n";
  EXPECT_TRUE(r.out.starts_with(window)) << r.out;
  // kelm is not Claude's status line here: the reading names no source.
  EXPECT_TRUE(RE2::FullMatch(r.out.substr(std::min(r.out.size(), window.size())),
                             " {15}\x1b\\[2mas of [A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}\x1b\\[0m\n"))
      << r.out;
  // An unknown word after usage is ignored and gives the plain report.
  EXPECT_EQ(toolingKelm(u.env, {"usage", "foo"}).out, r.out);

  std::string off = "  poll         off — kelm reads only what the agents hand over, and the heartbeat carries no usage "
                    "(kelm usage poll on)\n";
  std::string pickUp = "  " + D + "a running kelm picks it up within 5m0s" + R + "\n";
  r = toolingKelm(u.env, {"usage", "poll", "off"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, off + pickUp);
  EXPECT_EQ(*read_file(u.home + "/.varlith/usage/poll.json"), R"({"off":true})");
  // Asking without on or off prints the setting alone; the note about a running kelm comes only
  // with a change.
  EXPECT_EQ(toolingKelm(u.env, {"usage", "poll"}).out, off);
  r = toolingKelm(u.env, {"usage", "poll", "on"});
  EXPECT_TRUE(r.out.starts_with("  poll         on — kelm asks Anthropic and OpenAI every 5m0s")) << r.out;
  EXPECT_TRUE(r.out.ends_with(pickUp));
  // Polling is on when the file is absent, so switching it on deletes the file instead of writing
  // a value.
  EXPECT_FALSE(fs::exists(u.home + "/.varlith/usage/poll.json"));

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {{{"usage", "poll", "maybe"}, "usage: kelm usage poll [on|off]\n"},
             {{"usage", "guard", "maybe"}, "usage: kelm usage guard [on|off|status]\n"}};
  // A wrong word ends with status 2 and its usage text on stderr, and stdout stays empty so that a
  // script reading it gets nothing.
  for (const auto& b : bad) {
    r = toolingKelm(u.env, b.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(r.out, "");
  }

  r = toolingKelm(u.env, {"usage", "guard", "on"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("  guard        on — a loop's turn (kelm goal, Claude's /goal) is stopped")) << r.out;
  EXPECT_NE(r.out.find("\n  Claude       "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + std::string(12, ' ') + " " + D + "stops when left < time left − 10% or left < 10%" + R),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  " + D + "settings: " + u.home + "/.varlith/usage/guard.json (\"agents\": {\"claude\": "
                              "{\"m\": 0.1, \"floor\": 0.1}})" + R + "\n"))
      << r.out;
  // Parsed rather than compared as text, so the file may hold other settings or a different
  // layout.
  EXPECT_EQ(Json::parse(*read_file(u.home + "/.varlith/usage/guard.json"))["on"], true);
  EXPECT_TRUE(toolingKelm(u.env, {"usage", "guard"}).out.starts_with("  guard        on"));
}

// The awake command writes its answers to stderr, so these texts are compared with err and stdout
// is expected to be empty.
const std::string kAgentsLine = "  awake  " + B + "agents" + R + " — awake while an agent is working or waiting\n";
// Follows the agents line while no share runs. The off line comes without it.
const std::string kLater = "         " + D + "takes effect when kelm starts" + R + "\n";
const std::string kOffLine = "  awake  " + B + "off" + R + " — kelm never keeps this machine awake\n";
const std::string kNotAMode = "  " + Rd + "not a mode" + R + " — off, working or agents\n";

TEST(ToolingRun, AwakeWithoutAShareKeepsTheModeInItsFile) {
  ToolingUser u;
  auto r = toolingKelm(u.env, {"awake", "agents"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAgentsLine + kLater);
  std::string file = u.home + "/.varlith/awake.json";
  // Compared byte for byte, so a change in the file's layout shows up here.
  EXPECT_EQ(*read_file(file), "{\n  \"mode\": \"agents\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(toolingKelm(u.env, {"awake"}).err, kAgentsLine + kLater);
  r = toolingKelm(u.env, {"awake", "sleep"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotAMode);
  // Words starting with "-" are skipped and the last mode word counts.
  r = toolingKelm(u.env, {"awake", "working", "--json", "off"});
  EXPECT_EQ(r.err, kOffLine);
  EXPECT_EQ(*read_file(file), "{\n  \"mode\": \"off\"\n}\n");
}

TEST(ToolingRun, AwakeGoesThroughTheShare) {
  // The callback prepares the agent's folders: a systemd-inhibit that fails at once, and a stored
  // mode of agents for the commands below to change.
  testkit::Share s(KELM_BIN, [](testkit::AgentProcess& a) {
    // This machine cannot hold itself awake.
    std::string inhibit = a.path + "/systemd-inhibit";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable.
    std::ofstream(inhibit) << "#!/bin/sh\necho 'Failed to inhibit: no system bus' >&2\nexit 1\n";
    ::chmod(inhibit.c_str(), 0755);
    fs::create_directories(a.home);
    std::ofstream(a.home + "/awake.json") << "{\n  \"mode\": \"agents\"\n}\n";
  });
  // Working needs the machine held awake, which the failing systemd-inhibit prevents, so the
  // command reports an error. Off needs no hold and succeeds below.
  auto r = toolingKelm(s.env(), {"awake", "working"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  " + Rd + "this machine has no way to stay awake" + R + "\n");
  // The same refusal as without a share, so a wrong mode word reads alike in both situations.
  EXPECT_EQ(toolingKelm(s.env(), {"awake", "sleep"}).err, kNotAMode);
  r = toolingKelm(s.env(), {"awake", "off"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kOffLine);
  // The running agent took it, not only the file.
  http::Request get;
  get.url = s.agent.url("/api/awake");
  get.headers = {{"x-varlith-token", testkit::Share::kToken}};
  auto answer = http::send(get);
  ASSERT_TRUE(answer);
  Json now = Json::parse(answer->body, nullptr, false);
  EXPECT_EQ(now["mode"], "off");
  // Asked without a mode, the command gives the inability as a dimmed note ahead of the mode, not
  // as the red error seen above.
  EXPECT_EQ(toolingKelm(s.env(), {"awake"}).err,
            "  " + D + "this machine has no way to stay awake" + R + "\n" + kOffLine);
}

}  // namespace
