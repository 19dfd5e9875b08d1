/*
 * Runs the whole-file writer, the JSON reader and writer and the folder maker against real files
 * in a throwaway folder, so the checks look at what is left on disk. Failures of single steps are
 * injected through a process-wide hook, which has to be cleared again before the next ordinary
 * write. The last test touches no disk: it feeds parsed JSON values to the field readers and
 * checks which target types accept them.
 */
#include "kelm/base/files.hpp"
#include "kelm/base/jsonfields.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder for one test. The destructor also runs when a failed ASSERT returns early, so no
// test sees another's files.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = kelm::testkit::tempTemplate("kelm-files");
    // mkdtemp fills in the template in place, hence the mutable string.
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Files, AtomicWriteSetsModeAndLeavesNoTemporary) {
  TempDir d;
  std::string p = d.path + "/agent.json";
  ASSERT_TRUE(kelm::write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(kelm::write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*kelm::read_file(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // A temporary left behind by either write would make this 2.
  for (auto& e : fs::directory_iterator(d.path)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(kelm::write_file_atomic(d.path + "/missing/x", "y"));
}

// Each way a write can stop short leaves the old file whole and no
// temporary behind; a link is refused only where the caller asks.
TEST(Files, AtomicWriteStopsCleanly) {
  TempDir d;
  std::string p = d.path + "/state.json";
  // Counts everything but "elsewhere", so a leftover temporary gives 2 and fails, as does a target
  // that no longer reads "old".
  auto only_target = [&] {
    int entries = 0;
    for (auto& e : fs::directory_iterator(d.path)) entries += e.path().filename() != "elsewhere";
    return entries == 1 && *kelm::read_file(p) == "old";
  };
  ASSERT_TRUE(kelm::write_file_atomic(p, "old", 0600));
  for (const char* failing : {"sync file", "rename"}) {
    // The hook is a plain function pointer, so its lambda cannot capture; a static is how it
    // learns which step to fail.
    static std::string failing_step;
    failing_step = failing;
    kelm::set_atomic_step_hook(
        [](std::string_view step, const std::string&) { return step == failing_step ? EIO : 0; });
    auto w = kelm::write_file_atomic(p, "new", 0600);
    // Cleared before the checks, since the hook would otherwise fail the later writes of this test
    // too.
    kelm::set_atomic_step_hook(nullptr);
    EXPECT_FALSE(w) << failing;
    EXPECT_TRUE(only_target()) << failing;
  }
  kelm::AtomicWrite how;
  how.before_rename = [] { return kelm::Result<>(kelm::fail("changed meanwhile")); };
  auto w = kelm::write_file_atomic(p, "new", how);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "changed meanwhile");
  EXPECT_TRUE(only_target());

  // The temporary's name is the caller's, in the target's folder.
  std::string seen;
  how = {};
  how.temp_name = [] { return std::string(".hidden"); };
  how.before_rename = [&] {
    // Between the sync and the rename is the moment the finished temporary still has its own name.
    seen = fs::exists(d.path + "/.hidden") ? "hidden" : "elsewhere";
    return kelm::Result<>();
  };
  ASSERT_TRUE(kelm::write_file_atomic(p, "old", how));
  EXPECT_EQ(seen, "hidden");

  std::string elsewhere = d.path + "/elsewhere";
  ASSERT_TRUE(kelm::write_file_atomic(elsewhere, "outside"));
  std::string link = d.path + "/link";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  how = {};
  how.refuse_link = true;
  w = kelm::write_file_atomic(link, "x", how);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "link is a link");
  EXPECT_EQ(*kelm::read_file(elsewhere), "outside");
  // Without the ask the link itself is replaced, never what it points at.
  ASSERT_TRUE(kelm::write_file_atomic(link, "x"));
  EXPECT_EQ(*kelm::read_file(elsewhere), "outside");
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST(Files, JsonKeepsKeyOrderAndTwoSpaceIndent) {
  TempDir d;
  std::string p = d.path + "/r.json";
  kelm::Json j;
  j["zeta"] = 1;
  j["alpha"] = "x";
  ASSERT_TRUE(kelm::write_json(p, j));
  EXPECT_EQ(*kelm::read_file(p), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\"\n}\n");
  EXPECT_EQ(kelm::read_json(p)->begin().key(), "zeta");
  // Written as raw text, because write_json only takes a document that is already well formed.
  ASSERT_TRUE(kelm::write_file_atomic(p, "{broken"));
  auto bad = kelm::read_json(p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid json"), std::string::npos);
}

TEST(Files, MakeDirsCreatesParents) {
  TempDir d;
  ASSERT_TRUE(kelm::make_dirs(d.path + "/a/b/c"));
  // The second call finds the whole path in place and must still succeed.
  ASSERT_TRUE(kelm::make_dirs(d.path + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b/c"));
  ASSERT_TRUE(kelm::write_file_atomic(d.path + "/f", "x"));
  // An existing path is fine only when it is a folder; here a regular file holds the name.
  EXPECT_FALSE(kelm::make_dirs(d.path + "/f"));
}

}  // namespace

// A stored count outside its field's range fails the record instead of
// wrapping into a different number.
TEST(Fields, CountsOutsideTheirRangeFailTheRecord) {
  struct Case {
    const char* json;
    bool asInt64, asInt, asUnsigned;
  };
  // The values sit on the edges: 9223372036854775807 is the largest int64_t and one more fits only
  // the unsigned type, while 4294967296 is 2^32, which would wrap to 0 in a 32-bit int.
  const Case cases[] = {
      {R"({"n": 42})", true, true, true},
      {R"({"n": -1})", true, true, false},
      {R"({"n": 9223372036854775807})", true, false, true},
      {R"({"n": 9223372036854775808})", false, false, true},
      {R"({"n": 18446744073709551615})", false, false, true},
      {R"({"n": 4294967296})", true, false, true},
      {R"({"n": 1.5})", false, false, false},
      {R"({"n": "7"})", false, false, false},
  };
  for (const auto& c : cases) {
    kelm::Json j = kelm::Json::parse(c.json);
    int64_t a = 0;
    int b = 0;
    uint64_t u = 0;
    EXPECT_EQ(kelm::fields::get(j, "n", a), c.asInt64) << c.json;
    EXPECT_EQ(kelm::fields::get(j, "n", b), c.asInt) << c.json;
    EXPECT_EQ(kelm::fields::get(j, "n", u), c.asUnsigned) << c.json;
  }
  // A null counts as absent: the read succeeds and the target keeps the value it had.
  kelm::Json empty = kelm::Json::parse(R"({"n": null})");
  int64_t kept = 5;
  EXPECT_TRUE(kelm::fields::get(empty, "n", kept));
  EXPECT_EQ(kept, 5);
}
