/*
 * Checks the health code from the inside out: pure grading and assembling first, then the pty
 * hooks, file and ps parsing, running programs, and finally a real snapshot of the machine. Tables
 * print the failing row's name or text. The hooks are global to the process, so the tests that
 * replace them use a fixture that saves and restores them. The snapshot test needs a Linux machine
 * with readable pty counts.
 */
#include "kelm/health/health.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kelm/proc/proc.hpp"

namespace kelm::health {
namespace {

// In field order: memory warns at 10% available and is critical at 4%, swap warns at 75% used and
// is critical at 92%.
const Thresholds kAgent{0.10, 0.04, 0.75, 0.92};

Memory mem(int64_t total, int64_t avail, int64_t swapTotal = 0, int64_t swapUsed = 0) {
  return Memory{total, avail, swapTotal, swapUsed, ""};
}

TEST(HealthGrade, Table) {
  struct Case {
    const char* name;
    Memory m;
    const char* level;
    const char* note;
  };
  // The exact 10% and 4% rows pin the limits as inclusive. 930 of 1000 passes 0.92, so critical
  // swap adds its text to the memory note, while swap at 80% merely warns and stays unmentioned
  // beside one.
  const Case cases[] = {
      {"nothing read", mem(0, 0), "", ""},
      {"plenty", mem(16000, 8000), "ok", ""},
      {"9.4% available", mem(16000, 1500), "warn", "1500 MB of memory left"},
      {"3.75% available", mem(16000, 600), "critical", "600 MB of memory left"},
      {"exactly 10%", mem(10000, 1000), "warn", "1000 MB of memory left"},
      {"exactly 4%", mem(10000, 400), "critical", "400 MB of memory left"},
      {"swap 80%", mem(16000, 8000, 1000, 800), "warn", "swap 80% full"},
      {"swap 95%", mem(16000, 8000, 1000, 950), "critical", "swap 95% full"},
      {"swap 79.99% printed cut", mem(16000, 8000, 10000, 7999), "warn", "swap 79% full"},
      {"memory warn, swap warn", mem(16000, 1500, 1000, 800), "warn", "1500 MB of memory left"},
      {"memory warn, swap critical", mem(16000, 1500, 1000, 930), "critical", "1500 MB of memory left, swap 93% full"},
      {"memory critical, swap warn", mem(16000, 600, 1000, 800), "critical", "600 MB of memory left"},
  };
  for (const auto& c : cases) {
    auto g = grade(c.m, kAgent);
    EXPECT_EQ(g.level, c.level) << c.name;
    EXPECT_EQ(g.note, c.note) << c.name;
  }
}

TEST(HealthLevels, Higher) {
  EXPECT_EQ(higher("ok", "warn"), "warn");
  EXPECT_EQ(higher("critical", "warn"), "critical");
  EXPECT_EQ(higher("", "ok"), "ok");
  EXPECT_EQ(higher("odd", "other"), "odd");  // same rank keeps the first
}

// Sets the level by hand, so the assemble cases do not depend on how takePtys grades a share.
Ptys ptys(int64_t used, int64_t max, const char* level, bool full = false) {
  Ptys p;
  p.used = used;
  p.max = max;
  p.level = level;
  p.full = full;
  return p;
}

TEST(HealthAssemble, Table) {
  struct Case {
    const char* name;
    Memory m;
    std::optional<Ptys> p;
    bool alive;
    const char* level;
    const char* note;
  };
  // The rows cover who gets to write the note: the higher level wins, memory keeps it on a tie,
  // and a silent multiplexer beats them both. In the last row memory and ptys are already
  // critical, so the level alone could not show the override.
  const Case cases[] = {
      {"ptys critical replaces a lower memory note", mem(16000, 1500), ptys(3900, 4096, "critical"), true, "critical",
       "3900 of 4096 ptys in use"},
      {"memory critical keeps its note", mem(16000, 600), ptys(3900, 4096, "critical"), true, "critical",
       "600 MB of memory left"},
      {"ptys warn with no note yet", mem(16000, 8000), ptys(3300, 4096, "warn"), true, "warn",
       "3300 of 4096 ptys in use"},
      {"ptys warn beside memory warn", mem(16000, 1500), ptys(3300, 4096, "warn"), true, "warn",
       "1500 MB of memory left"},
      {"no free pty", mem(16000, 8000), ptys(10, 4096, "critical", true), true, "critical",
       "no free pty: terminals cannot open"},
      {"ptys ok", mem(16000, 8000), ptys(10, 4096, "ok"), true, "ok", ""},
      {"no pty counts", mem(16000, 8000), std::nullopt, true, "ok", ""},
      {"multiplexer gone overrides", mem(16000, 600), ptys(3900, 4096, "critical"), false, "critical",
       "the multiplexer stopped answering"},
  };
  for (const auto& c : cases) {
    auto s = assemble(7, c.m, c.p, {}, c.alive, kAgent);
    EXPECT_EQ(s.level, c.level) << c.name;
    EXPECT_EQ(s.note, c.note) << c.name;
    EXPECT_EQ(s.mux, c.alive ? "ok" : "gone") << c.name;
    EXPECT_EQ(s.ptys.has_value(), c.p.has_value()) << c.name;
  }
}

TEST(HealthSnapshot, JsonKeys) {
  Snapshot s = assemble(1700000000000, mem(16000, 1500, 0, 0), ptys(5, 4096, "ok"),
                        {Process{"kelm", 12, 30, true}, Process{"mux", 13, 0, false}}, true, kAgent);
  // The whole text is compared, so key order matters as well as values. approx, full and the ghost
  // keys are missing because they are false or unset.
  EXPECT_EQ(s.to_json().dump(),
            R"({"at":1700000000000,"memory":{"totalMb":16000,"availableMb":1500,"swapTotalMb":0,"swapUsedMb":0,)"
            R"("level":"warn"},"procs":[{"name":"kelm","pid":12,"rssMb":30,"alive":true},)"
            R"({"name":"mux","pid":13,"rssMb":0,"alive":false}],"mux":"ok",)"
            R"("ptys":{"max":4096,"used":5,"level":"ok"},"level":"warn","note":"1500 MB of memory left"})");
  // A default snapshot drops procs, ptys and note but keeps its empty levels and mux.
  Snapshot never;
  EXPECT_EQ(never.to_json().dump(),
            R"({"at":0,"memory":{"totalMb":0,"availableMb":0,"swapTotalMb":0,"swapUsedMb":0,"level":""},)"
            R"("mux":"","level":""})");
}

TEST(HealthPtys, Say) {
  Ptys p = ptys(3900, 4096, "critical");
  EXPECT_EQ(p.Say(), "3900 of 4096 ptys in use");
  p.approx = true;
  EXPECT_EQ(p.Say(), "~3900 of 4096 ptys in use");
  p.full = true;
  EXPECT_EQ(p.Say(), "no free pty: terminals cannot open");
}

// Replaces the hooks for one test and puts them back after it.
class HealthHooks : public ::testing::Test {
 protected:
  // GoogleTest runs TearDown even after a failed ASSERT, so a broken test does not leave its
  // lambdas in the hooks.
  void TearDown() override {
    ptyCount = count_;
    ptyProbe = probe_;
    GhostCount = ghosts_;
  }
  decltype(ptyCount) count_ = ptyCount;
  decltype(ptyProbe) probe_ = ptyProbe;
  decltype(GhostCount) ghosts_ = GhostCount;
};

TEST_F(HealthHooks, PtyLevelsAndProbe) {
  struct Case {
    const char* name;
    int64_t used, max;
    Result<> probe;
    const char* level;
    bool full;
  };
  // With a max of 0 there is no share, and the empty level from the stub comes through. ENOSPC is
  // read as pty famine and forces critical at 12 of 4096; EACCES is not and leaves ok.
  const Case cases[] = {
      {"95.2%", 3900, 4096, {}, "critical", false},
      {"80.5%", 3300, 4096, {}, "warn", false},
      {"quiet", 12, 4096, {}, "ok", false},
      {"no limit known", 12, 0, {}, "", false},
      {"no free pty", 12, 4096, fail(proc::ErrNoFreePty()), "critical", true},
      {"ENOSPC", 12, 4096, fail(Error::sys(ENOSPC)), "critical", true},
      {"other failure", 12, 4096, fail(Error::sys(EACCES)), "ok", false},
  };
  for (const auto& c : cases) {
    // The lambdas hold the current row by reference, so they may be called only within this turn
    // of the loop.
    ptyCount = [&] { return std::optional<Ptys>(ptys(c.used, c.max, "")); };
    ptyProbe = [&] { return c.probe; };
    auto p = ReadPtys();
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->level, c.level) << c.name;
    EXPECT_EQ(p->full, c.full) << c.name;
    EXPECT_FALSE(p->ghosts) << c.name;
  }
  ptyCount = [] { return std::optional<Ptys>(); };
  EXPECT_FALSE(ReadPtys());
}

TEST_F(HealthHooks, GhostCounts) {
  ptyCount = [] { return std::optional<Ptys>(ptys(12, 4096, "")); };
  ptyProbe = [] { return Result<>(); };
  GhostCount = [] { return GhostCounts{2, 3, 1700000000000, false}; };
  EXPECT_EQ(ReadPtys()->to_json().dump(), R"({"max":4096,"used":12,"level":"ok"})");
  GhostCount = [] { return GhostCounts{2, 3, 1700000000000, true}; };
  EXPECT_EQ(ReadPtys()->to_json().dump(),
            R"({"max":4096,"used":12,"level":"ok","ghosts":2,"ghostShells":3,"ghostsAt":1700000000000})");
  // Known zeros are shown, but a time of 0 is left out.
  GhostCount = [] { return GhostCounts{0, 0, 0, true}; };
  EXPECT_EQ(ReadPtys()->to_json().dump(), R"({"max":4096,"used":12,"level":"ok","ghosts":0,"ghostShells":0})");
}

TEST(HealthReadInt, Files) {
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char dir[] = "/tmp/health_test.XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string base = dir;
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{" 4096\n", 4096}, {"12", 12}, {"x", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(base + "/n", c.text));
    EXPECT_EQ(readInt(base + "/n"), c.want) << c.text;
  }
  EXPECT_EQ(readInt(base + "/missing"), std::nullopt);
  ::unlink((base + "/n").c_str());
  ::rmdir(dir);
}

TEST(HealthParsePS, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Input is KiB, cut to whole MiB: 1023 gives 0, a valid size, and only -1 means unreadable.
  const Case cases[] = {{"  20480\n", 20}, {"2047", 1}, {"1023", 0},  {"", -1},
                        {"  \n", -1},      {"abc", -1}, {"4096 x", 4}};
  for (const auto& c : cases) EXPECT_EQ(parsePS(c.text), c.want) << c.text;
}

TEST(HealthRun, OutputAndDeadline) {
  EXPECT_EQ(run({"sh", "-c", "echo out; exit 3"}), "out\n");
  auto t0 = std::chrono::steady_clock::now();
  // The 2 second limit passes during the sleep, and what was printed before that is thrown away.
  // The 5 second bound below leaves slack yet stays well short of the 10 second sleep.
  EXPECT_EQ(run({"sh", "-c", "echo early; sleep 10"}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(run({"no-such-program-here"}), "");
}

TEST(HealthTake, ThisMachine) {
  auto s = Take(::getpid(), 0, nullptr, kAgent);
  EXPECT_GT(s.at, 0);
  EXPECT_EQ(s.mux, "ok");
  EXPECT_GT(s.memory.totalMb, 0);
  EXPECT_FALSE(s.memory.level.empty());
  ASSERT_EQ(s.procs.size(), 1u);
  EXPECT_EQ(s.procs[0].name, "kelm");
  EXPECT_TRUE(s.procs[0].alive);
  EXPECT_GT(s.procs[0].rssMb, 0);
  ASSERT_TRUE(s.ptys);  // this machine has /proc/sys/kernel/pty
  EXPECT_GT(s.ptys->max, 0);

  EXPECT_FALSE(Take(0, 0, nullptr, kAgent).to_json().contains("procs"));

  // A pid of 1 << 30 is above what Linux hands out, so neither reading finds it. The entry stays
  // in procs, marked not alive, and the callback alone makes the level critical.
  auto gone = Take(
      0, 1 << 30, [] { return false; }, kAgent);
  EXPECT_EQ(gone.mux, "gone");
  EXPECT_EQ(gone.level, "critical");
  EXPECT_EQ(gone.note, "the multiplexer stopped answering");
  ASSERT_EQ(gone.procs.size(), 1u);
  EXPECT_EQ(gone.procs[0].name, "mux");
  EXPECT_FALSE(gone.procs[0].alive);
}

}  // namespace
}  // namespace kelm::health
