#include "desktop/vault/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "desktop/vault/store.hpp"
#include "desktop/vault/vault_test_folder.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;

void set_seconds(const fs::path& p, std::int64_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// A vault's polls through one watch, each one's folder listings counted.
struct Polls {
  const TestFolder& f;
  ChangeWatch watch{f.root};
  std::shared_ptr<const VaultScan> last;
  std::size_t listed = 0;  // by the last poll

  explicit Polls(const TestFolder& folder) : f(folder) {
    poll();
    settle();
  }
  void poll(bool texts = false) {
    std::size_t before = io_on_this_thread().listings;
    auto scan = scan_vault(f.root, last, texts, &watch);
    listed = io_on_this_thread().listings - before;
    ASSERT_TRUE(scan) << scan.error().chain();
    last = *scan;
  }
  // Polls until one walks nothing; a folder watched only after its walk
  // costs one walk more.
  void settle() {
    for (int i = 0; i < 3; i++) {
      auto was = last;
      poll();
      if (listed == 0) {
        EXPECT_EQ(last, was) << "a poll that walks nothing gives the last scan";
        return;
      }
    }
    ADD_FAILURE() << "every poll walked";
  }
};

// What a walk of the folder with no watch finds.
void expect_as_walked(const TestFolder& f, const VaultScan& got, const std::string& what) {
  auto want = scan_vault(f.root, nullptr, false);
  ASSERT_TRUE(want) << what;
  EXPECT_EQ(got.folders, (*want)->folders) << what;
  EXPECT_EQ(got.files, (*want)->files) << what;
  std::vector<std::pair<std::string, std::optional<FileTime>>> a, b;
  for (const auto& [path, note] : got.notes) a.emplace_back(path, note.mtime);
  for (const auto& [path, note] : (*want)->notes) b.emplace_back(path, note.mtime);
  EXPECT_EQ(a, b) << what;
}

// Every kind of change is found by the next poll, and once the watch stands
// again over every folder the poll after walks nothing.
TEST(ChangeWatch, EveryChangeIsFoundByTheNextPollAndAQuietPollWalksNothing) {
  TestFolder f;
  f.write("a.md", "[[b]]");
  f.write("folder/b.md", "#t");
  f.write("folder/c.txt", "x");
  set_seconds(f.root / "a.md", 1'000'000);
  Polls p(f);
  ASSERT_EQ(p.last->notes.size(), 2u);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  auto write_in_place = [&](const char* rel, const char* text) {
    int fd = ::open((f.root / rel).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
    ::close(fd);
  };
  std::vector<Case> cases = {
      {"a note written in place", [&] { write_in_place("a.md", "[[c]]"); }},
      {"a note's time", [&] { set_seconds(f.root / "folder/b.md", 2'000'000); }},
      {"a note made", [&] { f.write("new.md", "n"); }},
      {"a note removed", [&] { fs::remove(f.root / "new.md"); }},
      {"a note renamed", [&] { fs::rename(f.root / "a.md", f.root / "A.MD"); }},
      {"a note moved to another folder", [&] { fs::rename(f.root / "A.MD", f.root / "folder/A.MD"); }},
      {"a note moved into a hidden folder", [&] {
         fs::create_directory(f.root / ".trash");
         fs::rename(f.root / "folder/A.MD", f.root / ".trash/A.MD");
       }},
      {"a file made", [&] { f.write("folder/d.txt", "d"); }},
      {"a note saved over from a hidden name", [&] {
         f.write("folder/.b.md.tmp", "#saved");
         fs::rename(f.root / "folder/.b.md.tmp", f.root / "folder/b.md");
       }},
      {"a new folder and a note in it", [&] { f.write("made/deep/n.md", "n"); }},
      {"a note in the new folder", [&] { f.write("made/deep/m.md", "m"); }},
      {"an empty folder made", [&] { fs::create_directory(f.root / "empty"); }},
      {"a folder renamed", [&] { fs::rename(f.root / "made", f.root / "moved"); }},
      {"a note in the renamed folder", [&] { f.write("moved/deep/o.md", "o"); }},
      {"a folder removed", [&] { fs::remove_all(f.root / "moved"); }},
      {"a hidden folder made visible", [&] { fs::rename(f.root / ".trash", f.root / "trash"); }},
      {"a note in the folder that was hidden", [&] { f.write("trash/t.md", "t"); }},
  };
  for (const Case& c : cases) {
    auto was = p.last;
    c.change();
    p.poll();
    EXPECT_GT(p.listed, 0u) << c.what << ": the poll walked";
    EXPECT_NE(p.last, was) << c.what << ": the poll found it";
    expect_as_walked(f, *p.last, c.what);
    p.settle();
  }
  // A poll that wants the notes' texts reads them even when nothing changed.
  p.poll(true);
  EXPECT_TRUE(p.last->texts);
  EXPECT_EQ(p.last->reads, p.last->notes.size());
}

// Names a walk passes over change nothing it finds, so no poll walks for them.
TEST(ChangeWatch, HiddenFoldersAndNamesStayIgnored) {
  TestFolder f;
  f.write("a.md", "a");
  f.write(".trash/old.md", "x");
  Polls p(f);
  auto was = p.last;
  std::vector<std::function<void()>> changes = {
      [&] { f.write(".trash/new.md", "y"); },
      [&] { set_seconds(f.root / ".trash/old.md", 3'000'000); },
      [&] { f.write(".hidden/deep/n.md", "n"); },
      [&] { f.write(".draft.md", "d"); },
      [&] { fs::remove(f.root / ".draft.md"); },
  };
  for (std::size_t i = 0; i < changes.size(); i++) {
    changes[i]();
    p.poll();
    EXPECT_EQ(p.listed, 0u) << "change " << i;
    EXPECT_EQ(p.last, was) << "change " << i;
  }
  EXPECT_FALSE(p.last->notes.contains(".hidden/deep/n.md"));
}

// Where the events cannot tell of every change, the poll walks: after they
// were lost, while a note can change through a name outside its folder, and
// when the root is another folder than the one watched.
TEST(ChangeWatch, PollsWalkWhereTheEventsCannotBeTrusted) {
  TestFolder f, outside;
  f.write("a.md", "a");
  Polls p(f);

  // Lost events: the change they would have told of is found all the same.
  p.watch.lose_events();
  p.poll();
  EXPECT_GT(p.listed, 0u) << "lost events: the poll walks";
  p.settle();
  set_seconds(f.root / "a.md", 4'000'000);
  p.watch.lose_events();
  p.poll();
  EXPECT_EQ(p.last->notes.at("a.md").mtime, (FileTime{4'000'000, 0}));
  p.settle();

  // A note with a second name outside the vault, changed through that name.
  outside.write("shared.md", "s");
  ASSERT_EQ(::link((outside.root / "shared.md").c_str(), (f.root / "shared.md").c_str()), 0);
  p.poll();
  ASSERT_TRUE(p.last->notes.contains("shared.md"));
  for (int i = 0; i < 3; i++) {
    p.poll();
    EXPECT_GT(p.listed, 0u) << "a note with another name: every poll walks";
  }
  set_seconds(outside.root / "shared.md", 5'000'000);
  p.poll();
  EXPECT_EQ(p.last->notes.at("shared.md").mtime, (FileTime{5'000'000, 0}));
  // A note that is a link to a file outside.
  fs::remove(f.root / "shared.md");
  fs::create_symlink(outside.root / "shared.md", f.root / "linked.md");
  p.poll();
  p.poll();
  EXPECT_GT(p.listed, 0u) << "a linked note: every poll walks";
  fs::remove(f.root / "linked.md");
  p.poll();
  p.settle();

  // The root moved away and another folder put in its place.
  fs::rename(f.root, f.root.string() + ".old");
  f.write("other.md", "o");
  p.poll();
  EXPECT_GT(p.listed, 0u);
  expect_as_walked(f, *p.last, "another root");
  p.settle();
  f.write("later.md", "l");
  p.poll();
  EXPECT_TRUE(p.last->notes.contains("later.md")) << "the new root is the one watched";
  fs::remove_all(f.root.string() + ".old");
}

// A folder whose listing failed once is walked again by the next poll, with
// no event to say so: its notes come back.
TEST(ChangeWatch, AFolderThatCouldNotBeListedIsWalkedAgain) {
  TestFolder f;
  f.write("a.md", "a");
  f.write("sub/b.md", "b");
  Polls p(f);
  ASSERT_TRUE(p.last->notes.contains("sub/b.md"));
  f.write("c.md", "c");  // an event, so the next poll walks
  fail_next_listing_on_this_thread("sub");
  p.poll();
  EXPECT_TRUE(p.last->notes.contains("c.md"));
  EXPECT_FALSE(p.last->notes.contains("sub/b.md")) << "the failed listing found nothing";
  p.poll();
  EXPECT_GT(p.listed, 0u) << "the walk was short: the next poll walks";
  EXPECT_TRUE(p.last->notes.contains("sub/b.md"));
  p.settle();
}

// Past the user's limit of watches the polls walk every time and hold no
// watch at all: the limit is shared with every other program of the user.
TEST(ChangeWatch, WatchesRefusedForTheLimitAreAllLetGo) {
  // The limit is per user namespace: a child in one of its own sets it low.
  // The folder is made here, so it goes with this process's end of the
  // test whatever the child ends with.
  TestFolder f;
  for (int i = 0; i < 6; i++) f.write(fmt::format("d{}/n.md", i), "n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) || !put("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
        !put("/proc/sys/user/max_inotify_watches", "3"))
      ::_exit(77);
    ChangeWatch watch{f.root};
    std::shared_ptr<const VaultScan> last;
    auto inotify_fds = [] {
      int n = 0;
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") n++;
      }
      return n;
    };
    for (int i = 0; i < 4; i++) {
      std::size_t before = io_on_this_thread().listings;
      auto scan = scan_vault(f.root, last, false, &watch);
      if (!scan) ::_exit(1);
      last = *scan;
      if (io_on_this_thread().listings == before) ::_exit(2);  // a poll walked nothing
      if (inotify_fds() != 0) ::_exit(3);                       // watches still held
    }
    if (last->notes.size() != 6) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace of our own to set a limit in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a scan failed, 2: a poll walked nothing, 3: watches held, 4: notes missing";
}

}  // namespace
}  // namespace vault
