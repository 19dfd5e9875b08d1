// The executor on a manual clock: timers, tasks cancelled when dropped,
// one-shot channels, and jobs applied through weak handles.
#include "desktop/ui/exec/executor.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

// Drives the executor by hand and checks what has run after each turn. Timers and sleeping tasks
// use a manual clock, so their outcomes are exact; the channel and job tests involve threads and
// real time, so they poll with a bounded number of run_for calls.
TEST(Executor, TimersFireOnTheManualClockInOrder) {
  ManualClock clock;
  Executor exec(nullptr, &clock);
  std::vector<int> fired;
  Timer a = exec.after(Millis(200), [&] { fired.push_back(200); });
  Timer b = exec.after(Millis(100), [&] {
    fired.push_back(100);
    // Set by a timer, due within the same advance.
    exec.after(Millis(50), [&] { fired.push_back(150); }).cancel();
  });
  Timer c = exec.after(Millis(120), [&] { fired.push_back(120); });
  c.cancel();
  exec.advance(Millis(99));
  EXPECT_TRUE(fired.empty());
  // This brings the clock to 299, past the timers at 100 and 200; the cancelled ones at 120 and
  // 150 leave no entry.
  exec.advance(Millis(200));
  EXPECT_EQ(fired, (std::vector<int>{100, 200}));
}

Task sleeper(Executor& exec, std::vector<std::string>& log) {
  log.push_back("start");
  co_await exec.sleep(Millis(100));
  log.push_back("woke");
}

TEST(Executor, TasksRunAndAreCancelledWhenDropped) {
  ManualClock clock;
  Executor exec(nullptr, &clock);
  std::vector<std::string> log;
  Task t = exec.spawn(sleeper(exec, log));
  exec.run_until_idle();
  exec.advance(Millis(100));
  EXPECT_EQ(log, (std::vector<std::string>{"start", "woke"}));
  // The finished frame stays suspended at its end until the Task goes, so done() can still read
  // it.
  EXPECT_TRUE(t.done());
  log.clear();
  {
    Task dropped = exec.spawn(sleeper(exec, log));
    exec.run_until_idle();
  }
  exec.advance(Millis(500));
  EXPECT_EQ(log, std::vector<std::string>{"start"});
}

Task receive(Receiver<int> rx, std::string& out) {
  auto v = co_await rx;
  out = v ? std::to_string(*v) : v.error().message();
}

TEST(Executor, OneshotTellsSenderGone) {
  Executor exec;
  std::string a, b;
  auto [tx1, rx1] = oneshot<int>(exec);
  Task t1 = exec.spawn(receive(std::move(rx1), a));
  // Lets the task reach co_await and register as waiter, so the send has to wake it through the
  // poster.
  exec.run_until_idle();
  std::thread([tx = std::move(tx1)]() mutable { tx.send(7); }).join();
  auto [tx2, rx2] = oneshot<int>(exec);
  Task t2 = exec.spawn(receive(std::move(rx2), b));
  exec.run_until_idle();
  { auto gone = std::move(tx2); }
  exec.run_for(Millis(0));
  for (int i = 0; i < 100 && (a.empty() || b.empty()); i++) exec.run_for(Millis(20));
  EXPECT_EQ(a, "7");
  EXPECT_EQ(b, "sender gone");
}

struct View {
  int applied = 0;
};

TEST(Executor, JobsApplyThroughWeakHandles) {
  test::TestApp t;
  ThreadPool pool(2);
  auto kept = t.app.create<View>();
  auto dropped = t.app.create<View>();
  int applies = 0;
  auto apply = [&](View& v, Context<View>&, int n) {
    v.applied += n;
    applies++;
  };
  spawn_job<View, int>(pool, t.exec, t.app, kept.downgrade(), [] { return 3; }, apply);
  spawn_job<View, int>(pool, t.exec, t.app, dropped.downgrade(), [] { return 4; }, apply);
  // Results are applied only when the executor turns, so this drop comes before either apply.
  dropped = Entity<View>();
  for (int i = 0; i < 250 && applies < 1; i++) t.exec.run_for(Millis(20));
  // Gives the second job time to show a wrong apply after the first has ended the loop.
  t.exec.run_for(Millis(50));
  EXPECT_EQ(kept.read(t.app).applied, 3);
  EXPECT_EQ(applies, 1) << "the dropped view gets nothing";
}

}  // namespace
}  // namespace ui
