// The spool replay: claimed files, what is played back and in which order,
// what is counted, and the drop log's line.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {
namespace {

namespace fs = std::filesystem;

// A Watcher on a temporary folder of its own. Its log lines land in a plain vector, which the
// tests read after each call.
struct Replay : ::testing::Test {
  std::string dir = testkit::tempDir("kelm-spool");
  std::string spool = dir + "/hook-spool";
  std::vector<std::string> logged;
  std::shared_ptr<Watcher> w;
  void SetUp() override {
    fs::create_directories(spool);
    fs::create_directories(dir + "/hook-last");
    Options o;
    o.SpoolDir = spool;
    o.DroppedFile = dir + "/hook-last/dropped.log";
    o.Logf = [this](const std::string& line) { logged.push_back(line); };
    w = New(o);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((spool + "/" + name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Pane and event are pasted in without escaping, so pass only text that needs none in JSON.
  static std::string line(const std::string& pane, const std::string& event, int64_t at, const char* data = "{}") {
    return R"({"kind":"claude","pane":")" + pane + R"(","event":")" + event + R"(","at":)" + std::to_string(at) +
           R"(,"data":)" + data + "}\n";
  }
  Pane pane(const std::string& id) {
    for (auto& p : w->Panes())
      if (p.id == id) return p;
    // An unknown pane gives an empty one, so a missing pane shows up as a failed comparison of its
    // fields.
    return Pane{};
  }
};

TEST_F(Replay, PlaysBackInTimeOrderAndCountsWhatIsNot) {
  int64_t now = unix_millis();
  // By name the failure comes first, by time the Stop does.
  write("a.jsonl", line("%1", "StopFailure", now - 1000) + line("%1", "PreToolUse", now) + "not json\n" +
                       line("", "Stop", now));
  // The null data of the SessionEnd is replaced by an empty object, and the event still counts as
  // played back.
  write("b.jsonl", line("%1", "Stop", now - 2000) + line("%2", "Stop", now - 8LL * 24 * 3600 * 1000) +
                       line("%2", "", now) + line("%3", "SessionEnd", now, "null"));
  // A file claimed under another process id and left behind; it is read as it is.
  write("pane-_9.jsonl.replay-999", line("%9", "Stop", now));
  write("notes.txt", "left alone");
  // Played back are both %1 failures and stops, the SessionEnd of %3 and the Stop of %9. The
  // broken line and the one without a pane appear in neither number.
  EXPECT_EQ(w->ReplaySpool(), 4);
  // The StopFailure is one second younger than the Stop and so is applied last; file order would
  // have ended on the Stop.
  EXPECT_EQ(pane("%1").state, "error");
  EXPECT_EQ(pane("%1").source, "replay");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "hook spool: played back 4, dropped 3 that are not played back ((no event) 1, PreToolUse 1, too old 1)");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(spool)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  logged.clear();
  EXPECT_EQ(w->ReplaySpool(), 0);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Replay, NoFolderOrOnlyKeptEventsLogNothing) {
  write("p.jsonl", line("%1", "Stop", unix_millis()));
  EXPECT_EQ(w->ReplaySpool(), 1);
  EXPECT_TRUE(logged.empty());
  // A missing folder is the same as an empty one: nothing to replay and nothing to log.
  fs::remove_all(spool);
  EXPECT_EQ(w->ReplaySpool(), 0);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Replay, TheDropLogBecomesOneLine) {
  std::string log = dir + "/hook-last/dropped.log";
  // Five lines, of which three count: the blank one and the name of 70 bytes, over the limit of
  // 64, are passed over.
  ASSERT_TRUE(write_file_atomic(log, "PreToolUse\nPreToolUse\nPostToolUse\n\n" + std::string(70, 'x') + "\n"));
  EXPECT_EQ(w->TakeDropped(), 3);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "hook: 3 tool hooks did not reach kelm in time and were not kept (PostToolUse 1, PreToolUse 2)");
  EXPECT_FALSE(fs::exists(log));
  // Only blank lines: the total is 0 and no line is logged, but the file is used up all the same.
  ASSERT_TRUE(write_file_atomic(log, "\n\n"));
  EXPECT_EQ(w->TakeDropped(), 0);
  EXPECT_EQ(logged.size(), 1u);
  // Equal to the end iterator means the folder is empty, so the renamed copy is gone too.
  EXPECT_EQ(fs::directory_iterator(dir + "/hook-last"), fs::directory_iterator());
  EXPECT_EQ(w->TakeDropped(), 0);
}

}  // namespace
}  // namespace kelm::watch
