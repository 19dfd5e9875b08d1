/*
 * Tests the status-line entry from parsing up to the full run with a chained command. Parsing and
 * reset times are checked on literal JSON, Keep on a clock passed in by hand, and the full run
 * through pipes in this process with a real shell as its child. State lives under a temporary
 * home.
 */
#include "kelm/usage/statusline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/usage/chain.hpp"

namespace kelm::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Joins the ids in order, so one comparison covers which windows were kept and how they were
// sorted.
std::string ids(const std::vector<Window>& ws) {
  std::string s;
  for (const auto& w : ws) s += (s.empty() ? "" : ",") + w.id;
  return s;
}

TEST(Statusline, ParsesTheWindows) {
  // Use is rounded to one decimal, 12.34 to 12.3, and a reset time given as text in seconds comes
  // out in milliseconds.
  auto one = ParseStatusline(R"({"rate_limits":{"five_hour":{"utilization":12.34,"resets_at":"1700000000"}}})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(toJSON(one[0]).dump(),
            R"({"id":"five_hour","kind":"session","minutes":300,"usedPercent":12.3,"resetsAt":1700000000000})");

  struct Case {
    std::string input, want;
  };
  // Unknown names, a missing use and a use given as text each drop the window without an error. In
  // the last case just the first of three model_scoped entries survives: one has a blank name and
  // one has none.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {R"({"model":"x"})", ""},
           {R"({"rate_limits":[]})", ""},
           {R"({"rate_limits":{"seven_day_gpt":{"utilization":5},"mystery":{"utilization":5}}})", ""},
           {R"({"rate_limits":{"five_hour":{"resets_at":1700000000}}})", ""},
           {R"({"rate_limits":{"five_hour":{"used_percentage":"12"}}})", ""},
           {R"({"rate_limits":{"seven_day_opus":{"utilization":1},"seven_day":{"utilization":2},"five_hour":{"utilization":3},)"
            R"("model_scoped":[{"display_name":"  Big  Model ","utilization":4},{"display_name":" ","utilization":4},{"utilization":4}]}})",
            "five_hour,seven_day,seven_day_big_model,seven_day_opus"},
       })
    EXPECT_EQ(ids(ParseStatusline(c.input)), c.want) << c.input;

  // The opus window carries both use members and must take 50, not 10. The model_scoped entry
  // comes first because its member name sorts first, not because of its id.
  auto ws = ParseStatusline(
      R"({"rate_limits":{"seven_day_opus":{"used_percentage":50,"utilization":10},"model_scoped":[{"display_name":"Big Model","utilization":4}],)"
      R"("spend_limit":{"utilization":1,"period":"monthly"}}})");
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].id, "seven_day_big_model");
  EXPECT_EQ(ws[0].label, "Big Model");
  EXPECT_EQ(ws[1].id, "seven_day_opus");
  EXPECT_EQ(ws[1].label, "Opus");
  EXPECT_EQ(ws[1].usedPercent, 50);
  EXPECT_EQ(ws[2].kind, "spend");
  // 30 days of 1440 minutes.
  EXPECT_EQ(ws[2].minutes, 43200);
  EXPECT_EQ(ParseStatusline(R"({"rate_limits":{"spend_limit":{"utilization":1}}})")[0].minutes, 0);
}

TEST(Statusline, ResetTimes) {
  struct Case {
    std::string raw;
    int64_t want;
  };
  // The first four spell the same moment as seconds, padded text, milliseconds and a date; the
  // fifth shows that fractions of a second are kept. The rest are not usable and give 0.
  for (const auto& c : std::vector<Case>{{"1700000000", 1700000000000},
                                         {"\" 1700000000 \"", 1700000000000},
                                         {"1700000000000", 1700000000000},
                                         {"\"2023-11-14T22:13:20Z\"", 1700000000000},
                                         {"\"2023-11-14T22:13:20.250Z\"", 1700000000250},
                                         {"null", 0},
                                         {"0", 0},
                                         {"-5", 0},
                                         {"\"\"", 0},
                                         {"\"soon\"", 0},
                                         {"true", 0}}) {
    Json j = Json::parse(c.raw);
    EXPECT_EQ(parseResets(&j), c.want) << c.raw;
  }
  // A null pointer stands for an absent member.
  EXPECT_EQ(parseResets(nullptr), 0);
}

TEST(Statusline, KeepWritesOnChangeOrAfterFiveMinutes) {
  testkit::TempUserHome user;
  std::string state = user.path + "/.varlith";
  auto t0 = system_clock::time_point(milliseconds(1'800'000'000'000));
  int asked = 0;
  auto account = [&]() -> std::optional<AccountInfo> {
    ++asked;
    return AccountInfo{"0123456789abcdef", "j***@x.io", "Pro"};
  };
  // Without windows Keep returns before it makes the folder or asks for the account.
  EXPECT_TRUE(Keep(state, "", {}, account, t0));
  EXPECT_FALSE(fs::exists(state + "/usage"));
  std::vector<Window> ws{{"five_hour", "session", "", 300, 12.3, 1700000000000, false}};
  ASSERT_TRUE(Keep(state, "", ws, account, t0));
  std::string path = state + "/usage/claude-default.json";
  // The file is compact JSON with members in the order they were added.
  EXPECT_EQ(*read_file(path),
            R"({"observedAt":1800000000000,"windows":[{"id":"five_hour","kind":"session","minutes":300,"usedPercent":12.3,)"
            R"("resetsAt":1700000000000}],"account":{"id":"0123456789abcdef","label":"j***@x.io","plan":"Pro"}})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Four minutes on with equal windows nothing is written, which the unchanged account counter
  // shows.
  ASSERT_TRUE(Keep(state, "", ws, account, t0 + minutes(4)));
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(Keep(state, "", ws, account, t0 + minutes(5)));
  // Exactly five minutes is no longer under the limit, so the same windows are written again.
  EXPECT_EQ(asked, 2);
  ws[0].usedPercent = 12.4;
  ASSERT_TRUE(Keep(state, "", ws, account, t0 + minutes(6)));
  // Just one minute after the last write, the changed use alone is enough.
  EXPECT_EQ(asked, 3);
  // Another folder is another file, and keeps the folder as it was given.
  ASSERT_TRUE(Keep(state, "/x//work/", ws, nullptr, t0));
  // Looked up under the tidy spelling, the record written for "/x//work/" is found: the file name
  // comes from the cleaned path while the member keeps the given text.
  auto rec = read_json(claudeFile(state, "/x/work"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["configDir"], "/x//work/");
  // With no account function the member is left out, not written as null.
  EXPECT_FALSE(rec->contains("account"));
}

// The entry with its input, output and exit code, in this process.
struct Ran {
  int code;
  std::string out;
};
// Input and output each get a thread, because a pipe holds a limited amount: on a single thread a
// large input or output would block before the entry could deal with it.
Ran runEntry(const std::string& state, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread feed([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
  });
  int code = RunStatusline(state, in[0], out[1], 2);
  ::close(out[1]);
  feed.join();
  // The reader ends when no write end of the output pipe is left open. The command has exited and
  // this process closed its own just before, so the join returns.
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  return {code, got};
}

TEST(Statusline, RunsTheChainedCommand) {
  testkit::TempUserHome user;
  std::string state = user.path + "/.varlith";
  const std::string input = R"({"rate_limits":{"five_hour":{"utilization":12.34,"resets_at":"1700000000"}}})";
  // With no chain stored the windows are still kept, and the entry prints nothing and exits with
  // 0.
  auto none = runEntry(state, input);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(fs::exists(state + "/usage/claude-default.json"));

  std::string folder = user.path + "/.claude";
  struct Case {
    std::string command, input;
    int code;
    std::string out;
  };
  // In turn: bytes and exit code pass through unchanged, empty input still runs the command, death
  // by signal gives -1, and a command that leaves 300000 bytes unread neither hangs nor kills the
  // entry. The empty command counts as no chain.
  for (const auto& c : std::vector<Case>{{"cat; exit 3", input, 3, input},
                                         {"cat", "", 0, ""},
                                         {"kill -9 $$", input, -1, ""},
                                         {"exit 0", std::string(300000, 'x'), 0, ""},
                                         {"", input, 0, ""}}) {
    ASSERT_TRUE(WriteChains(state, {{folder, Chain{"null", c.command, 1}}}));
    auto r = runEntry(state, c.input);
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
  }
  // Removing the last chain removes the file.
  ASSERT_TRUE(WriteChains(state, {}));
  EXPECT_FALSE(fs::exists(state + "/statusline.json"));
}

}  // namespace
}  // namespace kelm::usage
