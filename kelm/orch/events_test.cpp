// The event log: appending, clipping, reading past bad and over-long lines,
// recent runs and the incremental cache.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;

namespace {

const std::string kRun = "r-12345678";

// Leaves id, ts and v at their defaults, so AppendEvent has to fill them in.
Event ev(std::string kind, std::string title = "") {
  Event e;
  e.run = kRun;
  e.kind = std::move(kind);
  e.title = std::move(title);
  return e;
}

// Writes past AppendEvent to put damaged or partial lines in the log, and makes the run's folder
// since no append may have done so yet.
void appendRaw(const std::string& text) {
  fs::create_directories(RunDir(kRun));
  std::ofstream(EventsFile(kRun), std::ios::app | std::ios::binary) << text;
}

// Sets access and modification time alike, split into whole seconds and the nanoseconds left over.
// RecentRuns looks at the modification time.
void touchAgo(const std::string& path, std::chrono::hours ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

}  // namespace

TEST(OrchEvents, AppendCompletesAndClips) {
  testkit::TempHome home;
  int64_t before = Now();
  // One character over the limit of 120, so the result is 119 letters and the ellipsis, which
  // counts as a character itself.
  auto a = AppendEvent(ev("send", std::string(121, 't')));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->v, 1);
  EXPECT_TRUE(a->id.starts_with("e-"));
  EXPECT_GE(a->ts, before);
  EXPECT_EQ(a->title, std::string(119, 't') + "\u2026");

  Event own = ev("send");
  own.ts = 42;
  own.text = "  one\n two\t\tthree  ";
  own.why = std::string(300, 'w');
  // Eight entries against a limit of six; the last two are dropped.
  own.up = {"%1", "%2", "%3", "%4", "%5", "%6", "%7", "%8"};
  own.ok = false;
  auto b = AppendEvent(own);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ts, 42);
  EXPECT_EQ(b->text, "one two three");
  EXPECT_EQ(utf8_length(b->why), 200u);
  EXPECT_EQ(b->up.size(), 6u);

  auto lines = read_file(EventsFile(kRun));
  ASSERT_TRUE(lines);
  auto nl = lines->find('\n');
  Json first = Json::parse(lines->substr(0, nl));
  Json second = Json::parse(lines->substr(nl + 1, lines->find('\n', nl + 1) - nl - 1));
  EXPECT_FALSE(first.contains("ok")) << "absent ok is not written";
  EXPECT_EQ(second["ok"], false) << "a false ok is";
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // Checks two things at once: empty fields are left out, and the keys keep the order in which
  // ToJSON sets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "ts", "run", "kind", "title"}));

  struct stat st {};
  ASSERT_EQ(::stat(EventsFile(kRun).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(RunDir(kRun).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto bad = AppendEvent([] {
    Event e;
    e.run = "r-XYZ";
    e.kind = "send";
    return e;
  }());
  ASSERT_FALSE(bad);
  // The run id is refused before any folder is made or file opened.
  EXPECT_EQ(bad.error().message(), "invalid argument");
}

TEST(OrchEvents, IdsAndClip) {
  // 1000 in base 36 is "rs", so the size is two for "e-", two for the time and six for the random
  // digits.
  EXPECT_TRUE(newEventID(1000).starts_with("e-rs"));
  EXPECT_EQ(newEventID(1000).size(), 2u + 2u + 6u);
  EXPECT_EQ(clip("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(clip("abcdef", 4), "abc\u2026");
  // Each letter here is two bytes. Three of them fit a limit of three only if characters are
  // counted; with four, the cut must fall between letters and not inside one.
  EXPECT_EQ(clip("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(clip("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9\u2026");
}

TEST(OrchEvents, ReadSkipsBadAndOverlongLinesAndReadsOn) {
  testkit::TempHome home;
  ASSERT_TRUE(AppendEvent(ev("send", "one")));
  appendRaw("not json\n");
  appendRaw("{\"v\":1,\"run\":\"r-12345678\"}\n");                  // no kind
  appendRaw("{\"v\":1,\"run\":\"r-12345678\",\"kind\":\"send\",\"ts\":\"x\"}\n");  // wrong type
  // A line far over the limit: skipped, and the events after it still count.
  appendRaw("{\"v\":1,\"kind\":\"send\",\"text\":\"" + std::string(70000, 'x') + "\"}\n");
  // Follows the long line directly, to show that skipping ends at that line's own line feed and
  // does not swallow the next event.
  ASSERT_TRUE(AppendEvent(ev("send", "two")));
  appendRaw("{\"v\":1,\"run\":\"r-12345678\",\"kind\":\"acked\",\"id\":\"e-crlf\"}\r\n");
  auto evs = ReadEvents(kRun);
  // Seven lines are in the log. Four are no events: no JSON, no kind, a text for ts, and one that
  // is too long. The one ending in CR LF counts.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].title, "one");
  EXPECT_EQ(evs[1].title, "two");
  EXPECT_EQ(evs[2].id, "e-crlf");
  EXPECT_TRUE(ReadEvents("r-87654321").empty());
  // Not a valid run id, so the answer is empty before a path is ever built from it.
  EXPECT_TRUE(ReadEvents("../x").empty());

  // The cache agrees with it.
  EventCache cache;
  auto cached = cache.Read(kRun);
  ASSERT_EQ(cached->size(), 3u);
  EXPECT_EQ((*cached)[1].title, "two");
}

TEST(OrchEvents, CacheReadsOnlyWhatWasAdded) {
  testkit::TempHome home;
  EventCache cache;
  // A first read with no log yet gives an empty list, not a null pointer, and the event appended
  // next must still be found.
  EXPECT_TRUE(cache.Read(kRun)->empty());
  ASSERT_TRUE(AppendEvent(ev("send", "one")));
  auto first = cache.Read(kRun);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(cache.Read(kRun).get(), first.get()) << "nothing new: the same list";

  Event half = ev("send", "two");
  // ToJSON completes nothing, so the test sets the id, time and version by hand.
  half.id = "e-two";
  half.ts = 5;
  half.v = 1;
  std::string whole = ToJSON(half).dump() + "\n";
  // The first 20 bytes hold no line feed, so the cache must neither parse them nor move past them.
  // Once the rest arrives, the line has to come out whole.
  appendRaw(whole.substr(0, 20));
  EXPECT_EQ(cache.Read(kRun)->size(), 1u) << "half a line waits";
  appendRaw(whole.substr(20));
  auto second = cache.Read(kRun);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].id, "e-two");
  // The new event went into a fresh list; the one held since the first read still has its single
  // entry.
  EXPECT_EQ(first->size(), 1u) << "a list handed out is never changed";

  // Replaced by a shorter file: read again from its start.
  {
    std::ofstream out(EventsFile(kRun) + ".new", std::ios::binary);
    Event only = ev("acked");
    only.id = "e-only";
    only.v = 1;
    out << ToJSON(only).dump() << "\n";
  }
  // The new file was written beside the old one, so it has another inode, and the rename puts it
  // in place in one step. The cache must drop its offset and the two events it had.
  fs::rename(EventsFile(kRun) + ".new", EventsFile(kRun));
  auto third = cache.Read(kRun);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].id, "e-only");

  cache.Keep({});
  fs::remove(EventsFile(kRun));
  EXPECT_TRUE(cache.Read(kRun)->empty());
  // An invalid id also gets an empty list that can be dereferenced.
  EXPECT_TRUE(cache.Read("bad")->empty());
}

TEST(OrchEvents, RecentRuns) {
  testkit::TempHome home;
  for (const char* id : {"r-00000001", "r-00000002", "r-00000003"}) {
    Event e;
    e.run = id;
    e.kind = "send";
    ASSERT_TRUE(AppendEvent(e));
  }
  // Eight days old against a span of seven, and with no run.json to speak for it, so this run must
  // be missing from the result.
  touchAgo(EventsFile("r-00000002"), std::chrono::hours(24 * 8));
  // An old log with a record changed since: the record counts.
  orch::Run changed;
  changed.id = "r-00000003";
  ASSERT_TRUE(changed.Save());
  // Ageing the log after Save leaves run.json as the only recent file of this run.
  touchAgo(EventsFile("r-00000003"), std::chrono::hours(24 * 8));
  // Only a record: its run.json decides.
  orch::Run r;
  r.id = "r-00000004";
  ASSERT_TRUE(r.Save());
  // Neither an archived run nor a folder with some other name may turn up in the list.
  fs::create_directories(Dir() + "/archive/r-00000005");
  fs::create_directories(Dir() + "/not-a-run");
  auto recent = RecentRuns(std::chrono::hours(24 * 7));
  EXPECT_EQ(recent, (std::vector<std::string>{"r-00000001", "r-00000003", "r-00000004"}));
}
