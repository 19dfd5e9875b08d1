/*
 * Records questions and answers as events of a run and finds them again by reading those events
 * back. Ask and Reply store text longer than 300 characters in the run's sent folder and put its
 * path in the event; FullText reads that file when it can and otherwise falls back to the event's
 * own text. An answer points to its question through ref, which ReplyTo searches for and WaitReply
 * polls. WriteSent names its files by the same scheme of time stamp plus counter, and both rely on
 * writeNew's exclusive create to avoid name clashes.
 */
#include "kelm/orch/questions.hpp"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/zones.hpp"

namespace kelm::orch {

namespace {

using WallClock = std::chrono::system_clock;

// year, month, day, "-", hour, minute, second in local time; with ms, ".mmm".
std::string stamp(WallClock::time_point at, bool withMillis) {
  // The machine's own zone, read without touching the process's TZ.
  LocalTime tm = localIn(unix_millis(at), "").value_or(LocalTime{});
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.year, tm.month, tm.day, tm.hour, tm.minute,
                tm.second);
  std::string out = buf;
  if (withMillis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    // The remainder has the sign of the count, so a time before the epoch needs the shift: -1 ms
    // becomes 999.
    if (ms < 0) ms += 1000;
    std::snprintf(buf, sizeof buf, ".%03d", int(ms));
    out += buf;
  }
  return out;
}

// Creates path exclusively (0600) and writes all of content; a partly
// written file is removed. EEXIST comes back as the error's errno.
Result<> writeNew(const std::string& path, std::string_view content) {
  // O_EXCL makes the existence check and the creation one step, so two processes cannot both get
  // the same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  int werr = writeAll(fd, content);
  // Some file systems report a failed write only at close, so its result counts too. errno is
  // saved before unlink can change it.
  int cerr = ::close(fd) != 0 ? errno : 0;
  if (werr || cerr) {
    ::unlink(path.c_str());
    return fail(Error::sys(werr ? werr : cerr, (werr ? "write " : "close ") + path));
  }
  return {};
}

// The kept copy of a long question or answer: its path, or empty when the
// text is short or could not be kept (the event then holds the clipped text).
std::string keepLong(const std::string& run, const char* kind, const std::string& text) {
  if (utf8_length(text) <= 300) return {};
  std::string dir = SentDir(run);
  if (!makePrivateDir(dir)) return {};
  std::string base = dir + "/" + stamp(WallClock::now(), true) + "-" + kind;
  // Two texts kept in one millisecond must not overwrite each other.
  for (int i = 1; i <= 99; ++i) {
    std::string path = base + (i == 1 ? "" : "-" + std::to_string(i)) + ".md";
    auto w = writeNew(path, text);
    if (w) return path;
    // Only a taken name is worth another try. After any other failure the event still goes out,
    // without a kept copy.
    if (w.error().errnum() != EEXIST) return {};
  }
  return {};
}

}  // namespace

Result<Event> Ask(const std::string& run, const std::string& from, const std::string& fromName, const std::string& to,
                  const std::string& toName, const std::string& text) {
  Event e;
  e.kind = "ask";
  e.run = run;
  e.from = from;
  e.fromName = fromName;
  e.to = to;
  e.toName = toName;
  e.up = {to};
  e.title = FirstLine(text);
  e.text = text;
  // The id becomes part of a path, so it is checked before keepLong creates a folder from it.
  if (ValidRunID(run)) e.file = keepLong(run, "ask", text);
  return AppendEvent(std::move(e));
}

Result<Event> Reply(const Event& q, const std::string& from, const std::string& fromName, const std::string& by,
                    const std::string& text) {
  Event e;
  e.kind = "reply";
  e.run = q.run;
  e.ref = q.id;
  e.from = from;
  e.fromName = fromName;
  e.by = by;
  e.to = q.from;
  e.toName = q.fromName;
  e.up = {q.from};
  e.title = FirstLine(text);
  e.text = text;
  if (ValidRunID(q.run)) e.file = keepLong(q.run, "reply", text);
  auto written = AppendEvent(std::move(e));
  if (!written) return written;
  // The acknowledgement follows only a stored answer, so a question is not marked acked without
  // one. Its own failure is dropped, because the answer is already recorded and is what the caller
  // gets.
  Event ack;
  ack.kind = "acked";
  ack.run = q.run;
  ack.ref = q.id;
  ack.from = from.empty() ? by : from;
  (void)AppendEvent(std::move(ack));
  return written;
}

std::optional<Event> FindEvent(const std::string& id) {
  for (auto& run : RecentRuns(std::chrono::hours(24 * 7)))
    for (auto& e : ReadEvents(run))
      if (e.id == id) return e;
  return std::nullopt;
}

std::optional<Event> ReplyTo(const Event& q) {
  for (auto& e : ReadEvents(q.run))
    if (e.kind == "reply" && e.ref == q.id) return e;
  return std::nullopt;
}

std::optional<Event> WaitReply(const Event& q, WallClock::time_point deadline, std::chrono::milliseconds interval) {
  for (;;) {
    // Looking before testing the deadline finds an answer that is already there even when the
    // deadline has passed. The sleep is not shortened, so the return can come up to about one
    // interval late.
    if (auto r = ReplyTo(q)) return r;
    if (WallClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(interval);
  }
}

std::string FullText(const Event& e) {
  if (!e.file.empty())
    if (auto data = read_file(e.file)) return *data;
  return e.text;
}

std::string askLine(const Event& q) {
  std::string asker = q.fromName.empty() ? q.from : q.fromName + " (" + q.from + ")";
  std::string hint = q.file.empty() ? "" : " (kelm worker inbox shows all of it)";
  return "[kelm] " + asker + " asks: " + clip(q.title, 120) + hint + " -- answer: kelm worker reply " + q.id +
         " \"<answer>\"";
}

std::string replyLine(const Event& a) {
  std::string who;
  if (!a.fromName.empty() && !a.from.empty()) who = a.fromName + " (" + a.from + ")";
  else if (!a.fromName.empty()) who = a.fromName;
  else if (!a.from.empty()) who = a.from;
  else who = "the app";
  return "[kelm] " + who + " answered your question: " + clip(a.title, 120) + " -- kelm worker question --resume " +
         a.ref + " shows all of it";
}

// --- kept sent files -----------------------------------------------------

std::string SentDir(const std::string& run) { return (run.empty() ? Dir() : RunDir(run)) + "/sent"; }

Result<std::string> WriteSent(const std::string& run, const std::string& name, std::string_view content,
                              WallClock::time_point at) {
  // The check comes before makePrivateDir, so a bad id leaves no folder behind.
  if (!run.empty() && !ValidRunID(run)) return fail(InvalidArgument());
  std::string dir = SentDir(run);
  if (auto r = makePrivateDir(dir); !r) return fail(r.error());
  // Name may leave nothing usable, as for "!!!", and the file still needs a recipient part.
  std::string who = Name(name);
  if (who.empty()) who = "worker";
  std::string base = stamp(at, false) + "-" + who;
  // The counter appears from the second file on: "-worker-1.md", then "-worker-1-2.md", up to
  // "-99". After that the call fails instead of overwriting.
  for (int i = 1; i <= 99; ++i) {
    std::string path = dir + "/" + base + (i == 1 ? "" : "-" + std::to_string(i)) + ".md";
    auto w = writeNew(path, content);
    if (w) return path;
    if (w.error().errnum() != EEXIST) return fail(w.error());
  }
  return fail(base + ": too many sent in one second");
}

// The unit is chosen from the raw count before rounding: 1536 gives "1.5 KB", and 1048575 is still
// below the MB limit, so it prints as "1024.0 KB".
std::string Size(int64_t n) {
  char buf[64];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%lld B", (long long)n);
  else if (n >= 1048576) std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.1f KB", double(n) / 1024.0);
  return buf;
}

std::string SentLine(const std::string& sender, const std::string& path, const std::string& title, int64_t size,
                     const std::string& note) {
  std::string from = sender.empty() ? "your coordinator" : sender;
  // npos sets no length limit; clip is used here to fold line breaks and runs of spaces, so that
  // the message stays on one line.
  std::string line = "A message from " + from + " is in " + path + " (" + quote(clip(title, std::string::npos)) +
                     ", " + Size(size) + "). Read it and do it.";
  std::string n = clip(note, std::string::npos);
  return n.empty() ? line : n + " -- " + line;
}

}  // namespace kelm::orch
