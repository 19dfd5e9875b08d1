// Questions and answers, their lines, and kept sent files.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;
using namespace std::chrono_literals;

namespace {

const std::string kQuestionsTestRun = "r-0000abcd";

// Every tenth character is a newline, so the first line is nine characters long: words(12) is nine
// q, a newline and two q.
std::string words(std::size_t chars) {
  std::string s;
  while (s.size() < chars) s += s.size() % 10 == 9 ? '\n' : 'q';
  return s;
}

}  // namespace

// Uses 300 and 301 characters, the two sides of the limit in keepLong.
TEST(OrchQuestions, LongTextsAreKeptWhole) {
  testkit::TempHome home;
  auto shortQ = Ask(kQuestionsTestRun, "%2", "parser", "%1", "coordinator", words(300));
  ASSERT_TRUE(shortQ) << shortQ.error().message();
  EXPECT_TRUE(shortQ->file.empty());
  EXPECT_EQ(shortQ->up, (std::vector<std::string>{"%1"}));
  EXPECT_EQ(shortQ->title.size(), 9u) << "the first line";

  std::string long301 = words(301);
  auto longQ = Ask(kQuestionsTestRun, "%2", "parser", "%1", "", long301);
  ASSERT_TRUE(longQ);
  ASSERT_FALSE(longQ->file.empty());
  EXPECT_TRUE(longQ->file.ends_with("-ask.md")) << longQ->file;
  EXPECT_EQ(fs::path(longQ->file).parent_path(), fs::path(SentDir(kQuestionsTestRun)));
  EXPECT_EQ(FullText(*longQ), long301);
  // The event holds a folded, clipped version even when the whole text is in the file, so FullText
  // is the way to get the line breaks back.
  EXPECT_EQ(longQ->text.find('\n'), std::string::npos);
  EXPECT_EQ(longQ->text, clip(long301, 400));
  struct stat st {};
  ASSERT_EQ(::stat(longQ->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two long questions in one moment never overwrite each other.
  auto again = Ask(kQuestionsTestRun, "%2", "parser", "%1", "", long301 + "x");
  ASSERT_TRUE(again);
  EXPECT_NE(again->file, longQ->file);
  EXPECT_EQ(FullText(*longQ), long301);

  // With the file removed, FullText cannot read the recorded path and has to use the event's text.
  fs::remove(longQ->file);
  EXPECT_EQ(FullText(*longQ), longQ->text) << "a gone copy falls back to the text";
  // Ask does not reject the run id itself; it skips the file and passes on the error from
  // AppendEvent.
  EXPECT_FALSE(Ask("r-XYZ", "%2", "", "%1", "", "why?"));
}

TEST(OrchQuestions, ReplyFindAndWait) {
  testkit::TempHome home;
  auto q = Ask(kQuestionsTestRun, "%2", "parser", "%1", "coordinator", "which table?");
  ASSERT_TRUE(q);
  EXPECT_FALSE(ReplyTo(*q));
  auto past = std::chrono::system_clock::now() - 1h;
  auto t0 = std::chrono::steady_clock::now();
  // The interval is twice the 5 s allowed below, so a single sleep before the deadline test would
  // fail the test.
  EXPECT_FALSE(WaitReply(*q, past, 10s)) << "a deadline in the past returns at once";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto a = Reply(*q, "", "", "app", "the new one");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ref, q->id);
  EXPECT_EQ(a->to, "%2");
  EXPECT_EQ(a->toName, "parser");
  auto evs = ReadEvents(kQuestionsTestRun);
  // The question, the answer and the acknowledgement, in the order they were appended.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].kind, "reply");
  EXPECT_EQ(evs[2].kind, "acked");
  EXPECT_EQ(evs[2].ref, q->id);
  // Reply was given an empty from, so the acknowledgement takes its sender from by.
  EXPECT_EQ(evs[2].from, "app");
  // The same past deadline as above now yields the answer, because WaitReply looks before it
  // checks the time.
  EXPECT_EQ(WaitReply(*q, past, 10s)->id, a->id) << "an answer already there is found even late";
  ASSERT_TRUE(Reply(*q, "%1", "coordinator", "", "a later answer"));
  EXPECT_EQ(ReplyTo(*q)->id, a->id) << "the first answer is the answer";

  EXPECT_EQ(FindEvent(q->id)->kind, "ask");
  EXPECT_FALSE(FindEvent("e-nothing"));
  // A run whose files last changed 8 days ago is not searched.
  auto old = std::chrono::system_clock::now() - 24h * 8;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
  // utimensat takes access time and then modification time, each as whole seconds plus the
  // remaining nanoseconds; both are set to the same moment.
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, EventsFile(kQuestionsTestRun).c_str(), ts, 0), 0);
  // The same id was found a few lines earlier, so what hides it now is the age of the events file,
  // 8 days against a window of 7.
  EXPECT_FALSE(FindEvent(q->id));
}

// Covers the sender forms: id alone, name with id, name alone, and neither, which replyLine turns
// into "the app".
TEST(OrchQuestions, Lines) {
  Event q;
  q.id = "e-q1";
  q.from = "%2";
  q.title = "which   table?";
  EXPECT_EQ(askLine(q), "[kelm] %2 asks: which table? -- answer: kelm worker reply e-q1 \"<answer>\"");
  q.fromName = "parser";
  q.file = "/x/sent/a-ask.md";
  EXPECT_EQ(askLine(q),
            "[kelm] parser (%2) asks: which table? (kelm worker inbox shows all of it) -- answer: kelm worker reply "
            "e-q1 \"<answer>\"");
  Event a;
  a.ref = "e-q1";
  a.title = "the new one";
  EXPECT_EQ(replyLine(a),
            "[kelm] the app answered your question: the new one -- kelm worker question --resume e-q1 shows all of it");
  a.fromName = "coordinator";
  // 31 characters cover "[kelm] " (7), "coordinator" (11) and " answered you" (13), enough to show
  // that no brackets follow the name.
  EXPECT_EQ(replyLine(a).substr(0, 31), "[kelm] coordinator answered you");
  a.from = "%1";
  EXPECT_EQ(replyLine(a).substr(0, 36), "[kelm] coordinator (%1) answered you");
  a.fromName.clear();
  EXPECT_EQ(replyLine(a).substr(0, 22), "[kelm] %1 answered you");
}

// One fixed time is used for all the files, so they share a stamp and only the counter can tell
// them apart.
TEST(OrchSent, KeptFilesGetNamesOfTheirOwn) {
  testkit::TempHome home;
  auto at = std::chrono::system_clock::now();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto p = WriteSent(kQuestionsTestRun, "Worker 1", "body " + std::to_string(i), at);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(fs::path(*p).filename().string());
  }
  // The stamp is 15 characters: eight for the day, a dash, and six for the time.
  std::string stamp = paths[0].substr(0, 15);
  EXPECT_EQ(paths, (std::vector<std::string>{stamp + "-worker-1.md", stamp + "-worker-1-2.md",
                                             stamp + "-worker-1-3.md"}));
  EXPECT_EQ(*read_file(SentDir(kQuestionsTestRun) + "/" + paths[1]), "body 1");
  // Three files exist already and 96 more are written, which uses up all 99 names; the next call
  // must fail.
  for (int i = 3; i < 99; ++i) ASSERT_TRUE(WriteSent(kQuestionsTestRun, "Worker 1", "x", at));
  auto full = WriteSent(kQuestionsTestRun, "Worker 1", "x", at);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), stamp + "-worker-1: too many sent in one second");

  auto bad = WriteSent("r-XYZ", "w", "x", at);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid argument");
  // The bad id must be refused before any folder is made for it.
  EXPECT_FALSE(fs::exists(RunDir("r-XYZ")));
  // An empty run is accepted and goes to the folder shared by no run, and a name without usable
  // characters becomes "worker".
  auto loose = WriteSent("", "!!!", "x", at);
  ASSERT_TRUE(loose);
  EXPECT_EQ(fs::path(*loose).parent_path(), fs::path(Dir() + "/sent"));
  EXPECT_TRUE(loose->ends_with("-worker.md"));
}

TEST(OrchSent, SizesAndLines) {
  struct {
    int64_t n;
    const char* want;
  } sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (auto& c : sizes) EXPECT_EQ(Size(c.n), c.want) << c.n;
  EXPECT_EQ(SentLine("", "/x/a.md", "Plan  A", 2048, ""),
            "A message from your coordinator is in /x/a.md (\"Plan A\", 2.0 KB). Read it and do it.");
  EXPECT_EQ(SentLine("lead", "/x/a.md", "T", 5, "first\nsecond"),
            "first second -- A message from lead is in /x/a.md (\"T\", 5 B). Read it and do it.");
}
