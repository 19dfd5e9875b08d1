/*
 * Turns events into JSON lines and back, appends them to a run's log and reads the log whole or
 * step by step. AppendEvent fills in and shortens an event, then writes it with one call. Both
 * readers pass their lines to parseEventLine, so they agree on which lines count as events.
 * EventCache keeps, under its mutex, a byte offset and a shared list for each run, and hands out
 * lists that are not changed afterwards.
 */
#include "kelm/orch/events.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

using fields::get;
using fields::put;

// The first five keys are written even when they hold defaults, while put leaves out empty values:
// an event with just a title gives v, id, ts, run, kind and title. A new field needs a line here
// and one in EventFromJSON, or it is lost between writing and reading.
Json ToJSON(const Event& e) {
  Json j = Json::object();
  j["v"] = e.v;
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["run"] = e.run;
  j["kind"] = e.kind;
  put(j, "from", e.from);
  put(j, "fromName", e.fromName);
  put(j, "to", e.to);
  put(j, "toName", e.toName);
  put(j, "machine", e.machine);
  put(j, "up", e.up);
  put(j, "doc", e.doc);
  put(j, "file", e.file);
  put(j, "title", e.title);
  put(j, "bytes", e.bytes);
  put(j, "sha256", e.sha256);
  if (e.ok) j["ok"] = *e.ok;
  put(j, "why", e.why);
  put(j, "since", e.since);
  put(j, "stopReason", e.stopReason);
  put(j, "resetsAt", e.resetsAt);
  put(j, "owed", e.owed);
  put(j, "gen", e.gen);
  put(j, "outcome", e.outcome);
  put(j, "ref", e.ref);
  put(j, "text", e.text);
  put(j, "by", e.by);
  put(j, "toKey", e.toKey);
  put(j, "parent", e.parent);
  put(j, "parentName", e.parentName);
  put(j, "parentKey", e.parentKey);
  put(j, "wasParent", e.wasParent);
  put(j, "wasParentKey", e.wasParentKey);
  put(j, "was", e.was);
  put(j, "now", e.now);
  put(j, "about", e.about);
  return j;
}

std::optional<Event> EventFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Event e;
  // A missing key passes and leaves the default, but a value of the wrong type fails its get and
  // with it the whole event. Unknown keys are not looked at.
  bool ok = get(j, "v", e.v) && get(j, "id", e.id) && get(j, "ts", e.ts) && get(j, "run", e.run) &&
            get(j, "kind", e.kind) && get(j, "from", e.from) && get(j, "fromName", e.fromName) &&
            get(j, "to", e.to) && get(j, "toName", e.toName) && get(j, "machine", e.machine) &&
            get(j, "up", e.up) && get(j, "doc", e.doc) && get(j, "file", e.file) && get(j, "title", e.title) &&
            get(j, "bytes", e.bytes) && get(j, "sha256", e.sha256) && get(j, "ok", e.ok) &&
            get(j, "why", e.why) && get(j, "since", e.since) && get(j, "stopReason", e.stopReason) &&
            get(j, "resetsAt", e.resetsAt) && get(j, "owed", e.owed) && get(j, "gen", e.gen) &&
            get(j, "outcome", e.outcome) && get(j, "ref", e.ref) && get(j, "text", e.text) &&
            get(j, "by", e.by) && get(j, "toKey", e.toKey) && get(j, "parent", e.parent) &&
            get(j, "parentName", e.parentName) && get(j, "parentKey", e.parentKey) &&
            get(j, "wasParent", e.wasParent) && get(j, "wasParentKey", e.wasParentKey) && get(j, "was", e.was) &&
            get(j, "now", e.now) && get(j, "about", e.about);
  if (!ok || e.kind.empty()) return std::nullopt;
  return e;
}

std::optional<Event> parseEventLine(std::string_view line) {
  // The carriage return goes before the length test, so a line ending in CR LF has the same limit
  // as one ending in LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxEventLine || line.empty()) return std::nullopt;
  auto j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return EventFromJSON(j);
}

std::string EventsFile(const std::string& run) { return RunDir(run) + "/events.jsonl"; }

// The blank is added before a word and only when one is already there, so none is left at either
// end. Length is counted in characters after the collapsing: "abcdef" with n = 4 becomes "abc…",
// three characters and the mark.
std::string clip(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  if (utf8_length(out) <= n) return out;
  // Without this case n - 1 would wrap round to a huge number.
  if (n == 0) return {};
  return out.substr(0, utf8_prefix(out, n - 1)) + "\u2026";
}

// 1000 is 27 * 36 + 28, which gives "rs" and an id starting "e-rs". The loop runs at least once,
// so 0 gives "0"; a negative time is taken as 0.
std::string newEventID(int64_t ms) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t v = ms < 0 ? 0 : uint64_t(ms);
  std::string b36;
  do {
    b36.insert(b36.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return "e-" + b36 + random_hex(3);
}

// An id or time set by the caller is kept, while v is set to 1 regardless. The event returned has
// the shortened texts, so it matches what went into the log.
Result<Event> AppendEvent(Event e) {
  if (!ValidRunID(e.run)) return fail(InvalidArgument());
  int64_t now = Now();
  e.v = 1;
  if (e.id.empty()) e.id = newEventID(now);
  if (e.ts == 0) e.ts = now;
  e.title = clip(e.title, 120);
  e.why = clip(e.why, 200);
  e.text = clip(e.text, 400);
  if (e.up.size() > 6) e.up.resize(6);
  // dump throws on invalid UTF-8 by default; the replace handler writes a substitute character, so
  // a bad byte in a text does not lose the event.
  std::string line = ToJSON(e).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
  if (auto r = makePrivateDir(RunDir(e.run)); !r) return fail(r.error());
  std::string path = EventsFile(e.run);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  // One write of the whole line: with O_APPEND the kernel places it at the
  // end in one piece, whoever else appends.
  ssize_t n;
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  // errno is saved here because close may overwrite it.
  int e2 = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return fail(Error::sys(e2, "write " + path));
  // The rest is not written with a second call: another writer's line could already stand in
  // between, and the pieces would not join up.
  if (std::size_t(n) != line.size()) return fail("write " + path + ": short write");
  return e;
}

namespace {

// Calls each(line) for every complete line of the open file (a last line
// without its line feed counts too when `last` is true), reading in blocks so
// a line of any length costs only its own skipping.
template <class F>
void forEachLine(int fd, F&& each) {
  // Holds the start of a line that runs on into the next block. It is cleared once over the limit,
  // so it grows past that by one block at most.
  std::string buf;
  bool skipping = false;  // inside a line already too long to keep
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(block, std::size_t(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        buf.append(part);
        // The one extra byte leaves room for a carriage return, which parseEventLine takes off
        // before it measures.
        if (buf.size() > maxEventLine + 1) skipping = true, buf.clear();
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) each(std::string_view(buf));
      buf.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // At the end of the file a line without its line feed is handed over too, unless it was being
  // skipped.
  if (!skipping && !buf.empty()) each(std::string_view(buf));
}

}  // namespace

std::vector<Event> readEventsAt(const std::string& path) {
  std::vector<Event> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  forEachLine(fd, [&](std::string_view line) {
    if (auto e = parseEventLine(line)) out.push_back(std::move(*e));
  });
  ::close(fd);
  return out;
}

std::vector<Event> ReadEvents(const std::string& run) {
  if (!ValidRunID(run)) return {};
  return readEventsAt(EventsFile(run));
}

std::vector<std::string> RecentRuns(std::chrono::milliseconds span) {
  std::vector<std::string> out;
  auto cutoff = std::chrono::system_clock::now() - span;
  for (auto& name : runFolders(Dir())) {
    // Either file is enough, and a missing one leaves the decision to the other. The break keeps a
    // run changed in both from being listed twice.
    for (const char* f : {"/events.jsonl", "/run.json"}) {
      struct stat st {};
      if (::stat((RunDir(name) + f).c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime > cutoff) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

// The lock is held through the file reading as well, so two threads cannot both add the same bytes
// to a list.
EventCache::Events EventCache::Read(const std::string& run) {
  static const Events none = std::make_shared<const std::vector<Event>>();
  if (!ValidRunID(run)) return none;
  std::lock_guard lk(mu_);
  int fd = ::open(EventsFile(run).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Forgetting the run here means that a log created later is read from its start.
    logs_.erase(run);
    return none;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return none;
  }
  auto it = logs_.find(run);
  // Another device or inode means the file was replaced, and a size below the offset means it was
  // cut. In both cases the old offset points at nothing meaningful, so reading starts over with an
  // empty list.
  if (it == logs_.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino ||
      st.st_size < it->second.offset) {
    Log fresh;
    fresh.events = none;
    it = logs_.insert_or_assign(run, std::move(fresh)).first;
  }
  Log& log = it->second;
  log.dev = st.st_dev;
  log.ino = st.st_ino;
  log.size = st.st_size;
  // Reads up to the size seen by fstat; whatever is appended after that waits for the next call.
  if (st.st_size > log.offset && ::lseek(fd, log.offset, SEEK_SET) == log.offset) {
    std::string data(std::size_t(st.st_size - log.offset), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    data.resize(got);
    auto last = data.rfind('\n');
    // Only text up to the last line feed is parsed. A line still being written stays beyond the
    // offset and is read again in full next time.
    if (last != std::string::npos) {
      std::vector<Event> added;
      std::string_view rest(data.data(), last);
      for (;;) {
        auto nl = rest.find('\n');
        if (auto e = parseEventLine(rest.substr(0, nl))) added.push_back(std::move(*e));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // With nothing added the same pointer is returned, so a caller can tell by comparing
      // pointers that no event is new.
      if (!added.empty()) {
        // Callers may still hold the old list: a new one, shared from here on.
        auto next = std::make_shared<std::vector<Event>>(*log.events);
        next->insert(next->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        log.events = std::move(next);
      }
      // Moves on even if no line was an event, so bad lines are not parsed again. With offset 100,
      // 50 bytes read and the last line feed at index 39, it becomes 140 and ten bytes wait.
      log.offset += off_t(last + 1);
    }
  }
  ::close(fd);
  return log.events;
}

// Dropping a run discards only the cache's own reference; lists already handed out live on with
// their holders, and a later Read starts from the beginning of the log.
void EventCache::Keep(const std::vector<std::string>& runs) {
  std::set<std::string> keep(runs.begin(), runs.end());
  std::lock_guard lk(mu_);
  for (auto it = logs_.begin(); it != logs_.end();) {
    if (keep.count(it->first)) ++it;
    else it = logs_.erase(it);
  }
}

}  // namespace kelm::orch
