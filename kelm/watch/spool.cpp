// The reading side of the hook spool: events kept while no agent answered are
// played back after a start, and the names of the tool events that were lost
// are counted into one log line.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "kelm/base/format.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace fs = std::filesystem;

namespace {

using Tally = std::map<std::string, int>;

constexpr std::size_t kLineLimit = 1 << 20;
constexpr int64_t kMaxAge = 7LL * 24 * 3600 * 1000;

bool replayedKind(std::string_view e) {
  for (auto k : {"Stop", "SubagentStop", "SubagentStart", "StopFailure", "Interrupt", "AfterAgent", "SessionEnd",
                 "agent-turn-complete"})
    if (e == k) return true;
  return false;
}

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
  if (!over && !line.empty()) take();
  std::fclose(f);
  return out;
}

std::pair<int, std::string> countLine(const Tally& tally) {
  int total = 0;
  std::string text;
  for (const auto& [reason, n] : tally) {
    total += n;
    text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(n);
  }
  return {total, text};
}

std::string skippedLine(int played, const Tally& tally) {
  if (tally.empty()) return "";
  auto [total, text] = countLine(tally);
  return "hook spool: played back " + std::to_string(played) + ", dropped " + std::to_string(total) +
         " that are not played back (" + text + ")";
}

}  // namespace

int Watcher::ReplaySpool() {
  if (opts_.SpoolDir.empty()) return 0;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(opts_.SpoolDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return 0;
  std::sort(names.begin(), names.end());
  int64_t cutoff = unix_millis(opts_.Now()) - kMaxAge;
  Tally tally;
  std::vector<Event> events;
  std::string pid = std::to_string(::getpid());
  auto readAndRemove = [&](const std::string& path) {
    auto got = readSpool(path, cutoff, tally);
    std::move(got.begin(), got.end(), std::back_inserter(events));
    ::unlink(path.c_str());
  };
  for (const auto& name : names) {
    std::string path = opts_.SpoolDir + "/" + name;
    if (name.ends_with(".jsonl")) {
      std::string claimed = path + ".replay-" + pid;
      if (::rename(path.c_str(), claimed.c_str()) != 0) continue;
      readAndRemove(claimed);
    } else if (name.find(".jsonl.replay-") != std::string::npos) {
      readAndRemove(path);
    }
  }
  if (auto line = skippedLine(int(events.size()), tally); !line.empty() && opts_.Logf) opts_.Logf(line);
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  for (auto& e : events) Hook(e.kind, e.pane, e.socket, e.event, e.at, e.data, true, e.background);
  return int(events.size());
}

int Watcher::TakeDropped() {
  if (opts_.DroppedFile.empty()) return 0;
  std::string claimed = opts_.DroppedFile + ".take-" + std::to_string(::getpid());
  if (::rename(opts_.DroppedFile.c_str(), claimed.c_str()) != 0) return 0;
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
    if (!t.empty() && t.size() <= 64) ++tally[std::string(t)];
  }
  auto [total, text] = countLine(tally);
  if (total > 0 && opts_.Logf)
    opts_.Logf("hook: " + std::to_string(total) + " tool hooks did not reach kelm in time and were not kept (" + text +
               ")");
  return total;
}

}  // namespace kelm::watch
