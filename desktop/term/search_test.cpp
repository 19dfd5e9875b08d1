// The finder on its worker: the same answers as a find on the caller's
// thread over a long history, the newest find winning, a cancelled one
// stopping within a batch, and rows pushed between finds.
#include "desktop/term/search.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace term {
namespace {

// Lines of history: four times what sends a find to the worker. The whole
// scrollback (100,000) took the finds on the caller's thread, the answers'
// oracle, seconds each in the sanitizer build.
constexpr int kLines = 4 * static_cast<int>(kFindOnWorkerLines);

// A terminal of 80×24 over kLines lines of history, "needle" on line 10
// and on the line 20 rows above the screen; a mutex for its owner.
struct LongHistory {
  Terminal t{80, 24, Options{.scrollback = kMaxScrollback}};
  std::mutex m;
  LongHistory() {
    std::string out;
    for (int i = 0; i < kLines + 24; i++) {
      out += "line " + std::to_string(i) + " of the history, with some words to read past";
      if (i == 10 || i == kLines + 3) out += " needle";
      if (i == 500) out += " " + std::string(100, 'w') + "wrapped";  // two rows
      out += "\r\n";
    }
    t.feed(out);
  }
  Finder::Access access() {
    return [this](const std::function<void(const Terminal&)>& fn) {
      std::lock_guard lock(m);
      fn(t);
    };
  }
};

// The finder's answer, waited for.
std::optional<Match> find_on(Finder& f, const std::string& pattern, Direction dir, Point origin) {
  std::promise<std::optional<Match>> p;
  auto got = p.get_future();
  f.find(pattern, dir, origin, [&p](std::optional<Match> m) { p.set_value(m); });
  return got.get();
}

TEST(Finder, AnswersAsTheFindOnTheCallersThread) {
  LongHistory h;
  Finder f(h.access());
  ASSERT_GE(h.t.grid().history_size(), kFindOnWorkerLines);
  struct Case {
    const char* pattern;
    Direction dir;
    Point origin;
  } cases[] = {
      {"needle", Direction::Older, {23, 79}},       // near: 20 rows up
      {"needle", Direction::Older, {-30, 0}},       // far: at the oldest end
      {"needle", Direction::Newer, {-(kLines - 1000), 0}},  // newer, from deep in the history
      {"w+wrapped", Direction::Older, {-1000, 0}},  // across a soft wrap
      {"absent", Direction::Older, {23, 79}},       // round the whole buffer
      {"line 1[0-9]{4} ", Direction::Newer, {0, 0}},
  };
  for (const Case& c : cases) {
    auto want = find(h.t, c.pattern, c.dir, c.origin);
    auto got = find_on(f, c.pattern, c.dir, c.origin);
    ASSERT_EQ(bool(want), bool(got)) << c.pattern;
    if (want) {
      EXPECT_EQ(got->start, want->start) << c.pattern;
      EXPECT_EQ(got->end, want->end) << c.pattern;
    }
  }
  EXPECT_LE(f.kept_rows(), h.t.grid().history_size());
  EXPECT_FALSE(find_on(f, "(", Direction::Older, {0, 0})) << "a bad pattern finds nothing";
}

TEST(Finder, RowsPushedBetweenFindsKeepTheAnswerInTodaysCoordinates) {
  LongHistory h;
  Finder f(h.access());
  auto first = find_on(f, "needle", Direction::Newer, {-(kLines - 10), 0});
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(h.m);
    h.t.feed("more\r\nand more\r\nnew needle\r\n");
  }
  auto want = find(h.t, "needle", Direction::Newer, {first->start.line - 3, 0});
  auto got = find_on(f, "needle", Direction::Newer, {first->start.line - 3, 0});
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->start, want->start);
  EXPECT_EQ(h.t.grid().line(got->start.line).cells[static_cast<size_t>(got->start.col)].ch, U'n');
}

TEST(Finder, TheNewestFindWinsAndACancelledOneStopsWithinABatch) {
  LongHistory h;
  std::mutex calls_m;
  int calls = 0;
  std::promise<void> cancelled;
  Finder* finder = nullptr;
  // The first find is cancelled from inside its second batch (the first
  // read is its view of the screen).
  Finder f([&](const std::function<void(const Terminal&)>& fn) {
    {
      std::lock_guard lock(h.m);
      fn(h.t);
    }
    std::lock_guard lock(calls_m);
    if (++calls == 3) {
      finder->cancel();
      cancelled.set_value();
    }
  });
  finder = &f;
  bool first_done = false;
  f.find("absent", Direction::Older, {23, 79}, [&](std::optional<Match>) { first_done = true; });
  cancelled.get_future().wait();
  // The next find is delivered, and the first never is; had the first
  // gone on, it would have read the whole history before the next began.
  auto m = find_on(f, "needle", Direction::Older, {23, 79});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, find(h.t, "needle", Direction::Older, {23, 79})->start);
  EXPECT_FALSE(first_done);
  {
    std::lock_guard lock(calls_m);
    EXPECT_LE(calls, 3 + 3) << "its screen, a batch at most and the answer's coordinates";
  }
  // A find superseded before it ran is never delivered either.
  bool dropped_done = false;
  {
    std::lock_guard hold(h.m);  // the worker waits at its first read
    f.find("needle", Direction::Older, {23, 79}, [&](std::optional<Match>) { dropped_done = true; });
    f.find("needle", Direction::Newer, {0, 0}, [](std::optional<Match>) {});
  }
  auto last = find_on(f, "line 7 ", Direction::Newer, {-kLines, 0});
  ASSERT_TRUE(last);
  EXPECT_FALSE(dropped_done);
}

}  // namespace
}  // namespace term
