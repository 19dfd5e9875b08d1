// The composer's texts and drafts store: what it types, counts, cuts,
// names and keeps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/views/compose/compose_view.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace compose = varlith::compose;
namespace fs = std::filesystem;

TEST(ComposeTexts, TheTerminalGetsLinesJoinedByEscCr) {
  struct Case {
    const char* draft;
    std::optional<std::string> typed;
  } cases[] = {
      {"a\r\nb\n\n", "a\x1b\rb"},
      {"\nx", "\x1b\rx"},
      {"one", "one"},
      {"a\rb", "a\x1b\rb"},  // a lone CR breaks the line, it never submits
      {"a\n\n b \n", "a\x1b\r\x1b\r b "},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(compose::terminal_text(c.draft), c.typed) << c.draft;
}

TEST(ComposeTexts, CountsAreLinesAndCharacters) {
  EXPECT_EQ(compose::counts_text("word"), "1 line · 4 characters");
  EXPECT_EQ(compose::counts_text("a\n\nb"), "3 lines · 4 characters");
  EXPECT_EQ(compose::counts_text("a\n"), "1 line · 2 characters");
  EXPECT_EQ(compose::counts_text("é"), "1 line · 1 character");
  EXPECT_EQ(compose::counts_text(" \n "), "");
}

TEST(ComposeTexts, CutsLandOnCharacterBoundaries) {
  EXPECT_EQ(compose::fit_at_char_boundary("abc", 5), 3u);
  EXPECT_EQ(compose::fit_at_char_boundary("aé", 2), 1u);
  EXPECT_EQ(compose::fit_at_char_boundary("aé", 3), 3u);
  EXPECT_EQ(compose::fit_at_char_boundary("é", 0), 0u);
}

TEST(ComposeTexts, MediaTypesNamesAndSizes) {
  for (auto [name, type] : {std::pair{"Photo.JPG", "image/jpeg"},
                            {"notes.Markdown", "application/octet-stream"},
                            {".env", "application/octet-stream"},
                            {"report.PDF", "application/pdf"},
                            {"archive.tar.gz", "application/octet-stream"},
                            {"x.yaml", "text/plain; charset=utf-8"},
                            {"noext", "application/octet-stream"}})
    EXPECT_EQ(compose::media_type_for_extension(name), type) << name;
  EXPECT_EQ(compose::attachment_name("/tmp/a b.png"), "a b.png");
  EXPECT_EQ(compose::attachment_name("/tmp/dir/"), "dir");
  EXPECT_EQ(compose::attachment_name("/tmp/.."), "file");
  EXPECT_EQ(compose::attachment_name("/"), "file");
  EXPECT_EQ(compose::larger_than_text(20971520), "larger than 20 MB, the most the machine takes");
  EXPECT_EQ(compose::larger_than_text(1500000), "larger than 1.4 MB, the most the machine takes");
  EXPECT_EQ(compose::larger_than_text(500000), "larger than 489 KB, the most the machine takes");
  EXPECT_EQ(compose::picture_type("jpeg"), (std::pair<std::string, std::string>{"jpg", "image/jpeg"}));
  EXPECT_EQ(compose::picture_type("ico"), std::nullopt);
  EXPECT_TRUE(compose::pasted_name("png", 0).starts_with("pasted-"));
  EXPECT_EQ(compose::pasted_name("png", 0).size(), std::string("pasted-000000.png").size());
}

TEST(ComposeTexts, StoredPathsGoInAndComeOut) {
  EXPECT_EQ(compose::path_insertion("", 0, "/p"), "/p ");
  EXPECT_EQ(compose::path_insertion("ab", 2, "/p"), " /p ");
  EXPECT_EQ(compose::path_insertion("a ", 2, "/p"), "/p ");
  EXPECT_EQ(compose::path_insertion("a\n", 2, "/p"), "/p ");
  EXPECT_EQ(compose::path_insertion("a\u3000", 4, "/p"), "/p ");
  EXPECT_EQ(compose::without_path("one /p two", "/p"), "one two");
  EXPECT_EQ(compose::without_path("/p rest", "/p"), "rest");
  EXPECT_EQ(compose::without_path("before /p", "/p"), "before");
  EXPECT_EQ(compose::without_path("x/py", "/p"), "xy");
  EXPECT_EQ(compose::without_path("edited", "/p"), "edited");
  EXPECT_EQ(compose::without_path("a /p b /p c", "/p"), "a b /p c");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One test: the store is read once per process, from the home set first.
TEST(ComposeDrafts, SavedAtomicallyOwnerOnlyAndOnlyOnAChange) {
  fs::path dir = kelm::testkit::tempDir("compose-drafts");
  ASSERT_FALSE(dir.empty());
  fs::path home = dir / "home";
  fs::create_directories(home / "desktop");
  fs::path file = home / "desktop" / "compose-drafts.json";
  // A later duplicate wins; a trailing line feed is allowed.
  std::ofstream(file) << "{\"local/bars/0\":\"old\",\"local/bars/0\":\"a\\r\\nb\\n\\n\"}\n";
  ::setenv("VARLITH_HOME", home.c_str(), 1);

  EXPECT_EQ(compose::load_draft("local/bars/0"), "a\r\nb\n\n");
  EXPECT_EQ(compose::load_draft("local/bars/1"), "");
  compose::save_draft("local/bars/0", "");
  EXPECT_EQ(slurp(file), "{}");
  compose::save_draft("local/bars/0", "hello");
  EXPECT_EQ(slurp(file), "{\n  \"local/bars/0\": \"hello\"\n}");
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  // The same text again writes nothing.
  compose::save_draft("local/bars/0", "hello");
  struct stat same {};
  ASSERT_EQ(::stat(file.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, first.st_ino);
  EXPECT_EQ(same.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // A change replaces the file whole.
  compose::save_draft("local/bars/0", "hello\"\\\n");
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_EQ(compose::load_draft("local/bars/0"), "hello\"\\\n");

  compose::save_draft("k", "draft\n\n");
  compose::append_to_draft("k", "note");
  EXPECT_EQ(compose::load_draft("k"), "draft\nnote");
  compose::append_to_draft("blank", "note");
  EXPECT_EQ(compose::load_draft("blank"), "note");
  compose::append_to_draft("nothing", " ");
  EXPECT_EQ(compose::load_draft("nothing"), "");
  fs::remove_all(dir);
}

}  // namespace
