#pragma once
// A run's event log, events.jsonl: one compact JSON line per thing that
// happened, only ever appended to, by the agent and by short-lived commands at
// once. Each event is one write of a whole line, so writers need no lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::orch {

struct Event {
  int64_t v = 0;
  std::string id;
  int64_t ts = 0;
  std::string run;
  std::string kind;
  std::string from;
  std::string fromName;
  std::string to;
  std::string toName;
  std::string machine;
  std::vector<std::string> up;
  std::string doc;
  std::string file;
  std::string title;
  int64_t bytes = 0;
  std::string sha256;
  std::optional<bool> ok;  // absent, or written even when false
  std::string why;
  int64_t since = 0;
  std::string stopReason;
  int64_t resetsAt = 0;
  bool owed = false;
  int64_t gen = 0;
  std::string outcome;
  std::string ref;
  std::string text;
  std::string by;
  std::string toKey;
  std::string parent;
  std::string parentName;
  std::string parentKey;
  std::string wasParent;
  std::string wasParentKey;
  std::string was;
  std::string now;
  std::string about;
};

Json ToJSON(const Event& e);
// None when the value is not an event: not an object, a field of the wrong
// type, or no kind.
std::optional<Event> EventFromJSON(const Json& j);
// One log line (without its line feed) as an event.
std::optional<Event> parseEventLine(std::string_view line);

std::string EventsFile(const std::string& run);
// Completes (version, id, time), clips and appends the event; the event as
// written, or the error of the write.
Result<Event> AppendEvent(Event e);
// Every event of the run in file order; lines that are not events, and lines
// too long to be ours, are skipped.
std::vector<Event> ReadEvents(const std::string& run);
// Runs whose events.jsonl or run.json changed within the span before now.
std::vector<std::string> RecentRuns(std::chrono::milliseconds span);
// White space collapsed to single blanks, at most n characters ("…" last when cut).
std::string clip(std::string_view text, std::size_t n);
// "e-", the time in base 36 and 6 random hex digits.
std::string newEventID(int64_t unixMillis);

// The mail loop's incremental reader: each Read parses only what was appended
// since the last one.
class EventCache {
 public:
  using Events = std::shared_ptr<const std::vector<Event>>;
  // The run's events, as ReadEvents gives them; never null.
  Events Read(const std::string& run);
  // Forgets every run not in the list.
  void Keep(const std::vector<std::string>& runs);

 private:
  struct Log {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    off_t offset = 0;
    Events events;
  };
  std::mutex mu_;
  std::map<std::string, Log> logs_;
};

}  // namespace kelm::orch
