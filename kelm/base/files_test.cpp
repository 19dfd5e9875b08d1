#include "kelm/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/kelm-files-XXXXXX";
    path = mkdtemp(t);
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(kelm::write_file_atomic(d.path + "/missing/x", "y"));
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
  ASSERT_TRUE(kelm::write_file_atomic(p, "{broken"));
  auto bad = kelm::read_json(p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid json"), std::string::npos);
}

TEST(Files, MakeDirsCreatesParents) {
  TempDir d;
  ASSERT_TRUE(kelm::make_dirs(d.path + "/a/b/c"));
  ASSERT_TRUE(kelm::make_dirs(d.path + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b/c"));
  ASSERT_TRUE(kelm::write_file_atomic(d.path + "/f", "x"));
  EXPECT_FALSE(kelm::make_dirs(d.path + "/f"));
}

}  // namespace
