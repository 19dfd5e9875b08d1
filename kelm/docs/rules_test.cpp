/*
 * Pins the text, title, slug, file name and folder rules at their edges, mostly as pairs of input
 * and expected output. The tests call the free functions directly and share no state, so a failure
 * points at one rule. Limits are tried on both sides, and input is spelled as byte escapes where
 * the exact bytes matter.
 */
#include "kelm/docs/rules.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "kelm/docs/meta.hpp"

using namespace kelm::docs;

TEST(DocRules, Check) {
  EXPECT_EQ(Check(" \n\t"), "empty");
  EXPECT_EQ(Check(std::string(1048576, 'a')), std::nullopt);
  EXPECT_EQ(Check(std::string(1048577, 'a')), "larger than 1 MB");
  // Blankness is judged before size: the same length of "a" is refused as too large, but of spaces
  // as empty.
  EXPECT_EQ(Check(std::string(1048577, ' ')), "empty");
  // The length is passed because a plain literal would end at the zero byte.
  EXPECT_EQ(Check(std::string("a\0b", 3)), "not UTF-8 text");
  EXPECT_EQ(Check("caf\xc3"), "not UTF-8 text");
  EXPECT_EQ(Check("\xc0\xaf"), "not UTF-8 text");  // not the shortest form
  EXPECT_EQ(Check("caf\xc3\xa9 \xe2\x80\xa6"), std::nullopt);
}

TEST(DocRules, TitleFor) {
  EXPECT_EQ(TitleFor("intro\n## Plan\nmore", ""), "Plan");
  // A heading that cleans to nothing is passed over, and the search goes on to the next one.
  EXPECT_EQ(TitleFor("#\n# Real\n", ""), "Real");
  EXPECT_EQ(TitleFor("no heading", "notes/plan-1.md"), "plan-1");
  EXPECT_EQ(TitleFor("\n  \nhello   world\n", ""), "hello world");
  EXPECT_EQ(TitleFor("", ""), "Document");
  EXPECT_EQ(TitleFor("#Tight\ttab", ""), "Tight tab");
  std::string longLine(130, 'x');
  // The "…" counts as one character, so 119 and 1 make the limit of 120.
  EXPECT_EQ(TitleFor(longLine, ""), std::string(119, 'x') + "…");
  EXPECT_TRUE(TextName("notes.MD"));
  EXPECT_TRUE(TextName(".md"));
  EXPECT_FALSE(TextName("notes.md.bak"));
  EXPECT_FALSE(TextName("README"));
}

TEST(DocRules, CleanTitleKeepsOnlyLineBreaksAndTabsAsBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb\nc\rd", "a b c d"},
      // Form feed and vertical tab are control characters like the rest: dropped.
      {"a\fb\vc", "abc"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "abcd"},
      // White space outside ASCII splits and trims too.
      {"\xc2\xa0 Plan\xe2\x80\x83\xe2\x80\x83notes\xe3\x80\x80", "Plan notes"},
      {"\x01\x02", ""},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(200, 'x'), std::string(119, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTitle(c.in), c.want) << c.in;
  EXPECT_EQ(Check("\xc2\xa0\xe2\x80\x83\n"), "empty");
  EXPECT_EQ(TitleFor("#\xc2\xa0\xc2\xa0 Spaced\xc2\xa0", ""), "Spaced");
}

TEST(DocRules, SlugAndFileName) {
  EXPECT_EQ(slug("--Hello, World!--", 60), "hello-world");
  EXPECT_EQ(slug("Übersicht Straße 2", 60), "übersicht-straße-2");
  EXPECT_EQ(slug("日本語 テキスト", 60), "日本語-テキスト");
  // Four characters are "abc-", and the "-" left at the end is dropped.
  EXPECT_EQ(slug("abc def", 4), "abc");  // cut just after a "-"
  EXPECT_EQ(slug("", 10), "");

  Meta m;
  m.session = "main";
  m.agent = "claude";
  m.title = "Design notes: second pass";
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 22;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, as FileName writes them, so the test holds in any time
  // zone.
  m.createdAt = int64_t(std::mktime(&tm)) * 1000 + 345;
  EXPECT_EQ(FileName(m), "main-claude-2025-03-07-1422-design-notes-second-pass.md");
  m.session = m.agent = m.title = "";
  EXPECT_EQ(FileName(m), "2025-03-07-1422.md");
}

TEST(DocRules, CleanFolder) {
  std::string twoByte;
  // Each part is 32 characters in 64 bytes, so only the total, 8 * 64 + 7 = 519 bytes, breaks a
  // rule.
  for (int i = 0; i < 32; ++i) twoByte += "é";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += (i ? "/" : "") + twoByte;
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {" Plans \\ Q3 ", "Plans/Q3"},
      {" a // b ", "a/b"},
      {"/", ""},
      {"", ""},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"1/2/3/4/5/6/7/8", "1/2/3/4/5/6/7/8"},
      {"1/2/3/4/5/6/7/8/9", std::nullopt},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"a\x01", std::nullopt},
      {"a\xc2\x9f", std::nullopt},
      {eight, std::nullopt},  // 8 parts, but 519 bytes
      {"\xc2\xa0plans\xc2\xa0/x", "plans/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFolder(c.in), c.want) << c.in;
}
