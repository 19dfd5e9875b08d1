/*
 * Checks the Markdown reading code from raw text up to blocks, sections and tags, against expected
 * values written out by hand. Many tests walk a table of cases and print the failing input beside
 * the mismatch, so one bad case does not hide the next. Small helpers build expected spans and
 * reduce blocks to a kind and a line range, which keeps the tables short. The tests share no data,
 * but one swaps the process-wide ICU locale and must put it back. Two use very large inputs, where
 * work growing with the square of the size would show as a stall.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <tuple>
#include <vector>

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/folder_tree.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/inline.hpp"
#include "desktop/vault/md/paths.hpp"
#include "desktop/vault/md/sections.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/md/wiki.hpp"

namespace vault::md {
namespace {

using Entries = std::vector<FrontMatterEntry>;
using Strings = std::vector<std::string>;

// Front matter and line ranges.

TEST(FrontMatter, ReadsEntries) {
  struct Case {
    std::string text;
    Entries entries;
    std::string body;
  };
  // The flag in an entry is true for a list, in brackets or on dash lines. An empty item is
  // dropped from a bracket list but kept as "" on a dash line, and a dash line after a plain value
  // is ignored. Lines starting with a space, "#" or ":" are skipped, while the tab before "t: 2"
  // is accepted. The key ends at the first colon, so "12:30, later" stays whole, and only a
  // matching pair of quotes is removed.
  const std::vector<Case> cases = {
      {"---\ntitle: A\n---\nBody", {{"title", {"A"}, false}}, "Body"},
      {"---\r\ntags: [a, 'b', , \"c\"]\r\n...\r\nBody", {{"tags", {"a", "b", "c"}, true}}, "Body"},
      {"---\ntags:\n  - one\n  - \n- two\n---\n", {{"tags", {"one", "", "two"}, true}}, ""},
      {"---\nname: x\n- y\n---\n", {{"name", {"x"}, false}}, ""},
      {"---\n#c: 1\n x: 2\nnocolon\n: v\n\tt: 2\n---\n", {{"t", {"2"}, false}}, ""},
      {"---\na: 1\na: 2\n---\n", {{"a", {"1"}, false}, {"a", {"2"}, false}}, ""},
      {"---\ntime: 12:30, later\n---\n", {{"time", {"12:30, later"}, false}}, ""},
      {"---\nq: \"[a, b]\"\n---\n", {{"q", {"[a, b]"}, false}}, ""},
      {"---\na: \"x\"\nb: '\nc: 'x\"\n---\n", {{"a", {"x"}, false}, {"b", {"'"}, false}, {"c", {"'x\""}, false}}, ""},
      {"---  \nk: v\n---", {{"k", {"v"}, false}}, ""},
      {"---\n---\nrest\n", {}, "rest\n"},
  };
  for (const Case& c : cases) {
    FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.entries, c.entries) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(FrontMatter, NoFrontMatterKeepsTheWholeText) {
  // None of these opens and closes a block: the closing line is missing, or a space or a byte
  // order mark stands before the first dashes, or there are no dashes at all. The text then has to
  // come back whole, not with its first line eaten.
  for (std::string text : {"---\na: 1\n", "---", " ---\na: 1\n---\n", "\xEF\xBB\xBF---\na: 1\n---\n", "", "x"}) {
    FrontMatter fm = parse_front_matter(text);
    EXPECT_TRUE(fm.entries.empty()) << text;
    EXPECT_EQ(fm.body, text);
    EXPECT_EQ(note_body_start_line(text), 0u);
  }
}

TEST(FrontMatter, BodyStartLine) {
  // Three lines of front matter take the indexes 0 to 2, so the body starts at 3. The next check
  // has the same count with carriage returns and "..." as the closing line.
  EXPECT_EQ(note_body_start_line("---\ntitle: A\n---\nBody"), 3u);
  EXPECT_EQ(note_body_start_line("---\r\ntags: [a]\r\n...\r\nBody"), 3u);
  // A closing line without a line feed is the index of that line.
  EXPECT_EQ(note_body_start_line("---\na: 1\n---"), 2u);
}

TEST(Lines, SpliceAndRange) {
  struct Case {
    std::string text;
    std::size_t start, end;
    std::string replacement, want;
  };
  const std::vector<Case> splices = {
      {"a\nb", 0, 1, "x", "x\nb"},     {"a\nb", 1, 2, "y", "a\ny"},   {"a\nb\n", 1, 1, "new", "a\nnew\nb\n"},
      {"a\nb\n", 0, 2, "", ""},        {"", 0, 0, "x", "x"},          {"a\nb\n", 5, 9, "c\n", "a\nb\nc\n"},
      {"a\nb\nc\n", 2, 1, "x\n", "a\nb\nx\nc\n"},
  };
  for (const Case& c : splices)
    EXPECT_EQ(splice_note_line(c.text, c.start, c.end, c.replacement), c.want) << c.text << c.start << c.end;
  EXPECT_EQ(note_lines_text("a\nb\n\nc\n", 0, 3), "a\nb");
  // Only line feeds are cut from the end, so the carriage return stays in the text.
  EXPECT_EQ(note_lines_text("a\r\nb\r\n", 0, 1), "a\r");
  // An end past the last line is cut down to the text, and a start past it gives an empty string.
  EXPECT_EQ(note_lines_text("a\nb", 1, 9), "b");
  EXPECT_EQ(note_lines_text("a\nb", 5, 9), "");
  EXPECT_EQ(note_lines_text("a\nb\nc", 2, 1), "");
}

// Wiki link parts and callout headers.

TEST(WikiTarget, SplitsTargetHeadingAlias) {
  struct Case {
    std::string inner;
    WikiTarget want;
  };
  // The alias is split off at the first "|" before the heading is looked for, so the "#" in
  // "a|b#c" belongs to the alias. The heading then starts at the first "#", which leaves "b#c" as
  // the heading of "a#b#c". Each part is trimmed, and a missing one is empty.
  const std::vector<Case> cases = {
      {" Note # Part | Shown ", {"Note", "Part", "Shown"}},
      {"a|b|c", {"a", "", "b|c"}},
      {"a#b#c", {"a", "b#c", ""}},
      {"#Part", {"", "Part", ""}},
      {"|x", {"", "", "x"}},
      {"", {"", "", ""}},
      {"a|b#c", {"a", "", "b#c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_wiki_target(c.inner), c.want) << c.inner;
  // The label is the alias if there is one; otherwise the target and heading joined by the arrow,
  // or whichever of the two is present.
  EXPECT_EQ(wiki_link_label("Plan", "Risks", ""), "Plan \u203A Risks");
  EXPECT_EQ(wiki_link_label("", "Risks", ""), "Risks");
  EXPECT_EQ(wiki_link_label("Plan", "Risks", "Shown"), "Shown");
  EXPECT_EQ(wiki_link_label("Plan", "", ""), "Plan");
}

TEST(Callout, Headers) {
  struct Case {
    std::string line;
    std::optional<CalloutHeader> want;
    std::string cls;
  };
  // The kind is lowered, and with no title given the lowered kind with its first letter raised
  // becomes the title, so "[!WARNING]" shows "Warning". Raising can lengthen the text, as the
  // sharp s turning into "SS" shows. The fold is a space when no "+" or "-" follows the bracket,
  // and a kind with no class of its own gets "note".
  const std::vector<Case> cases = {
      {"[!WARNING]", CalloutHeader{"warning", ' ', "Warning"}, "warn"},
      {"[!note]-", CalloutHeader{"note", '-', "Note"}, "note"},
      {"[!tip]+ Quick", CalloutHeader{"tip", '+', "Quick"}, "tip"},
      {"  [!tip] Quick ", CalloutHeader{"tip", ' ', "Quick"}, "tip"},
      {"[!my-kind_2]", CalloutHeader{"my-kind_2", ' ', "My-kind_2"}, "note"},
      {"[!\u0394\u0395\u039B\u03A4\u0391]", CalloutHeader{"\u03B4\u03B5\u03BB\u03C4\u03B1", ' ', "\u0394\u03B5\u03BB\u03C4\u03B1"}, "note"},
      {"[!\u00DFx]", CalloutHeader{"\u00DFx", ' ', "SSx"}, "note"},
      {"[!IMPORTANT]", CalloutHeader{"important", ' ', "Important"}, "tip"},
      {"[!Bug] x", CalloutHeader{"bug", ' ', "x"}, "bad"},
      {"[!cite]", CalloutHeader{"cite", ' ', "Cite"}, "quote"},
      {"[!done]", CalloutHeader{"done", ' ', "Done"}, "ok"},
      {"[!]", std::nullopt, ""},
      {"[!two words]", std::nullopt, ""},
      {"[!a.b]", std::nullopt, ""},
      {"[!warning", std::nullopt, ""},
      {"x [!note]", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = parse_callout_header(c.line);
    EXPECT_EQ(got, c.want) << c.line;
    // The class is asked for only where a header was read, so the cases expecting none leave it
    // empty.
    if (got) { EXPECT_EQ(callout_class(got->kind), c.cls) << c.line; }
  }
  // The lookup is exact about case: "Warning" falls back to "note", so callers must pass the
  // lowered kind that the header parser gives.
  EXPECT_EQ(callout_class("Warning"), "note");
}

TEST(Unicode, RootLocaleAndCategories) {
  // The Turkish capital I lowers to a plain i under the root locale, whatever
  // the process's own locale is.
  icu::Locale before = icu::Locale::getDefault();
  // ICU calls return at once if the status they are handed already holds a failure, so it has to
  // start as success.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  // Turkish rules would turn "I" into a dotless i. The root rules give a plain i, and the dotted
  // capital becomes i followed by the combining dot U+0307.
  EXPECT_EQ(text::lower("I\u0130 \u00E9"), "ii\u0307 \u00E9");
  EXPECT_EQ(text::upper_first("i\u0131"), "I\u0131");
  // The default locale belongs to the whole process, so later tests would run under Turkish rules
  // without this. The checks above are EXPECT and not ASSERT, since a failing ASSERT would leave
  // the test before this line.
  icu::Locale::setDefault(before, status);
  EXPECT_TRUE(text::is_letter_or_digit(U'\u0663'));   // Arabic-Indic digit three (Nd)
  EXPECT_TRUE(text::is_letter_or_digit(U'\u2167'));   // Roman numeral eight (Nl)
  EXPECT_TRUE(text::is_letter_or_digit(U'\u00BD'));   // one half (No)
  EXPECT_TRUE(text::is_letter_or_digit(U'\u4E00'));   // a Han letter
  EXPECT_FALSE(text::is_letter_or_digit(U'\u2014'));  // em dash
  EXPECT_EQ(text::trim("\u3000\u00A0 a\u2028\t"), "a");
  EXPECT_EQ(text::trim("\u200Ba\u200B"), "\u200Ba\u200B");  // zero width space is not White_Space
  // A carriage return is dropped only in front of a line feed, so the lone one stays inside
  // "b\rc". The last line feed ends the empty third line and does not start a fourth.
  EXPECT_EQ(text::lines("a\r\nb\rc\n\n"), (std::vector<std::string_view>{"a", "b\rc", ""}));
}

// Vault-relative paths and folder prefixes.

TEST(Paths, Sanitize) {
  // Has 64 characters but 128 bytes. It is accepted below and one more character is refused, which
  // pins the segment limit to characters and not bytes.
  std::string accented64;
  for (int i = 0; i < 64; ++i) accented64 += "\u00E9";
  std::string eight31;
  // Eight segments of 31 letters and seven slashes make 8 * 31 + 7 = 255 bytes, the longest path
  // accepted; one more letter is refused although its segment is still short enough.
  for (int i = 0; i < 8; ++i) eight31 += (i ? "/" : "") + std::string(31, 'a' + i);
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A refused path gives nullopt, whereas "" and "/" give an empty path, which is valid. Segments
  // are trimmed before they are checked: blank ones vanish, " ." is still refused as a dot
  // segment, and control characters are accepted at the edge of a segment but not inside it.
  const std::vector<Case> cases = {
      {"a\\b//c/", "a/b/c"},
      {"/a/", "a"},
      {" a / b", "a/b"},
      {"a/   /b", "a/b"},
      {"a/../b", std::nullopt},
      {"./a", std::nullopt},
      {"a/ ./b", std::nullopt},
      {"a..b/.git", "a..b/.git"},
      {"x#y:z|w", "x#y:z|w"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"  " + std::string(64, 'x') + "  ", std::string(64, 'x')},
      {accented64, accented64},
      {accented64 + "\u00E9", std::nullopt},
      {"1/2/3/4/5/6/7/8", "1/2/3/4/5/6/7/8"},
      {"1/2/3/4/5/6/7/8/9", std::nullopt},
      {eight31, eight31},
      {eight31 + "b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"\ta\n/\u0085b", "a/b"},
      {"a\x7F", std::nullopt},
      {"a\u00A0b", "a\u00A0b"},
      {"", ""},
      {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_vault_path(c.in), c.want) << c.in;
  // Guards the case itself: if the helper string changed length, the limit checks above would no
  // longer test the edge.
  EXPECT_EQ(eight31.size(), 255u);
  EXPECT_EQ(folder_prefixes("a/b/c"), (Strings{"a", "a/b", "a/b/c"}));
  // Stray slashes give no empty prefixes, so the result matches that of "a/b".
  EXPECT_EQ(folder_prefixes("/a//b/"), (Strings{"a", "a/b"}));
  EXPECT_TRUE(folder_prefixes("").empty());
}

// Inline spans.

SpanKind bold() { return {SpanKind::Bold{}}; }
SpanKind italic() { return {SpanKind::Italic{}}; }
SpanKind code() { return {SpanKind::Code{}}; }
SpanKind tag(std::string n) { return {SpanKind::Tag{std::move(n)}}; }
SpanKind link(std::string u) { return {SpanKind::Hyperlink{std::move(u)}}; }
// The arguments fill WikiTarget in the order target, heading, alias; three plain strings are easy
// to swap without a compile error.
SpanKind wiki(std::string t, std::string h, std::string a) { return {SpanKind::WikiLink{{t, h, a}}}; }

TEST(Inline, Spans) {
  struct Case {
    std::string source;
    InlineText want;
  };
  const std::vector<Case> cases = {
      {"", {"", {}}},
      {"a **b** c", {"a b c", {{2, 3, bold()}}}},
      {"**a *b* c**", {"a b c", {{0, 2, bold()}, {2, 3, bold()}, {2, 3, italic()}, {3, 5, bold()}}}},
      {"\\*x\\*", {"*x*", {}}},
      {"\\a", {"\\a", {}}},
      {"` * `", {"*", {{0, 1, code()}}}},
      {"``a```", {"a`", {{0, 1, code()}}}},
      {"`a", {"`a", {}}},
      {"#123", {"#123", {}}},
      {"#a1", {"#a1", {{0, 3, tag("a1")}}}},
      {"x#a", {"x#a", {}}},
      {" #tag/sub-part,", {" #tag/sub-part,", {{1, 14, tag("tag/sub-part")}}}},
      {"#\u00E9t\u00E9", {"#\u00E9t\u00E9", {{0, 6, tag("\u00E9t\u00E9")}}}},
      {"a\u3000#b", {"a\u3000#b", {{4, 6, tag("b")}}}},
      {"#", {"#", {}}},
      {"[[Note#Part|Shown]]", {"Shown", {{0, 5, wiki("Note", "Part", "Shown")}}}},
      {"[[Note#Part]]", {"Note \u203A Part", {{0, 13, wiki("Note", "Part", "")}}}},
      {"[[#Part]]", {"Part", {{0, 4, wiki("", "Part", "")}}}},
      {"![[Pic.png]]", {"Pic.png", {{0, 7, wiki("Pic.png", "", "")}}}},
      {"[[ ]]", {"", {{0, 0, wiki("", "", "")}}}},
      {"[[]]", {"[[]]", {}}},
      {"[[a[b]]", {"[[a[b]]", {}}},
      {"[[a\nb]]", {"[[a\nb]]", {}}},
      {"[site](<u v>)", {"site", {{0, 4, link("u v")}}}},
      {"[**b**](x)", {"b", {{0, 1, link("x")}, {0, 1, bold()}}}},
      {"[a] b [c](d)", {"[a] b c", {{6, 7, link("d")}}}},
      {"[](x)", {"", {}}},
      {"** a**", {"** a**", {}}},
      {"*a *", {"*a *", {}}},
      {"==mark==", {"mark", {{0, 4, {SpanKind::Highlight{}}}}}},
      {"~~x~~", {"x", {{0, 1, {SpanKind::Strike{}}}}}},
      {"__x__", {"x", {{0, 1, bold()}}}},
      {"_x_", {"_x_", {}}},
      {"**#t `c` [[n]]**", {"#t c n", {{0, 2, tag("t")}, {2, 3, bold()}, {3, 4, code()}, {4, 5, bold()},
                                        {5, 6, wiki("n", "", "")}, {5, 6, bold()}}}},
      {"**a*b*", {"*ab*", {{1, 2, italic()}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_text(c.source), c.want) << c.source;
}

TEST(Inline, AppendsAfterExistingText) {
  InlineText t{"ab", {}};
  // The new text starts at byte 2, after "ab", which gets no span. The kind handed in comes first
  // and the bold found in the source second.
  parse_inline("**c**", t, {italic()});
  EXPECT_EQ(t, (InlineText{"abc", {{2, 3, italic()}, {2, 3, bold()}}}));
}

TEST(Inline, HostileLinesStayLinear) {
  // Each would search to the end of the line from every opener; a remembered
  // failure keeps the scan linear. Kept well inside the test time-out even
  // under the sanitizers; the benchmark measures the speed.
  for (char c : {'[', '*', '=', '~', '`', '('}) {
    std::string line(200000, c);
    // Taking markup out can only shorten these lines, so the length is a loose check; the point is
    // that the call returns in time.
    EXPECT_EQ(inline_text(line).text.size() <= line.size(), true);
  }
  std::string mixed;
  // Every "[[" here finds the one "]]" at the far end but is refused because of a "[" in between,
  // so the text comes back unchanged. Without remembered finds, 50000 openers would each scan to
  // the end.
  for (int i = 0; i < 50000; ++i) mixed += "[[a[";
  mixed += "]]";
  EXPECT_EQ(inline_text(mixed).text, mixed);
  // Only a single backtick is left after the opening run, so the lengths from 5000 down to 2 have
  // to fail without a search through the 100000 letters. The last backtick of the run then pairs
  // with the closing one.
  std::string ticks = std::string(5000, '`') + std::string(100000, 'a') + "`";
  EXPECT_FALSE(inline_text(ticks).text.empty());
}

// Folder tree.

TEST(FolderTree, BuildsAndOrders) {
  EXPECT_EQ(build_folder_tree({}, {}), FolderNode{});
  {
    // Nodes hold indexes into this vector, not the items: item 0 lands in "a/b" and item 1, with
    // an empty folder, in the root. The parent "a" is made although no item names it.
    std::vector<FolderItem> items = {{"a/b", "n", 0}, {"", "r", 0}};
    FolderNode root = build_folder_tree(items, {});
    // An ASSERT, because the next lines index into children and would read past the end if it were
    // empty.
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].path, "a");
    EXPECT_TRUE(root.children[0].items.empty());
    ASSERT_EQ(root.children[0].children.size(), 1u);
    EXPECT_EQ(root.children[0].children[0].path, "a/b");
    EXPECT_EQ(root.children[0].children[0].name, "b");
    EXPECT_EQ(root.children[0].children[0].items, std::vector<std::size_t>{0});
    EXPECT_EQ(root.items, std::vector<std::size_t>{1});
  }
  {
    // Spellings of one folder meet in one node: "x/" and "/x" are both "x", and "x//y" becomes its
    // child "x/y". The empty path adds nothing, and a folder without items is still shown.
    FolderNode root = build_folder_tree({}, {"x/", "/x", "x//y", "", "empty"});
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].name, "empty");
    EXPECT_EQ(root.children[1].name, "x");
    ASSERT_EQ(root.children[1].children.size(), 1u);
    EXPECT_EQ(root.children[1].children[0].path, "x/y");
  }
  {
    FolderNode root = build_folder_tree({}, {"b", "A", "a", "ab"});
    Strings names;
    for (auto& c : root.children) names.push_back(c.name);
    // Names are ordered without regard to case, or "b" would not come after "a" and "A" together.
    // The two spellings stay separate folders.
    EXPECT_EQ(names, (Strings{"A", "a", "ab", "b"}));
  }
  {
    std::vector<FolderItem> items = {{"f", "b", 0}, {"f", "A", 0}, {"f", "c", 0},
                                     {"f", "Note", 5}, {"f", "note", 9}, {"f", "x", 1}, {"f", "X", 1}};
    FolderNode root = build_folder_tree(items, {});
    // Items are ordered by name without regard to case. For equal names the larger number comes
    // first, so "note" with 9 precedes "Note" with 5. If that ties as well, the input order
    // stands, as for "x" and "X".
    EXPECT_EQ(root.children[0].items, (std::vector<std::size_t>{1, 0, 2, 4, 3, 5, 6}));
  }
}

// Reading blocks.

std::string kind_name(const NoteBlock& b) {
  // Indexed by the variant's position, so the names must follow the order of its alternatives, and
  // a new alternative needs a name here or the lookup reads past the array.
  static const char* names[] = {"Markdown", "Heading", "List", "Callout", "Embed"};
  return names[b.v.index()];
}

// Lists the top-level blocks only, so the children of a callout do not show up in the shapes.
std::vector<std::tuple<std::string, std::size_t, std::size_t>> shape(std::string_view text) {
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> out;
  for (auto& p : build_note_blocks(text)) out.emplace_back(kind_name(p.block), p.first_line, p.end_line);
  return out;
}

TEST(Blocks, Shapes) {
  using S = std::vector<std::tuple<std::string, std::size_t, std::size_t>>;
  struct Case {
    std::string text;
    S want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n  \n\t\n", {}},
      {"a\n\n# H\nb", {{"Markdown", 0, 1}, {"Heading", 2, 3}, {"Markdown", 3, 4}}},
      {"#tag text", {{"List", 0, 1}}},
      {"    # x\n####### x", {{"Markdown", 0, 2}}},
      {"```js\ncode\n````\nafter", {{"Markdown", 0, 3}, {"Markdown", 3, 4}}},
      {"```js\ncode\n``\n# no", {{"Markdown", 0, 4}}},
      {"~~~\n# in\n~~~", {{"Markdown", 0, 3}}},
      {"~~strike~~ text", {{"Markdown", 0, 1}}},
      {"> [!warning] Careful\n> one\n> two\n\nx", {{"Callout", 0, 3}, {"Markdown", 4, 5}}},
      {"> plain quote\n| a | b |", {{"Markdown", 0, 2}}},
      {"  ![[Note#Part|Shown]]  ", {{"Embed", 0, 1}}},
      {"![[a]] text\nmore", {{"List", 0, 2}}},
      {"plain\n![[a]]", {{"Markdown", 0, 1}, {"Embed", 1, 2}}},
      {"- a\n- b\n", {{"Markdown", 0, 2}}},
      {"a ==b==\r\nc\r\n", {{"List", 0, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.text), c.want) << c.text;
}

TEST(Blocks, Contents) {
  {
    auto blocks = note_blocks("> [!warning] Careful\n> one\n> two\n");
    // This is a reference into blocks, so the vector has to be kept in a local. With the wrong
    // kind, std::get throws and the test fails.
    auto& c = std::get<NoteBlock::Callout>(blocks.at(0).v);
    EXPECT_EQ(c.title, "Careful");
    EXPECT_EQ(c.class_, "warn");
    EXPECT_EQ(c.fold, ' ');
    // The quote marks are taken off before the inside is read as blocks of its own.
    EXPECT_EQ(c.children, std::vector<NoteBlock>{NoteBlock{NoteBlock::Markdown{"one\ntwo\n"}}});
  }
  {
    auto blocks = note_blocks("> [!note]\n> > [!tip] Inner\n> > text\n>\n> end");
    auto& outer = std::get<NoteBlock::Callout>(blocks.at(0).v);
    // The bare ">" line ends the inner callout, which leaves the callout and the text "end" as the
    // two children.
    ASSERT_EQ(outer.children.size(), 2u);
    auto& inner = std::get<NoteBlock::Callout>(outer.children[0].v);
    EXPECT_EQ(inner.title, "Inner");
    EXPECT_EQ(inner.class_, "tip");
  }
  {
    auto blocks = note_blocks("  ![[Note#Part|Shown]]  \n![[]]");
    // Unlike inline text, where "[[]]" stays as written, a whole line "![[]]" is an embed with all
    // parts empty.
    EXPECT_EQ(blocks, (std::vector<NoteBlock>{{NoteBlock::Embed{"Note", "Part", "Shown"}}, {NoteBlock::Embed{}}}));
  }
  {
    // The tag on the first line is what makes this a List. "1.5 litres" has no space after its
    // dot, so it continues item 3, and "- [ ]" without a space after the box is a plain bullet.
    // Three spaces of indent give level 1, while the line starting with a tab is joined to the
    // item before it.
    auto blocks = note_blocks("#t\n- [ ] \n- [x] done\n3) third\n  continued\n1.5 litres\n007) x\n- [ ]\n   * deep\n\t- tab");
    auto& list = std::get<NoteBlock::List>(blocks.at(0).v);
    std::vector<std::tuple<std::string, std::string, std::size_t>> got;
    for (auto& item : list.items) got.emplace_back(item.marker, item.text.text, item.indent);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::size_t>>{
                       {"", "#t", 0},
                       {"\u2610", "", 0},
                       {"\u2611", "done", 0},
                       {"3.", "third continued 1.5 litres", 0},
                       {"007.", "x", 0},
                       {"\u2022", "[ ]", 0},
                       {"\u2022", "deep - tab", 1},
                   }));
  }
  {
    auto blocks = note_blocks("a #x\nb [[c]]");
    auto& item = std::get<NoteBlock::List>(blocks.at(0).v).items.at(0);
    EXPECT_EQ(item.text.text, "a #x b c");
    // The line feed became one space, so the second line starts at byte 5 and the link text "c" at
    // 7.
    EXPECT_EQ(item.text.spans, (std::vector<InlineSpan>{{2, 4, tag("x")}, {7, 8, wiki("c", "", "")}}));
  }
  {
    auto blocks = note_blocks("## **Plan** for May ##");
    auto& h = std::get<NoteBlock::Heading>(blocks.at(0).v);
    EXPECT_EQ(h.level, 2u);
    EXPECT_EQ(h.text.text, "Plan for May");
    // Lowered from the display text, so the stars and the closing "##" are already gone.
    EXPECT_EQ(h.lower_text, "plan for may");
  }
}

// Pieces of a long text, in order, make the text; each is within the most
// and past half of it but for the last, and is cut where the case says.
TEST(Blocks, MarkdownPiecesCutWhereTheTextAllows) {
  // Grows to exactly 100 bytes, twenty times "word ", which needs several pieces of at most 32.
  std::string words;
  while (words.size() < 100) words += "word ";
  struct Case {
    const char* name;
    std::string text;
    std::size_t most;
    std::vector<std::string> pieces;  // empty: only the rules are checked
  } cases[] = {
      {"within the most", "short text", 16, {"short text"}},
      {"after a blank line", "aaaa bbbb\n\ncccc dddd eeee", 16, {"aaaa bbbb\n\n", "cccc dddd eeee"}},
      {"after a line feed", "aaaa bbbb\ncccc dddd eeee", 16, {"aaaa bbbb\n", "cccc dddd eeee"}},
      {"after a space", "aaaa bbbb cccc dddd", 16, {"aaaa bbbb cccc ", "dddd"}},
      {"a blank line too early gives way to a space", "a\n\nbbbbbbb cccc dddd", 16, {"a\n\nbbbbbbb cccc ", "dddd"}},
      {"one word, at a character", std::string(40, 'x'), 16, {std::string(16, 'x'), std::string(16, 'x'), std::string(8, 'x')}},
      {"one word of two-byte characters", [] { std::string s; for (int i = 0; i < 20; i++) s += "é"; return s; }(), 9, {}},
      {"words", words, 32, {}},
  };
  for (auto& c : cases) {
    auto got = markdown_pieces(c.text, c.most);
    std::string joined;
    for (std::size_t i = 0; i < got.size(); i++) {
      joined += got[i];
      EXPECT_LE(got[i].size(), c.most) << c.name;
      if (i + 1 < got.size()) {
        // The last piece is exempt, as it is whatever remains. This rule is why the blank line
        // after "a" is passed over: a cut there would leave 3 bytes where at least 16 / 2 = 8 are
        // wanted.
        EXPECT_GE(got[i].size(), c.most / 2) << c.name;
      }
      ASSERT_FALSE(got[i].empty()) << c.name;
      // In UTF-8 the bytes inside a character have 10 as their top two bits. With two-byte
      // characters and a limit of 9, a cut at byte 9 would start the next piece on such a byte.
      EXPECT_NE(static_cast<unsigned char>(got[i][0]) & 0xc0, 0x80) << c.name << ": a piece starts a character";
    }
    // Joined without separators, so the spaces and line feeds at the cuts must stay in the pieces.
    EXPECT_EQ(joined, c.text) << c.name;
    if (!c.pieces.empty()) {
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces) << c.name;
    }
  }
}

TEST(Blocks, HeadingLines) {
  using H = std::optional<std::pair<std::size_t, std::string>>;
  // Up to three spaces may stand before one to six "#", and a space or the end of the line must
  // follow; a tab does not count. The closing run is removed even without a space before it, so
  // "## C#" reads as "C".
  const std::vector<std::pair<std::string, H>> cases = {
      {"# Title #", H{{1, "Title"}}}, {"## C#", H{{2, "C"}}},      {"#", H{{1, ""}}},
      {"   ### x", H{{3, "x"}}},      {"    # x", std::nullopt},   {"####### x", std::nullopt},
      {"#tag", std::nullopt},         {"#\tx", std::nullopt},      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (auto& [line, want] : cases) EXPECT_EQ(parse_heading_line(line), want) << line;
}

// Sections, labels and tags.

TEST(Sections, NoteSection) {
  std::string text = "intro\n## setup\nstep\n### Detail\nmore\n## Next\nx\n";
  // The title is matched trimmed and without regard to case. The section runs on through the
  // deeper "### Detail" and stops at "## Next", which has the same level.
  EXPECT_EQ(note_section(text, "  Setup "), "## setup\nstep\n### Detail\nmore\n");
  // A last line without a line feed gets one in the result.
  EXPECT_EQ(note_section("a\n# Last", "last"), "# Last\n");
  EXPECT_EQ(note_section(text, "missing"), std::nullopt);
  EXPECT_EQ(note_section("```\n# Setup\n```\n", "setup"), "# Setup\n```\n");
  // The match is against the heading's display text, while the section returned keeps its markup.
  EXPECT_EQ(note_section("## **Plan** for May\nx\n# Other", "plan for may"), "## **Plan** for May\nx\n");
}

TEST(Sections, Tags) {
  std::vector<std::string> tags{"pre"};
  collect_block_tags(note_blocks("#a #b\n- x #a #Work #work\n\n> [!note]\n> #c\n\n```\n#code\n```\n#### h #d"), tags);
  // Found tags are added after those already in the vector, each once, and case counts, so "Work"
  // and "work" both stay. The callout and the heading are searched, the fenced code is not.
  EXPECT_EQ(tags, (Strings{"pre", "a", "b", "Work", "work", "c", "d"}));
  Entries entries = {{"tags", {"#x", "##y", "#", "x"}, true}, {"tag", {"a, b"}, false}, {"Tag", {"no"}, false}};
  // Front matter tags come first. All leading "#" are taken off, so "##y" gives "y", a bare "#"
  // gives nothing and the second "x" is a repeat. The plain value "a, b" is not split, and the key
  // "Tag" is ignored because of its capital.
  EXPECT_EQ(note_tags(entries, note_blocks("#a #b")), (Strings{"x", "y", "a, b", "a", "b"}));
}

// Every tag written twice, as "t<i>" and "#t<i>", in a front matter list a
// quadratic gathering could not get through (it stalled the vault's open
// for close to a minute): each kept once, in the order first met.
TEST(Sections, ManyTagsKeepTheirOrderOnce) {
  constexpr int kTags = 300000;
  std::string text = "---\ntags:\n";
  // The second pass repeats each tag in quotes and with a "#", so the repeats are found only if
  // both are removed before comparing.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kTags; ++i) text += (pass ? "- '#t" : "- t") + std::to_string(i) + (pass ? "'\n" : "\n");
  text += "tag: [t7, extra]\n---\n#t1 #body\n";
  const FrontMatter fm = parse_front_matter(text);
  const Strings tags = note_tags(fm.entries, note_blocks(fm.body));
  // Only "extra" and "body" are new besides the list, since t7 and t1 repeat earlier ones. An
  // ASSERT, because the lines below index up to kTags + 1.
  ASSERT_EQ(tags.size(), std::size_t{kTags} + 2);
  // Samples every 997th tag, about 300 checks in place of 300000.
  for (int i = 0; i < kTags; i += 997) ASSERT_EQ(tags[static_cast<std::size_t>(i)], "t" + std::to_string(i));
  EXPECT_EQ(tags[kTags - 1], "t" + std::to_string(kTags - 1));
  EXPECT_EQ(tags[kTags], "extra");
  EXPECT_EQ(tags[kTags + 1], "body");
}

}  // namespace
}  // namespace vault::md
