/*
 * Gathers and prints the state of this machine: terminals, memory, the multiplexer of a running
 * share and the uploads folder. statusCommand does the gathering, then hands plain values to
 * statusLines and uploadsLine, which only format them and can be called with made-up data. A share
 * that is absent or gives no usable answer changes or drops one line; the command still returns 0.
 */
#include "kelm/cli/status.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/diskfree/diskfree.hpp"
#include "kelm/home/home.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {
namespace {

// Two spaces, the name padded to 12 and one more space put each value at column 15; a name longer
// than 12 would push its value out of line.
std::string label(std::string_view name) { return fmt::format("  {:<12} ", name); }

// The exact kernel counts in place of the snapshot's, graded the same way.
void exactPtys(health::Snapshot& s) {
  auto exact = health::readPtys();
  // Without an exact reading, or when the snapshot has no ptys at all, the snapshot stays as it
  // was.
  if (!exact || !s.ptys) return;
  // Saved first because the assignment below overwrites the whole struct, and a full table must
  // stay critical whatever the new counts say.
  bool full = s.ptys->full;
  *s.ptys = *exact;
  s.ptys->full = full;
  if (full) s.ptys->level = std::string(health::kCritical);
  else if (exact->max > 0) {
    // Integer division rounds down: 1023 of 1280 gives 79 and stays ok, 1024 gives 80 and becomes
    // a warning.
    int64_t pct = exact->used * 100 / exact->max;
    s.ptys->level = std::string(pct >= 95 ? health::kCritical : pct >= 80 ? health::kWarn : health::kOK);
  } else
    s.ptys->level.clear();
}

}  // namespace

std::string levelWord(const std::string& level) {
  std::string r(kReset);
  if (level == health::kCritical) return std::string(kRed) + "critical" + r;
  if (level == health::kWarn) return std::string(kYellow) + "warn" + r;
  if (level == health::kOK) return std::string(kGreen) + "ok" + r;
  return "";
}

std::string byteSize(uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = double(n) / 1000;
  std::size_t u = 0;
  // Units are powers of 1000: 2,100,000,000 becomes 2,100,000 KB, then 2100 MB, then 2.1 GB. The
  // bound on u stops at TB, so larger values just grow in number, as in 5000.0 TB.
  while (v >= 1000 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string statusLines(const std::string& muxWord, const health::Snapshot& s) {
  std::string out;
  if (s.ptys) {
    const auto& p = *s.ptys;
    // A limit below 1 gives 0 % instead of a division by zero.
    int64_t pct = p.max < 1 ? 0 : p.used * 100 / p.max;
    // The full flag outranks the level, so the line says "full" even if the level would read
    // otherwise.
    std::string word = p.full ? std::string(kRed) + "full" + std::string(kReset) : levelWord(p.level);
    out += label("terminals") + fmt::format("{} ({}%)  {}\n", p.Say(), pct, word);
  } else {
    out += label("terminals") + std::string(kDim) + "no limit to run into here" + std::string(kReset) + "\n";
  }
  if (s.memory.totalMb > 0)
    out += label("memory") + fmt::format("{} MB free of {} MB  {}\n", s.memory.availableMb, s.memory.totalMb,
                                         levelWord(s.memory.level));
  // Only "ok" and "gone" are translated. Another word, such as "not sharing", is shown dimmed as
  // it stands, and an empty one leaves the line out.
  if (muxWord == "ok") out += label("multiplexer") + "answering  " + levelWord("ok") + "\n";
  else if (muxWord == "gone") out += label("multiplexer") + "stopped answering  " + levelWord("critical") + "\n";
  else if (!muxWord.empty()) out += label("multiplexer") + std::string(kDim) + muxWord + std::string(kReset) + "\n";
  return out;
}

std::string uploadsLine(const upload::Usage& u, int keepDays) {
  std::string keep = keepDays > 0 ? fmt::format("kept {} days", keepDays) : "kept until removed";
  uint64_t free = std::min<uint64_t>(u.diskFree, uint64_t(1) << 62);
  // A disk total of 0 means there is no measurement, so neither the free space nor the refusal
  // warning below is printed.
  std::string disk = u.diskTotal != 0 ? " · disk " + byteSize(free) + " free" : "";
  std::string line = label("uploads") + (u.bytesAtLeast ? "at least " : "") + byteSize(uint64_t(std::max<int64_t>(0, u.bytes))) +
                     fmt::format(" in {} {}", u.files, u.files == 1 ? "file" : "files") + disk + " · " + keep;
  // floor is tested for being positive before the cast, since a negative one would turn into a
  // huge unsigned limit.
  if (u.diskTotal != 0 && u.floor > 0 && free < uint64_t(u.floor))
    line += "  " + std::string(kRed) + "new uploads are refused under " + byteSize(uint64_t(u.floor)) + " free" +
            std::string(kReset);
  return line + "\n";
}

int statusCommand(const Args& args) {
  bool exact = std::find(args.begin(), args.end(), "--exact") != args.end();
  health::Thresholds t{0.10, 0.04, 0.75, 0.92};
  auto snap = health::Take(0, 0, {}, t);
  if (exact) exactPtys(snap);
  // Every loopback call is bounded by api's own 5 s; nothing here waits longer.
  std::string word = "not sharing";
  if (auto a = state::Running()) {
    // From here an empty word means a share runs but gave no usable answer, so the multiplexer
    // line is dropped instead of claiming "not sharing".
    word.clear();
    Json h;
    if (api(*a, "GET", "/api/health", &h) && h.is_object() && h.value("at", int64_t(0)) != 0 &&
        h.contains("mux") && h["mux"].is_string())
      word = h["mux"].get<std::string>();
  }
  std::fputs(statusLines(word, snap).c_str(), stdout);

  std::string kelmHome = home::Dir();
  upload::Options o;
  o.Dir = kelmHome + "/uploads";
  o.Settings = kelmHome + "/uploads.json";
  o.Space = [](const std::string& path) -> Result<upload::Room> {
    auto r = diskfree::Space(path);
    if (!r) return fail(r.error());
    // Negative figures become 0 before the cast; unsigned, they would look like an enormous disk.
    return upload::Room{uint64_t(std::max<int64_t>(0, r->free)), uint64_t(std::max<int64_t>(0, r->total))};
  };
  upload::Service uploads(upload::WithDefaults(std::move(o)));
  std::fputs(uploadsLine(uploads.usage(), upload::LoadKeep(kelmHome + "/uploads.json")).c_str(), stdout);
  return 0;
}

}  // namespace kelm::cli
