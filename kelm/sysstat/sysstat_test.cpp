#include "kelm/sysstat/sysstat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "kelm/base/subprocess.hpp"

namespace kelm::sysstat {
namespace {

using U = std::vector<uint64_t>;

TEST(SysstatParseStat, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<CPUTimes> want;
  };
  const Case cases[] = {
      {"machine line", "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n",
       CPUTimes{U{4705, 356, 584, 23, 0, 0}, U{3699, 23}, false}},
      {"four numbers padded", "cpu 1 2 3 4\n", CPUTimes{U{1, 2, 3, 0, 0, 0}, U{4, 0}, false}},
      {"three numbers skipped", "cpu 1 2 3\n", std::nullopt},
      {"short line then a full one", "cpu 1 2 3\ncpu 1 2 3 4 5 6 7 8\n", CPUTimes{U{1, 2, 3, 6, 7, 8}, U{4, 5}, false}},
      {"per-processor lines only", "cpu0 1 2 3 4 5 6 7 8\n", std::nullopt},
      {"non-numeric field", "cpu 1 2 x 4 5 6 7 8\n", std::nullopt},
      {"negative field", "cpu 1 2 -3 4 5 6 7 8\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStat(c.text), c.want) << c.name;
}

TEST(SysstatParseMemInfo, Table) {
  struct Case {
    const char* name;
    const char* text;
    Memory want;
    bool ok;
  };
  const Case cases[] = {
      {"full",
       "MemTotal: 16000 kB\nMemFree: 10 kB\nMemAvailable: 4000 kB\nSwapTotal: 1000 kB\nSwapFree: 250 kB\n",
       {16000 * 1024, 4000 * 1024, 1000 * 1024, 750 * 1024},
       true},
      {"no MemAvailable", "MemTotal: 16000 kB\n", {16000 * 1024, 0, 0, 0}, false},
      {"no swap lines", "MemTotal: 8 kB\nMemAvailable: 4 kB\n", {8 * 1024, 4 * 1024, 0, 0}, true},
      {"swap free above total",
       "MemTotal: 8 kB\nMemAvailable: 4 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\n",
       {8 * 1024, 4 * 1024, 10 * 1024, 0},
       true},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", {}, false},
      {"later line replaces",
       "MemTotal: 8 kB\nMemTotal: 16 kB\nMemAvailable: 4 kB\n",
       {16 * 1024, 4 * 1024, 0, 0},
       true},
      {"key is not trimmed, bad values skipped",
       " MemTotal: 8 kB\nMemTotal: x kB\nMemAvailable: 4 kB\nnothing\n",
       {0, 4 * 1024, 0, 0},
       false},
  };
  for (const auto& c : cases) {
    auto [m, ok] = ParseMemInfo(c.text);
    EXPECT_EQ(m, c.want) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(SysstatParseProcess, StatStatmLoad) {
  // The command name holds a closing parenthesis and blanks.
  const char* stat = "42 (we ir) d) S 17 42 42 0 -1 4194560 100 0 0 0 250 125 0 0 20 0 1 0 12345 1000 20\n";
  EXPECT_EQ(ParsePPID(stat), 17);
  EXPECT_EQ(ParseStatCPU(stat), 375u);
  EXPECT_EQ(ParsePPID("42 no parenthesis 17"), std::nullopt);
  EXPECT_EQ(ParsePPID("42 (x) S"), std::nullopt);
  EXPECT_EQ(ParseStatCPU("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12"), std::nullopt);
  EXPECT_EQ(ParseStatCPU("42 (x) S 1 2 3 4 5 6 7 8 9 10 u 12 13"), std::nullopt);

  EXPECT_EQ(ParseStatm("1000 250 100 1 0 50 0\n"), 250u);
  EXPECT_EQ(ParseStatm("1000"), std::nullopt);
  EXPECT_EQ(ParseStatm("1000 x"), std::nullopt);

  EXPECT_EQ(ParseLoadAvg("4.59 3.81 1.99 13/238 21464\n"), 4.59);
  EXPECT_EQ(ParseLoadAvg(""), std::nullopt);
  EXPECT_EQ(ParseLoadAvg("high 1 1"), std::nullopt);
}

TEST(SysstatPercent, Table) {
  CPUTimes a{U{100, 0, 0, 0, 0, 0}, U{100, 0}, false};
  CPUTimes later{U{150, 0, 0, 0, 0, 0}, U{150, 0}, false};
  CPUTimes lessIdle{U{150, 0, 0, 0, 0, 0}, U{90, 0}, false};
  CPUTimes shorter{U{150}, U{150, 0}, false};
  CPUTimes wrapA{U{0xffffff00}, U{0}, true};
  CPUTimes wrapB{U{0x10}, U{0x110}, true};
  struct Case {
    const char* name;
    CPUTimes x, y;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"half busy", a, later, 50.0},
      {"same sample twice", a, a, std::nullopt},
      {"idle went backwards", a, lessIdle, std::nullopt},
      {"lengths differ", a, shorter, std::nullopt},
      {"empty", CPUTimes{}, CPUTimes{}, std::nullopt},
      {"32-bit wrap", wrapA, wrapB, 50.0},
  };
  for (const auto& c : cases) EXPECT_EQ(Percent(c.x, c.y), c.want) << c.name;
}

// A process tree held in tables, for the walk's order and its rules.
class TableWalk : public CPUWalk {
 public:
  std::map<int, std::vector<int>> kids;
  std::map<int, uint64_t> rss;
  std::vector<int> asked;
  std::vector<int> Children(int pid) override {
    asked.push_back(pid);
    return kids.contains(pid) ? kids[pid] : std::vector<int>{};
  }
  std::optional<uint64_t> RSS(int pid) override {
    if (!rss.contains(pid)) return std::nullopt;
    return rss[pid];
  }
  std::optional<CPUTime> CPU(int pid) override { return CPUTime(pid * 1000); }
};

class PlainWalk : public Walk {
 public:
  std::vector<int> Children(int) override { return {}; }
  std::optional<uint64_t> RSS(int) override { return 1; }
};

TEST(SysstatMeasure, Table) {
  TableWalk w;
  // 1 -> 2 -> 3, 1 -> 4 (4 unreadable) -> 5, 2 -> 3 again, 6 leaf -> 7.
  w.kids = {{1, {2, 4, 0, -3}}, {2, {3}}, {3, {2}}, {4, {5}}, {6, {7}}};
  w.rss = {{1, 100}, {2, 20}, {3, 3}, {5, 5}, {6, 60}, {7, 7}};
  struct Case {
    const char* name;
    std::vector<int> roots, leaves;
    uint64_t bytes;
    int count;
  };
  const Case cases[] = {
      {"whole tree, an unreadable descendant still walked", {1}, {}, 128, 5},
      {"exited root", {9}, {}, 0, 0},
      {"leaf with children", {}, {6}, 60, 1},
      {"root and leaf the same pid", {6}, {6}, 60, 1},
      {"pids of 0 or less ignored", {0, -1}, {0}, 0, 0},
      {"roots and leaves", {2}, {6, 6}, 83, 3},
  };
  for (const auto& c : cases) {
    auto m = Measure(w, c.roots, c.leaves);
    EXPECT_EQ(m.bytes, c.bytes) << c.name;
    EXPECT_EQ(m.count, c.count) << c.name;
    ASSERT_TRUE(m.cpu) << c.name;
  }
  auto m = Measure(w, {1}, {});
  EXPECT_EQ(m.cpu->size(), 4u);  // 4 has no size, so no time either
  EXPECT_EQ(m.cpu->at(3), CPUTime(3000));

  PlainWalk plain;
  EXPECT_FALSE(Measure(plain, {1}, {}).cpu);
}

TEST(SysstatReadProc, ThisMachine) {
  auto cpu = ReadCPU();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Busy.size(), 6u);
  EXPECT_EQ(cpu->Idle.size(), 2u);
  EXPECT_TRUE(ReadLoad());
  auto [mem, ok] = ReadMemory();
  EXPECT_TRUE(ok);
  EXPECT_GT(mem.Total, 0u);
  EXPECT_EQ(read("no-such-file"), "");
}

TEST(SysstatReadProc, WalksOurChild) {
  RunOptions opts;
  opts.argv = {"sleep", "30"};
  auto child = start(opts);
  ASSERT_TRUE(child) << child.error().message();
  int self = ::getpid();

  auto table = scanParents();
  ASSERT_TRUE(table.contains(self));
  EXPECT_NE(std::find(table[self].begin(), table[self].end(), child->pid()), table[self].end());

  linuxWalk walk;
  auto kids = walk.Children(self);
  EXPECT_NE(std::find(kids.begin(), kids.end(), child->pid()), kids.end());
  EXPECT_GT(walk.RSS(self).value_or(0), 0u);
  EXPECT_TRUE(walk.CPU(self));

  linuxWalk fresh;
  auto m = Measure(fresh, {self}, {});
  EXPECT_GE(m.count, 2);
  EXPECT_TRUE(m.cpu->contains(child->pid()));

  // A pid beyond any pid the kernel hands out: gone, so no children and fine.
  EXPECT_EQ(childrenFiles(1 << 30), std::vector<int>{});
  EXPECT_FALSE(linuxWalk().RSS(1 << 30));
}

}  // namespace
}  // namespace kelm::sysstat
