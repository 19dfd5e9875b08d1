#include "kelm/docs/rules.hpp"

#include <gtest/gtest.h>

using namespace kelm::docs;

TEST(DocRules, Check) {
  EXPECT_EQ(Check(" \n\t"), "empty");
  EXPECT_EQ(Check(std::string(1048576, 'a')), std::nullopt);
  EXPECT_EQ(Check(std::string(1048577, 'a')), "larger than 1 MB");
  EXPECT_EQ(Check(std::string(1048577, ' ')), "empty");
  EXPECT_EQ(Check(std::string("a\0b", 3)), "not UTF-8 text");
  EXPECT_EQ(Check("caf\xc3"), "not UTF-8 text");
  EXPECT_EQ(Check("\xc0\xaf"), "not UTF-8 text");  // not the shortest form
  EXPECT_EQ(Check("caf\xc3\xa9 \xe2\x80\xa6"), std::nullopt);
}

TEST(DocRules, TitleFor) {
  EXPECT_EQ(TitleFor("intro\n## Plan\nmore", ""), "Plan");
  EXPECT_EQ(TitleFor("#\n# Real\n", ""), "Real");
  EXPECT_EQ(TitleFor("no heading", "notes/plan-1.md"), "plan-1");
  EXPECT_EQ(TitleFor("\n  \nhello   world\n", ""), "hello world");
  EXPECT_EQ(TitleFor("", ""), "Document");
  EXPECT_EQ(TitleFor("#Tight\ttab", ""), "Tight tab");
  std::string longLine(130, 'x');
  EXPECT_EQ(TitleFor(longLine, ""), std::string(119, 'x') + "…");
  EXPECT_TRUE(TextName("notes.MD"));
  EXPECT_TRUE(TextName(".md"));
  EXPECT_FALSE(TextName("notes.md.bak"));
  EXPECT_FALSE(TextName("README"));
}
