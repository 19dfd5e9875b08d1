// The drivers' loop: settling waits for the jobs it is told of, the manual
// clock fires what falls due, and standard input's lines are answered until
// one quits.
#include "desktop/ui/test/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace ui::test {
namespace {

TEST(DriverLoop, SettlesUntilTheJobsItWaitsForAreDone) {
  Executor exec;
  std::atomic<std::size_t> jobs = 1;
  bool applied = false;
  DriverLoop loop(exec, [&] { return jobs.load(); });
  // The job's result comes from another thread, whenever it comes: before
  // the loop starts or while it idles.
  std::thread worker([&, poster = exec.poster()] {
    poster.post([&] {
      applied = true;
      jobs = 0;
    });
  });
  loop.settle();
  worker.join();
  EXPECT_TRUE(applied);
  EXPECT_EQ(jobs.load(), 0u);
}

TEST(DriverLoop, AdvanceFiresWhatFallsDueOnTheManualClock) {
  ManualClock clock;
  Executor exec(nullptr, &clock);
  DriverLoop loop(exec);
  int fired = 0;
  Timer t = exec.after(Millis(100), [&] { fired++; });
  loop.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(fired, 0);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fired, 1);
}

TEST(DriverLoop, AnswersEachLineUntilOneQuits) {
  Executor exec;
  DriverLoop loop(exec);
  CommandTable table;
  table.add("fail", "", 0, 0, [](const CommandLine&) { return std::string("it failed"); });
  table.add("ok", "", 0, 0, [](const CommandLine&) { return std::string(); });
  table.add("quit", "", 0, 0, [&](const CommandLine&) {
    loop.quit();
    return std::string();
  });
  std::istringstream in("fail\n\n  \nok\nquit\nok\n");
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  loop.serve(in, table);
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(), "{\"error\":\"it failed\"}\n{\"done\":\"fail\"}\n{\"done\":\"ok\"}\n{\"done\":\"quit\"}\n");
  EXPECT_TRUE(loop.quitting());

  // A driver that answers in its own words still stops at the quit.
  DriverLoop own(exec);
  std::vector<std::pair<std::string, std::string>> answers;
  std::istringstream again("a\nquit\nb\n");
  own.serve(
      again,
      [&](const CommandLine& l) {
        if (l.name() == "quit") own.quit();
        return l.name() == "a" ? std::string("no a") : std::string();
      },
      [&](const CommandLine& l, const std::string& err) { answers.emplace_back(l.name(), err); });
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{"a", "no a"}, {"quit", ""}}));
}

}  // namespace
}  // namespace ui::test
