/*
 * Takes spool files over by renaming them to a name that holds the process id, then reads and
 * deletes them, so a second call finds nothing to repeat. claim() runs each file through
 * readSpool(), which returns the events to play back and counts the others in a Tally shared by
 * all files. The events are then sorted by time and the Tally becomes one log line. takeDropped()
 * renames, counts and deletes a single file of names in the same way.
 */
#include "kelm/watch/spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "kelm/base/format.hpp"

namespace kelm::watch {

namespace fs = std::filesystem;

namespace {

using Tally = std::map<std::string, int>;

// A line may hold exactly 1,048,576 bytes; the next byte that is not a newline ends the file.
constexpr std::size_t kLineLimit = 1 << 20;
constexpr int64_t kMaxAge = 7LL * 24 * 3600 * 1000;

bool replayedKind(std::string_view e) {
  for (auto k : {"Stop", "SubagentStop", "SubagentStart", "StopFailure", "Interrupt", "AfterAgent", "SessionEnd",
                 "agent-turn-complete"})
    if (e == k) return true;
  return false;
}

// Lines that do not decode or name no pane are passed over without a count. Age is tested before
// kind, so a Stop from eight days ago counts as "too old".
std::vector<Event> readSpool(const std::string& path, int64_t cutoff, Tally& tally) {
  std::vector<Event> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::string line;
  bool over = false;
  auto take = [&] {
    if (over) return;
    auto e = decodeEvent(line);
    if (!e || e->pane.empty()) return;
    if (e->at < cutoff) {
      ++tally["too old"];
    } else if (replayedKind(e->event)) {
      // An event with data such as null goes out with an empty object instead, so its data is an
      // object in every returned event.
      if (!e->data.is_object()) e->data = Json::object();
      out.push_back(std::move(*e));
    } else {
      ++tally[e->event.empty() ? "(no event)" : e->event];
    }
  };
  char buf[65536];
  std::size_t n;
  while (!over && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (std::size_t i = 0; i < n && !over; ++i) {
      if (buf[i] == '\n') {
        take();
        line.clear();
      } else if (line.size() >= kLineLimit) {
        // A line past the limit ends this file; what came before still counts.
        over = true;
      } else {
        line += buf[i];
      }
    }
  }
  // The last line may lack its newline and is still taken.
  if (!over && !line.empty()) take();
  std::fclose(f);
  return out;
}

std::pair<int, std::string> countLine(const Tally& tally) {
  int total = 0;
  std::string text;
  // The map is sorted by name, so the same counts give the same text whatever order they came in.
  for (const auto& [reason, n] : tally) {
    total += n;
    text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(n);
  }
  return {total, text};
}

std::string skippedLine(int played, const Tally& tally) {
  // Without drops there is no line at all, even if events were played back.
  if (tally.empty()) return "";
  auto [total, text] = countLine(tally);
  return "hook spool: played back " + std::to_string(played) + ", dropped " + std::to_string(total) +
         " that are not played back (" + text + ")";
}

}  // namespace

Spool::Spool(std::string dir, std::string dropped, std::function<std::chrono::system_clock::time_point()> now,
             std::function<void(const std::string& line)> log)
    : dir_(std::move(dir)), dropped_(std::move(dropped)), now_(std::move(now)), log_(std::move(log)) {}

std::vector<Event> Spool::claim() {
  if (dir_.empty()) return {};
  std::error_code ec;
  std::vector<std::string> names;
  // The names are collected before the first rename, so claimed files cannot turn up in the
  // listing. If listing fails, no file has been touched.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return {};
  std::sort(names.begin(), names.end());
  int64_t cutoff = unix_millis(now_()) - kMaxAge;
  Tally tally;
  std::vector<Event> events;
  std::string pid = std::to_string(::getpid());
  auto readAndRemove = [&](const std::string& path) {
    auto got = readSpool(path, cutoff, tally);
    std::move(got.begin(), got.end(), std::back_inserter(events));
    ::unlink(path.c_str());
  };
  for (const auto& name : names) {
    std::string path = dir_ + "/" + name;
    if (name.ends_with(".jsonl")) {
      std::string claimed = path + ".replay-" + pid;
      // A file that cannot be renamed is left out, and the others still go on.
      if (::rename(path.c_str(), claimed.c_str()) != 0) continue;
      readAndRemove(claimed);
    } else if (name.find(".jsonl.replay-") != std::string::npos) {
      readAndRemove(path);
    }
  }
  if (auto line = skippedLine(int(events.size()), tally); !line.empty() && log_) log_(line);
  // Events with equal times keep the order of file name and line, because the names were sorted
  // and the sort is stable.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  return events;
}

int Spool::takeDropped() {
  if (dropped_.empty()) return 0;
  std::string claimed = dropped_ + ".take-" + std::to_string(::getpid());
  if (::rename(dropped_.c_str(), claimed.c_str()) != 0) return 0;
  // Deletes the claimed file on every way out from here, a failed open included. The stream is
  // declared later, so it closes first.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{claimed};
  std::ifstream in(claimed, std::ios::binary);
  if (!in) return 0;
  Tally tally;
  std::string piece;
  while (std::getline(in, piece)) {
    auto t = trim(piece);
    // Blank names and names over 64 bytes are neither counted nor logged.
    if (!t.empty() && t.size() <= 64) ++tally[std::string(t)];
  }
  auto [total, text] = countLine(tally);
  if (total > 0 && log_)
    log_("hook: " + std::to_string(total) + " tool hooks did not reach kelm in time and were not kept (" + text +
               ")");
  return total;
}

}  // namespace kelm::watch
