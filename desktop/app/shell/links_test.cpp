/*
 * Tests the link finders and path checks twice: directly on the functions, and through the desk
 * program run as a child process that answers in JSON. Direct tests write lines as UTF-8 and turn
 * them into cells with to_cells, and most are tables of a line, a text that marks the column and
 * the expected link. The process tests repeat the edge cases with string arguments, make real
 * files in a temporary folder and also cover a few calls outside the links code.
 */
#include "desktop/app/shell/links.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app/testkit/home.hpp"
#include "kelm/base/subprocess.hpp"

namespace fs = std::filesystem;
using namespace varlith::links;
using namespace std::chrono_literals;

namespace {

// The column of the first occurrence of `at` in the line.
std::size_t col(std::string_view line, std::string_view at) { return line.find(at); }

// Reduces the finder's answer to its text for the tables. The column is a cell index, while col()
// gives a byte offset; the two agree only as long as the text before it is ASCII.
std::optional<std::string> url(std::string_view line, std::size_t column) {
  auto l = url_at(to_cells(line), column);
  return l ? std::optional(l->text) : std::nullopt;
}
std::optional<std::string> path(std::string_view line, std::size_t column) {
  auto l = path_link_at(to_cells(line), column);
  return l ? std::optional(l->text) : std::nullopt;
}

// Runs the program with "call" put before the arguments and parses its output. A non-zero exit is
// recorded as a failure but the output is still parsed; if the process could not be run, null
// comes back.
nlohmann::json desk_call(std::vector<std::string> args) {
  args.insert(args.begin(), {DESK_APP, "call"});
  auto r = kelm::run({.argv = args, .timeout = 60s});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  return r ? nlohmann::json::parse(r->out) : nlohmann::json();
}

}  // namespace

// Each line puts the marked column in or beside a URL, so the cases test both where the link ends
// and whether the column still belongs to it.
TEST(LinkFinders, UrlsKeepBalancedBracketsAndLoseTrailingPunctuation) {
  struct Case {
    std::string_view line, at;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"see https://a.b/x(y) now", "x(", "https://a.b/x(y)"},
      {"see https://a.b/x(y)) now", "x(", "https://a.b/x(y)"},
      {"(https://a.b/x(y)).", "a.b", "https://a.b/x(y)"},
      {"go http://x now", "x", std::nullopt},  // 8 bytes
      {"go http://xy now", "xy", "http://xy"},
      {"texthttp://a.b/c", "text", std::nullopt},  // the link starts right of the column
      {"texthttp://a.b/c", "a.b", "http://a.b/c"},
      {"--url=https://a.b/c, more", "a.b", "https://a.b/c"},
      {"is it https://a.b/c?; yes", "a.b", "https://a.b/c"},
      {"[file:///tmp/a.md]", "tmp", "file:///tmp/a.md"},
      {"x https://a.b/[1]] y", "[1", "https://a.b/[1]"},
      {"nothing here", "here", std::nullopt},
      {"https://a.b/c", "https", "https://a.b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.line, col(c.line, c.at)), c.want) << c.line;
  // A column past the end of the line gives no link and does not read beyond it.
  EXPECT_EQ(url("https://a.b/c", 99), std::nullopt);
  // "é" is two bytes but one cell, so the URL starts at cell 3, not byte 4, and its 13 characters
  // end at 16. The column is given by hand here because a byte search would be off by one.
  auto l = url_at(to_cells("é (https://a.b/x)."), 5);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->start, 3u);
  EXPECT_EQ(l->end, 16u);
}

// Pairs of rows share a line and differ in the column: the path is found under "docs" but not
// under the option name before the '='.
TEST(LinkFinders, MarkdownPaths) {
  struct Case {
    std::string_view line, at;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"--out=docs/a.md:12:3,", "docs", "docs/a.md"},
      {"--out=docs/a.md:12:3,", "--out", std::nullopt},
      {"a.md:12x", "a.md", std::nullopt},
      {"x=y=docs/b.md", "docs", "docs/b.md"},
      {"x=y=docs/b.md", "y", std::nullopt},
      {"open ~/notes/n.md.", "notes", "~/notes/n.md"},
      {"open ~user/a.md", "user", std::nullopt},
      {"open notes.txt", "notes", std::nullopt},
      {"('docs/R.MD')", "docs", "docs/R.MD"},
      {"see https://a.b/c.md", "a.b", std::nullopt},
      {"plain .md", ".md", std::nullopt},
      {"a/.md", "a", std::nullopt},
      {"x.markdown:3", "x", "x.markdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.line, col(c.line, c.at)), c.want) << c.line;
  // The last three go to the name test itself: case is ignored, a longer extension is not a match,
  // and a name that is only an extension is refused.
  EXPECT_TRUE(is_markdown_path("A.Md"));
  EXPECT_FALSE(is_markdown_path("x.mdx"));
  EXPECT_FALSE(is_markdown_path("dir/.markdown"));
}

// The box is 12 cells wide, with bars at 0 and 11. The URL fills the inside of two rows and ends
// on a third.
TEST(LinkFinders, BoxesAndWrappedUrls) {
  const std::vector<std::u32string> rows{
      to_cells("╭──────────╮"),
      to_cells("│ see      │"),
      to_cells("│ https://a│"),
      to_cells("│ .b/cdefgh│"),
      to_cells("│ /ij      │"),
      to_cells("╰──────────╯"),
  };
  auto c = box_content(rows[2]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start, 2u);
  EXPECT_EQ(c->end, 11u);
  EXPECT_TRUE(c->reaches_bar);
  // A border row has corners and horizontal lines but no vertical bar. The next two fail for a
  // missing second bar and for text before the first one.
  EXPECT_FALSE(box_content(rows[0]));
  EXPECT_FALSE(box_content(to_cells("  │ one bar")));
  EXPECT_FALSE(box_content(to_cells("x │ a │")));
  // An ideographic space counts as indent, and heavy bars are accepted like light ones.
  EXPECT_TRUE(box_content(to_cells("\u3000┃ a ┃")));
  // "see" ends at 5 and the bar is at 11, a gap of 6 where fewer than 2 is asked. That alone keeps
  // row 1 from continuing.
  EXPECT_FALSE(box_content(rows[1])->reaches_bar);
  EXPECT_FALSE(box_row_continues(rows, 1));
  EXPECT_TRUE(box_row_continues(rows, 2));
  EXPECT_TRUE(box_row_continues(rows, 3));
  EXPECT_FALSE(box_row_continues(rows, 4));

  // Column 3 lies inside the text of all three rows, and each must lead to the same whole link.
  for (std::size_t r : {2u, 3u, 4u}) {
    auto l = link_at(rows, r, 3);
    ASSERT_TRUE(l) << r;
    EXPECT_EQ(l->text, "https://a.b/cdefgh/ij");
    ASSERT_EQ(l->cells.size(), l->text.size());
    EXPECT_EQ(l->cells.front(), (std::pair<std::size_t, std::size_t>{2, 2}));
    // The first row gives 9 characters, indexes 0 to 8, so index 9 is the first one of the next
    // row, after its bar and padding.
    EXPECT_EQ(l->cells[9], (std::pair<std::size_t, std::size_t>{3, 2}));
    EXPECT_EQ(l->cells.back(), (std::pair<std::size_t, std::size_t>{4, 4}));
  }
  // Row 1 joins neither neighbour, so there is nothing wrapped to report.
  EXPECT_FALSE(link_at(rows, 1, 3));
  EXPECT_FALSE(link_at(rows, 2, 0));  // the bar itself
  // A URL on one row of a box is the line finders' business.
  const std::vector<std::u32string> one{to_cells("│ https://a.b/c  │"), to_cells("│ more          │")};
  // The URL ends two cells before the bar, just too far for the row to continue.
  EXPECT_FALSE(link_at(one, 0, 4));
}

// These lines need no Markdown extension but must start at "/" or "~/". The lone slash is refused
// by its length, and the web address because it holds "://".
TEST(LinkFinders, FilePathsOfAnyKindSayWhereTheyAreFrom) {
  auto file = [](std::string_view line, std::string_view at) -> std::optional<std::string> {
    auto l = file_path_at(to_cells(line), line.find(at));
    return l ? std::optional(l->text) : std::nullopt;
  };
  struct Case {
    std::string_view line, at;
    std::optional<std::string> want;
  } cases[] = {
      {"cat /etc/hosts.", "etc", "/etc/hosts"},
      {"vim ~/src/main.cpp:12:3", "src", "~/src/main.cpp"},
      {"--log=/var/log/x.log,", "var", "/var/log/x.log"},
      {"relative/name.txt", "name", std::nullopt},
      {"a word", "word", std::nullopt},
      {"~user/x", "user", std::nullopt},
      {"see https://a.b/c", "a.b", std::nullopt},
      {"just / alone", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file(c.line, c.at), c.want) << c.line;
}

TEST(LinkFinders, UrlsBrokenWhereTheirRowsRanOut) {
  const std::vector<std::u32string> rows{
      to_cells("see"),
      to_cells("https://a.b/cd"),
      to_cells("  efgh/ij"),
      to_cells("next"),
  };
  // Row 1 reaches the edge; row 2 does not, so "next" stays apart.
  const std::vector<bool> edge{false, true, false, true};
  // Asks once from each of the two rows. The first holds 14 characters, so index 14 is column 2 of
  // the second, behind its indent.
  for (auto [r, c] : {std::pair<std::size_t, std::size_t>{1, 3}, {2, 4}}) {
    auto l = broken_url_at(rows, edge, r, c);
    ASSERT_TRUE(l) << r;
    EXPECT_EQ(l->text, "https://a.b/cdefgh/ij");
    ASSERT_EQ(l->cells.size(), l->text.size());
    EXPECT_EQ(l->cells.front(), (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_EQ(l->cells[14], (std::pair<std::size_t, std::size_t>{2, 2}));
    EXPECT_EQ(l->cells.back(), (std::pair<std::size_t, std::size_t>{2, 8}));
  }
  // A row that ends short of the edge, or in a character no link holds, ends it.
  EXPECT_FALSE(broken_url_at(rows, {false, false, false, false}, 1, 3));
  // The row is marked as reaching the edge, so only the closing quote, which no link holds, stops
  // the join.
  EXPECT_FALSE(broken_url_at({to_cells("https://a.b/cd\""), to_cells("ef")}, {true, false}, 0, 3));
  // The last row is marked too but has no row after it, and the one before it does not reach the
  // edge, so it stands alone.
  EXPECT_FALSE(broken_url_at(rows, edge, 3, 1));
  EXPECT_FALSE(broken_url_at(rows, edge, 2, 0));  // the indent
}

TEST(LinkFinders, SchemesAndPaths) {
  struct Case {
    std::string_view text;
    bool files, want;
  };
  const Case cases[] = {
      {"HTTP://ab", false, true},  {"mailto:a", false, true},  {"file://", true, true},
      {"file://", false, false},   {"https://", false, false}, {"mailto:", false, false},
      {"ftp://x", true, false},    {"file:/x", true, false},   {":x", true, false},
      {"-oProxyCommand=x", true, false}, {"nothing", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_scheme(c.text, c.files), c.want) << c.text;

  // std::get throws if the variant holds a refusal, so an unexpected one fails the test.
  auto abs = [](auto v) { return std::get<std::string>(v); };
  EXPECT_EQ(abs(resolve_link_path("/a/b.md", std::nullopt, std::nullopt)), "/a/b.md");
  EXPECT_EQ(abs(resolve_link_path("~/n.md", std::nullopt, "/home/u")), "/home/u/n.md");
  EXPECT_EQ(abs(resolve_link_path("d/n.md", "/w", std::nullopt)), "/w/d/n.md");
  EXPECT_EQ(std::get<PathRefusal>(resolve_link_path("d/n.md", "rel", "/h")), PathRefusal::no_folder);
  EXPECT_EQ(std::get<PathRefusal>(resolve_link_path("d/n.md", std::nullopt, "/h")), PathRefusal::no_folder);
  EXPECT_EQ(std::get<PathRefusal>(resolve_link_path("~/n.md", "/w", std::nullopt)), PathRefusal::no_home);
}

// Columns, flags and rows travel as strings on the command line. An accepted call answers under
// "result", a refused one under "refused" with the reason as text.
TEST(LinkFinders, DeskAppCallGivesTheEdgeCases) {
  // The object is const here, so the key has to exist; calls expected to be refused read "refused"
  // directly.
  auto result = [](const nlohmann::json& j) { return j["result"]; };
  EXPECT_EQ(result(desk_call({"url_at", "(https://a.b/x(y)).", "3"}))["text"], "https://a.b/x(y)");
  EXPECT_TRUE(result(desk_call({"url_at", "http://x", "2"})).is_null());
  EXPECT_EQ(result(desk_call({"path_link_at", "--out=docs/a.md:12:3,", "8"}))["text"], "docs/a.md");
  EXPECT_TRUE(result(desk_call({"path_link_at", "~user/a.md", "3"})).is_null());
  for (auto [text, files, want] : {std::tuple{"HTTP://ab", "0", true}, {"mailto:a", "0", true}, {"file://", "1", true},
                                   {"https://", "1", false}, {"mailto:", "1", false}, {"ftp://x", "1", false},
                                   {"file:/x", "1", false}})
    EXPECT_EQ(result(desk_call({"link_scheme", text, files})), want) << text;
  EXPECT_EQ(result(desk_call({"is_markdown_path", "R.MD"})), true);
  EXPECT_EQ(result(desk_call({"resolve_link_path", "~/a.md", "/w", "/home/u"})), "/home/u/a.md");
  EXPECT_EQ(desk_call({"resolve_link_path", "a.md", "", "/home/u"})["refused"], "no working folder");

  desk_test::TempDir tmp("term77-links");
  const fs::path dir = tmp.path();
  // A folder with a Markdown name gets past the name test and must be stopped by the file type.
  fs::create_directories(dir / "x.md");
  // Exactly the limit, then one byte more. Each stream is a temporary that closes at the end of
  // its statement, so the data is written before the program looks.
  std::ofstream(dir / "full.md") << std::string(1048576, 'x');
  std::ofstream(dir / "over.md") << std::string(1048577, 'x');
  EXPECT_EQ(result(desk_call({"check_document_file", (dir / "full.md").string()})), 1048576);
  EXPECT_EQ(desk_call({"check_document_file", (dir / "over.md").string()})["refused"],
            "1.0 MB, over the 1 MB a document holds");
  EXPECT_EQ(desk_call({"check_document_file", (dir / "x.md").string()})["refused"], "not a file");
  EXPECT_EQ(desk_call({"check_document_file", (dir / "none.md").string()})["refused"], "no such file");

  // The URL's rows start at index 1 here, and 9 + 9 + 3 characters make the 21 cells expected
  // below.
  const nlohmann::json rows = {"┌──────────┐", "│ https://a│", "│ .b/cdefgh│", "│ /ij      │", "└──────────┘"};
  auto boxed = result(desk_call({"link_at", rows.dump(), "2", "4"}));
  EXPECT_EQ(boxed["text"], "https://a.b/cdefgh/ij");
  EXPECT_EQ(boxed["cells"].size(), 21u);
  EXPECT_EQ(boxed["cells"][0], nlohmann::json({1, 2}));
  EXPECT_EQ(boxed["cells"][20], nlohmann::json({3, 4}));
}

// A reference splits at the slash for "main-pc/%12", but "a/b" stays whole as a pane with a null
// machine.
TEST(DeskAppCall, PaneReferencesAndLineBreaks) {
  using nlohmann::json;
  EXPECT_EQ(desk_call({"split_machine_pane", "main-pc/%12"})["result"], json({{"machine", "main-pc"}, {"pane", "%12"}}));
  EXPECT_EQ(desk_call({"split_machine_pane", "%12"})["result"], json({{"machine", nullptr}, {"pane", "%12"}}));
  EXPECT_EQ(desk_call({"split_machine_pane", "a/b"})["result"], json({{"machine", nullptr}, {"pane", "a/b"}}));
  // Nothing registered: the machine part as it is.
  EXPECT_EQ(desk_call({"display_name_of", "%12"})["result"], " · %12");
  EXPECT_EQ(desk_call({"display_name_of", "main-pc/%12"})["result"], "main-pc · %12");
  // One carriage return goes with the line feed it precedes and the earlier one stays; in the next
  // case the bare line feed is left as a second break.
  EXPECT_EQ(desk_call({"normalize_newlines", "\r\r\n", "\n"})["result"], "\r\n");
  EXPECT_EQ(desk_call({"normalize_newlines", "\r\n\n", "\n"})["result"], "\n\n");
  EXPECT_EQ(desk_call({"display_path", "proj/."})["result"], "proj");
}
