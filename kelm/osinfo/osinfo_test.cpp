#include "kelm/osinfo/osinfo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

namespace kelm::osinfo {
namespace {

using Words = std::vector<std::string>;

TEST(OsinfoParseOSRelease, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string id;
    Words idLike;
    std::string version;
    std::string pretty;
  };
  const std::string longLine = "X=" + std::string(70000, 'x');
  const std::string multibyte = "PRETTY_NAME=" + std::string(79, 'a') + "é tail";
  const Case cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n",
       "debian",
       {},
       "12",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes keep a backslash", "PRETTY_NAME='My \\ OS'\n", "", {}, "", "My \\ OS"},
      {"double quotes unescape", R"(PRETTY_NAME="say \"hi\" \\ now")", "", {}, "", R"(say "hi" \ now)"},
      {"a bad escape only loses the quotes", R"(PRETTY_NAME="a\qb")", "", {}, "", R"(a\qb)"},
      {"id like, lower-cased", "ID_LIKE=\"Ubuntu Debian  Arch\"\n", "", {"ubuntu", "debian", "arch"}, "", ""},
      {"id like, at most 8", "ID_LIKE=\"a b c d e f g h i j\"\n", "", {"a", "b", "c", "d", "e", "f", "g", "h"}, "", ""},
      {"id lower-cased and trimmed", "ID= UBUNTU \n", "ubuntu", {}, "", ""},
      {"a blank before = is another key", "ID =debian\n", "", {}, "", ""},
      {"comments, blank lines, CRLF", "# ID=no\r\n\r\n  # x\r\nID=fedora\r\nVERSION_ID=39\r\n", "fedora", {}, "39", ""},
      {"later line replaces", "ID=a\nID=b\nID_LIKE=x y\nID_LIKE=z\n", "b", {"z"}, "", ""},
      {"a line over 64 KiB ends the parsing", "ID=a\n" + longLine + "\nVERSION_ID=1\n", "a", {}, "", ""},
      {"cut to 80 bytes", "VERSION_ID=" + std::string(100, '9') + "\n", "", {}, std::string(80, '9'), ""},
      {"cut never splits a character", multibyte, "", {}, "", std::string(79, 'a')},
      {"lines without =", "garbage\nID\n", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    Info info;
    ParseOSRelease(c.text, info);
    EXPECT_EQ(info.id, c.id) << c.name;
    EXPECT_EQ(info.idLike, c.idLike) << c.name;
    EXPECT_EQ(info.version, c.version) << c.name;
    EXPECT_EQ(info.pretty, c.pretty) << c.name;
  }
}

TEST(OsinfoUnquote, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\"", "\""},
      {"'a", "'a"},
      {"\"a'", "\"a'"},
      {" \"x y\" ", "x y"},
      {"''", ""},
      {R"("tab\there")", "tab\there"},
      {R"("\u00e9\x41\101")",
       "\xc3\xa9"
       "AA"},
      {R"("in"side")", R"(in"side)"},
      {R"("trailing\")", R"(trailing\)"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.want) << c.in;
}

TEST(OsinfoIsWSLKernel, Table) {
  EXPECT_TRUE(IsWSLKernel("5.15.90.1-microsoft-standard-WSL2"));
  EXPECT_TRUE(IsWSLKernel("6.1.0-WSL"));
  EXPECT_TRUE(IsWSLKernel("4.4.0-19041-Microsoft"));
  EXPECT_FALSE(IsWSLKernel("6.1.0-18-amd64"));
  EXPECT_FALSE(IsWSLKernel(""));
}

class OsinfoTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osinfo_test.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/release", "/kernel"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(OsinfoTempDir, DetectWithoutFiles) {
  Info info = detect({dir + "/none", dir + "/neither"}, dir + "/no-kernel");
  EXPECT_EQ(info.to_json().dump(), R"({"family":"linux","id":"linux","arch":"amd64","wsl":false})");
}

TEST_F(OsinfoTempDir, DetectFallsBackToTheSecondFile) {
  ASSERT_TRUE(write_file_atomic(dir + "/release", "NAME=x\nID_LIKE=debian\nVERSION_ID=1\nPRETTY_NAME=\"X 1\"\n"));
  ASSERT_TRUE(write_file_atomic(dir + "/kernel", "5.15.90.1-microsoft-standard-WSL2\n"));
  Info info = detect({dir + "/none", dir + "/release"}, dir + "/kernel");
  EXPECT_EQ(info.to_json().dump(),
            R"({"family":"linux","id":"linux","idLike":["debian"],"version":"1","pretty":"X 1","arch":"amd64",)"
            R"("wsl":true})");
}

TEST(OsinfoGet, ThisMachineOnceForAll) {
  Info first = Get();
  EXPECT_EQ(first.family, "linux");
  EXPECT_FALSE(first.id.empty());
  EXPECT_FALSE(first.arch.empty());
  std::vector<Info> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = Get(); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, first);
}

}  // namespace
}  // namespace kelm::osinfo
