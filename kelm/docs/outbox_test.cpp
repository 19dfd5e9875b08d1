// The outbox pass over real files, the way `kelm doc` drops them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {

// A Service over a real store and outbox folder, with its log lines kept for the tests. The
// service is declared last and so destroyed first, while the store and the log its callbacks use
// still exist.
struct Outbox {
  std::string dir = testkit::tempDir("kelm-outbox");
  std::string box = dir + "/outbox";
  std::vector<std::string> log;
  std::shared_ptr<Store> store = std::make_shared<Store>(dir + "/docs");
  std::unique_ptr<Service> service;
  Outbox() {
    ServiceOptions o;
    o.Store = store;
    o.Outbox = box;
    o.Logf = [this](const std::string& line) { log.push_back(line); };
    // Stands in for the lookup of a live pane: only %7 is known, and any other id gives no place.
    o.Locate = [](const std::string& pane) -> std::optional<Where> {
      if (pane != "%7") return std::nullopt;
      return Where{"work", "edit", 3, 1, "codex", "sess-1", "/src/app"};
    };
    service = std::make_unique<Service>(std::move(o));
    fs::create_directories(box);
  }
  ~Outbox() { fs::remove_all(dir); }
  // A sidecar, then a hidden file renamed into place, made a while ago.
  void drop(const std::string& name, const std::string& text, const std::optional<Json>& sidecar = std::nullopt,
            int ageSeconds = 5) {
    // The sidecar goes first, so a pass that sees the document finds its sidecar there too.
    if (sidecar) {
      // A failed ASSERT leaves drop() but not the test that called it.
      ASSERT_TRUE(write_file_atomic(box + "/" + name + ".json", sidecar->dump(), 0600));
    }
    ASSERT_TRUE(write_file_atomic(box + "/." + name, text, 0600));
    fs::rename(box + "/." + name, box + "/" + name);
    age(box + "/" + name, ageSeconds);
  }
  static void age(const std::string& path, double seconds) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    auto ns = int64_t(seconds * 1e9);
    t[0].tv_sec -= ns / 1000000000;
    // Taking off the fraction can leave the nanoseconds negative, which utimensat refuses, so a
    // second is borrowed. At 100.2 s, going back 0.5 s gives 100 s and -300000000 ns, which
    // becomes 99 s and 700000000 ns.
    t[0].tv_nsec -= ns % 1000000000;
    if (t[0].tv_nsec < 0) {
      t[0].tv_nsec += 1000000000;
      t[0].tv_sec -= 1;
    }
    // Access and modification time are both set, and on a link itself, not on its target.
    t[1] = t[0];
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  // symlink_status doesn't follow links, so a link whose target is gone still counts as there.
  bool there(const std::string& name) const { return fs::exists(fs::symlink_status(box + "/" + name)); }
  bool rejected(const std::string& name) const { return fs::exists(fs::symlink_status(box + "/rejected/" + name)); }
};

}  // namespace

// Four files are dropped and three taken. Each of the three shows a different source for its
// fields: the sidecar with the pane it names, the bare file name, and a sidecar with values that
// can't be used.
TEST(DocOutbox, TakesDocumentsWithTheirSidecars) {
  Outbox o;
  o.drop("20250307-142200-0a1b2c3d.md", "# From the pane\ntext",
         Json{{"folder", " plans / q3 "}, {"paneId", "%7"}, {"title", "Sidecar title"}});
  o.drop("20250307-142201-0a1b2c3e.txt", "no heading here");
  o.drop("20250307-142202-0a1b2c3f.md", "x", Json{{"agent", "Codex"}, {"folder", "a/../b"}, {"session", "main"}});
  o.drop("young.md", "later", std::nullopt, 0);
  // Half a second is too young for a pass to take the file; further down, at two seconds, it is
  // taken.
  o.Outbox::age(o.box + "/young.md", 0.5);
  EXPECT_EQ(o.service->TakeOutbox(), 3);
  auto docs = o.store->List();
  ASSERT_EQ(docs.size(), 3u);
  std::map<std::string, Meta> byName;
  // Looked up by the dropped file's name, so the test doesn't lean on the order of List.
  for (auto& m : docs) byName[m.name] = m;
  const Meta& a = byName["20250307-142200-0a1b2c3d.md"];
  // The sidecar's title wins over the heading in the text.
  EXPECT_EQ(a.title, "Sidecar title");
  EXPECT_EQ(a.source, "outbox");
  EXPECT_EQ(a.folder, "plans/q3");
  // The sidecar gave only the pane id; session, window, pane and agent come from Locate.
  EXPECT_EQ(a.session, "work");
  EXPECT_EQ(a.window, 3);
  EXPECT_EQ(a.pane, 1);
  EXPECT_EQ(a.agent, "codex");
  EXPECT_EQ(a.agentSession, "sess-1");
  // With neither a title nor a heading, the file name without its ending is the title.
  EXPECT_EQ(byName["20250307-142201-0a1b2c3e.txt"].title, "20250307-142201-0a1b2c3e");
  const Meta& c = byName["20250307-142202-0a1b2c3f.md"];
  // The agent "Codex" and the folder "a/../b" are dropped without a log line, while the document
  // and its session are kept.
  EXPECT_EQ(c.agent, "");
  EXPECT_EQ(c.folder, "");
  EXPECT_EQ(c.session, "main");
  EXPECT_FALSE(o.there("20250307-142200-0a1b2c3d.md"));
  EXPECT_FALSE(o.there("20250307-142200-0a1b2c3d.md.json"));
  EXPECT_TRUE(o.there("young.md"));
  o.Outbox::age(o.box + "/young.md", 2);
  EXPECT_EQ(o.service->TakeOutbox(), 1);
  EXPECT_TRUE(o.log.empty());
}

// Two agents of one home take in the one outbox, each with its store on the
// same folder: passes at once still make each file one document.
TEST(DocOutbox, TwoAgentsOfOneHomeTakeEachFileOnce) {
  Outbox o;
  ServiceOptions second;
  // A second Store on the same folder shares no memory with the first, so only what is on disk can
  // keep the two apart.
  second.Store = std::make_shared<Store>(o.store->dir());
  second.Outbox = o.box;
  second.Logf = [](const std::string&) {};
  Service other(std::move(second));
  constexpr int kFiles = 30;
  // 10 + i runs from 10 to 39, so the names all have the same length and differ.
  for (int i = 0; i < kFiles; ++i) o.drop("20250307-1422" + std::to_string(10 + i) + "-0a1b2c3d.md", "# Doc " + std::to_string(i));
  int a = 0, b = 0;
  // Neither thread starts its pass before both have arrived, which makes the passes overlap.
  std::latch go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    a = o.service->TakeOutbox();
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b = other.TakeOutbox();
  });
  ta.join();
  tb.join();
  // How the files are split between the two is open; only the sum is fixed.
  EXPECT_EQ(a + b, kFiles);
  EXPECT_EQ(Store(o.store->dir()).List().size(), std::size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(o.there("20250307-1422" + std::to_string(10 + i) + "-0a1b2c3d.md"));
}

TEST(DocOutbox, RejectsWhatCannotBeKept) {
  Outbox o;
  o.drop("notes.pdf", "%PDF", Json{{"title", "x"}});
  // The name ends in .md, but a link is no regular file and is turned away with the same words as
  // a wrong ending.
  fs::create_symlink("/etc/hostname", o.box + "/x.md");
  // One byte over the limit of 1048576; the next file is exactly at it and is the only one taken
  // in this pass.
  o.drop("big.md", std::string(1048577, 'a'));
  o.drop("exact.md", std::string(1048576, 'a'));
  o.drop("blank.md", "   \n\t ");
  // The length is given because the text would otherwise end at the zero byte.
  o.drop("bad.md", std::string("a\0b", 3));
  // A .json with no document beside it is neither taken nor rejected.
  o.drop("orphan.json", "{}");
  EXPECT_EQ(o.service->TakeOutbox(), 1);
  for (const char* n : {"notes.pdf", "notes.pdf.json", "x.md", "big.md", "blank.md", "bad.md"})
    EXPECT_TRUE(o.rejected(n)) << n;
  EXPECT_TRUE(o.there("orphan.json"));
  struct stat st {};
  ::stat((o.box + "/rejected").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A set, because the order in which the pass meets the files is not fixed.
  std::set<std::string> lines(o.log.begin(), o.log.end());
  std::string rej = o.box + "/rejected";
  for (auto line : {"  kelm doc: notes.pdf moved to " + rej + ": not a .md or .txt file",
                    "  kelm doc: x.md moved to " + rej + ": not a .md or .txt file",
                    "  kelm doc: big.md moved to " + rej + ": larger than 1 MB",
                    "  kelm doc: blank.md moved to " + rej + ": empty",
                    "  kelm doc: bad.md moved to " + rej + ": not UTF-8 text"})
    EXPECT_TRUE(lines.count(line)) << line << "\n" << ::testing::PrintToString(o.log);
  // A second file of the same name replaces the first in rejected.
  o.drop("notes.pdf", "second");
  o.service->TakeOutbox();
  EXPECT_EQ(*read_file(o.box + "/rejected/notes.pdf"), "second");
}

// An outbox or a rejected folder that is a link leads out of the kelm home:
// nothing is taken or moved through it, and it is said once.
TEST(DocOutbox, LinkedFoldersAreLeftAlone) {
  struct Case {
    std::string linked;  // "" (the outbox itself) or "rejected"
    std::string line;
  } cases[] = {
      {"rejected", " is a link; nothing is moved into it"},
      {"", " is a link; the outbox is left alone"},
  };
  for (const auto& c : cases) {
    Outbox o;
    std::string outside = o.dir + "/outside";
    fs::create_directories(outside);
    if (c.linked.empty()) {
      fs::remove_all(o.box);
      fs::create_symlink(outside, o.box);
    } else {
      fs::create_symlink(outside, o.box + "/" + c.linked);
    }
    // When the outbox itself is the link, these paths lead through it and the files land in the
    // outside folder.
    o.drop("notes.pdf", "%PDF");
    o.drop("plan.md", "# Plan\ntext");
    // Two passes, while the log must hold a single line in the end.
    for (int pass = 0; pass < 2; ++pass) o.service->TakeOutbox();
    std::string link = o.box + (c.linked.empty() ? "" : "/" + c.linked);
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    if (c.linked.empty()) {
      EXPECT_TRUE(o.store->List().empty()) << "nothing is taken from outside";
      EXPECT_TRUE(fs::exists(outside + "/plan.md"));
      EXPECT_TRUE(fs::exists(outside + "/notes.pdf"));
    } else {
      EXPECT_TRUE(o.there("notes.pdf")) << "nothing is moved outside";
      EXPECT_FALSE(fs::exists(outside + "/notes.pdf"));
    }
    EXPECT_EQ(o.log, std::vector<std::string>{"  kelm doc: " + link + c.line}) << link;
  }
}

TEST(DocOutbox, KeepsBackADecisionFolderAndSaysSoEachPass) {
  Outbox o;
  o.drop("d.md", "x", Json{{"folder", "critic/x"}});
  // The document isn't rejected: it stays in the outbox and is tried again, with a line in the log
  // each time.
  EXPECT_EQ(o.service->TakeOutbox(), 0);
  EXPECT_EQ(o.service->TakeOutbox(), 0);
  EXPECT_TRUE(o.there("d.md"));
  ASSERT_EQ(o.log.size(), 2u);
  EXPECT_EQ(o.log[0], "  kelm doc: could not keep d.md: critic has no folders inside it: a decision goes in critic itself");
}

TEST(DocOutbox, RunMakesTheFolderAndStopsOnRequest) {
  Outbox o;
  // Without the folder at the start, only RunOutbox can have made it.
  fs::remove_all(o.box);
  std::stop_source stop;
  std::thread t([&] { o.service->RunOutbox(stop.get_token(), std::chrono::milliseconds(20)); });
  ASSERT_TRUE(testkit::eventually([&] { return fs::is_directory(o.box); }));
  // drop() dates the file five seconds back, so one of the next passes, 20 ms apart, can take it.
  o.drop("late.md", "# Late");
  ASSERT_TRUE(testkit::eventually([&] { return o.store->List().size() == 1; }));
  stop.request_stop();
  t.join();
  struct stat st {};
  ::stat(o.box.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
