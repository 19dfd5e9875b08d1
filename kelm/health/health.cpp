/*
 * Gathers machine readings and reduces them to a single verdict. Take does the reading, and
 * assemble does the judging without touching the system, which lets tests feed it fixed values.
 * Judgement runs in a fixed order: grade sets the first level and note from memory and swap, the
 * ptys may raise or replace them, and a silent multiplexer overrides both. Pty readings go through
 * replaceable hooks. A failed reading does not stop the others.
 */
#include "kelm/health/health.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/sysstat/sysstat.hpp"

namespace kelm::health {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// An empty or unknown level ranks below ok, so a graded level wins against it.
int rank(std::string_view l) {
  if (l == kOK) return 0;
  if (l == kWarn) return 1;
  if (l == kCritical) return 2;
  return -1;
}

}  // namespace

std::function<std::optional<Ptys>()> ptyCount = [] { return readPtys(); };
std::function<Result<>()> ptyProbe = [] { return proc::PtyFree(); };
std::function<GhostCounts()> GhostCount;

Json Memory::to_json() const {
  return Json{{"totalMb", totalMb},
              {"availableMb", availableMb},
              {"swapTotalMb", swapTotalMb},
              {"swapUsedMb", swapUsedMb},
              {"level", level}};
}

Json Process::to_json() const { return Json{{"name", name}, {"pid", pid}, {"rssMb", rssMb}, {"alive", alive}}; }

Json Ptys::to_json() const {
  Json j{{"max", max}, {"used", used}};
  if (approx) j["approx"] = true;
  if (full) j["full"] = true;
  j["level"] = level;
  if (ghosts) j["ghosts"] = *ghosts;
  if (ghostShells) j["ghostShells"] = *ghostShells;
  if (ghostsAt != 0) j["ghostsAt"] = ghostsAt;
  return j;
}

std::string Ptys::Say() const {
  if (full) return "no free pty: terminals cannot open";
  return fmt::format("{}{} of {} ptys in use", approx ? "~" : "", used, max);
}

Json Snapshot::to_json() const {
  Json j{{"at", at}, {"memory", memory.to_json()}};
  if (!procs.empty()) {
    Json list = Json::array();
    for (const auto& p : procs) list.push_back(p.to_json());
    j["procs"] = std::move(list);
  }
  j["mux"] = mux;
  if (ptys) j["ptys"] = ptys->to_json();
  j["level"] = level;
  if (!note.empty()) j["note"] = note;
  return j;
}

Level higher(std::string_view a, std::string_view b) { return std::string(rank(b) > rank(a) ? b : a); }

Graded grade(const Memory& m, const Thresholds& t) {
  // Without a total there is no share to compute: level and note stay empty, and swap is not
  // graded either.
  if (m.totalMb <= 0) return {};
  double avail = double(m.availableMb) / double(m.totalMb);
  double swap = m.swapTotalMb > 0 ? double(m.swapUsedMb) / double(m.swapTotalMb) : 0;
  Graded g;
  if (avail <= t.AvailCritical) {
    g = {std::string(kCritical), fmt::format("{} MB of memory left", m.availableMb)};
  } else if (avail <= t.AvailWarn) {
    g = {std::string(kWarn), fmt::format("{} MB of memory left", m.availableMb)};
  } else {
    g.level = kOK;
  }
  // The percentage is cut, not rounded: 7999 of 10000 prints as 79%.
  std::string swapNote = fmt::format("swap {}% full", int64_t(swap * 100));
  if (swap >= t.SwapCritical) {
    g.level = higher(g.level, kCritical);
    // Critical swap joins an existing memory note, while swap at warn speaks only when there is
    // none.
    g.note = g.note.empty() ? swapNote : g.note + ", " + swapNote;
  } else if (swap >= t.SwapWarn) {
    g.level = higher(g.level, kWarn);
    if (g.note.empty()) g.note = swapNote;
  }
  return g;
}

std::optional<int64_t> readInt(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars must consume the whole trimmed text, so "1 2" fails instead of reading as 1.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Ptys> readPtys() {
  auto max = readInt("/proc/sys/kernel/pty/max");
  auto nr = readInt("/proc/sys/kernel/pty/nr");
  if (!max || !nr || *max <= 0) return std::nullopt;
  Ptys p;
  p.max = *max;
  p.used = *nr;
  return p;
}

std::optional<Ptys> takePtys() {
  auto p = ptyCount ? ptyCount() : std::nullopt;
  if (!p) return std::nullopt;
  if (ptyProbe) {
    auto probe = ptyProbe();
    // Only running out of ptys counts as full. A probe that fails for another reason, such as
    // EACCES, leaves the share below to decide.
    p->full = !probe && proc::NoPty(probe.error());
  }
  if (p->full) {
    p->level = kCritical;
  } else if (p->max > 0) {
    double share = double(p->used) / double(p->max);
    // 3900 of 4096 is 0.952 and critical; 3300 is 0.806 and warn.
    p->level = share >= 0.95 ? kCritical : share >= 0.8 ? kWarn : kOK;
  }
  if (GhostCount) {
    auto g = GhostCount();
    if (g.known) {
      p->ghosts = g.ptys;
      p->ghostShells = g.shells;
      p->ghostsAt = g.at;
    }
  }
  return p;
}

std::optional<Ptys> ReadPtys() { return takePtys(); }

Memory readMemory() {
  auto [m, ok] = sysstat::ReadMemory();
  (void)ok;  // a partial reading still shows what it found
  Memory out;
  out.totalMb = int64_t(m.Total / kMiB);
  out.availableMb = int64_t(m.Available / kMiB);
  out.swapTotalMb = int64_t(m.SwapTotal / kMiB);
  // Total and free swap are each rounded down before subtracting. With 10.5 MiB in total and 0.7
  // in use this gives 10 - 9 = 1, where dividing the used bytes alone would give 0.
  out.swapUsedMb = int64_t(m.SwapTotal / kMiB) - int64_t((m.SwapTotal - m.SwapUsed) / kMiB);
  return out;
}

std::string run(const std::vector<std::string>& argv) {
  RunOptions opts;
  opts.argv = argv;
  opts.timeout = std::chrono::seconds(2);
  opts.max_output = 64 << 10;
  auto r = kelm::run(opts);
  // The exit code is not looked at, so a program that fails still gives its output.
  if (!r || r->timed_out) return {};
  return r->out;
}

int64_t parsePS(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return -1;
  // Only the first field counts, in KiB: "4096 x" gives 4 MiB.
  std::string_view f = s.substr(0, s.find_first_of(" \t\r\n\v\f"));
  int64_t kib = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), kib);
  if (ec != std::errc() || p != f.data() + f.size()) return -1;
  return kib / 1024;
}

Process process(std::string name, int pid) {
  Process p{std::move(name), pid, 0, false};
  if (auto rss = sysstat::linuxWalk().RSS(pid)) {
    p.rssMb = int64_t(*rss / kMiB);
    p.alive = true;
    return p;
  }
  // ps is asked only when the direct reading gives nothing. If both fail, the process is still
  // returned, with alive false and size 0.
  int64_t mb = parsePS(run({"ps", "-o", "rss=", "-p", std::to_string(pid)}));
  if (mb >= 0) {
    p.rssMb = mb;
    p.alive = true;
  }
  return p;
}

Snapshot assemble(int64_t at, Memory m, std::optional<Ptys> ptys, std::vector<Process> procs, bool muxAlive,
                  const Thresholds& t) {
  Snapshot s;
  s.at = at;
  s.mux = "ok";
  s.memory = m;
  auto g = grade(s.memory, t);
  s.memory.level = g.level;
  s.level = g.level;
  s.note = g.note;

  s.ptys = std::move(ptys);
  if (s.ptys && (s.ptys->level == kWarn || s.ptys->level == kCritical)) {
    // Compares with the level before the ptys raise it, so this must come ahead of the next line.
    // On a tie the memory note stays.
    if (rank(s.ptys->level) > rank(s.level) || s.note.empty()) s.note = s.ptys->Say();
    s.level = higher(s.level, s.ptys->level);
  }
  s.procs = std::move(procs);

  // Comes last because it replaces whatever level and note the readings produced.
  if (!muxAlive) {
    s.mux = "gone";
    s.level = kCritical;
    s.note = "the multiplexer stopped answering";
  }
  return s;
}

Snapshot Take(int agentPid, int muxPid, const std::function<bool()>& alive, const Thresholds& t) {
  int64_t at = unix_millis();
  Memory m = readMemory();
  auto ptys = takePtys();
  std::vector<Process> procs;
  if (agentPid > 0) procs.push_back(process("kelm", agentPid));
  if (muxPid > 0) procs.push_back(process("mux", muxPid));
  bool muxAlive = !alive || alive();
  return assemble(at, m, std::move(ptys), std::move(procs), muxAlive, t);
}

}  // namespace kelm::health
