#include "desktop/app/shell/list_filters.hpp"

#include <gtest/gtest.h>

namespace {

namespace docs = varlith::core::docs;

docs::Doc doc(std::string content) { return docs::Doc{std::move(content), {}}; }

TEST(ListFilters, DocTextSearchFoldsTheWholeTextAndTagsOnlyAscii) {
  struct Case {
    const char* query;
    const char* content;
    bool passes;
  } cases[] = {
      {"plan", "The PLAN for today", true},
      {"PLAN", "the plan", true},
      {"ΟΔΟΣ", "οδος", true},  // the final capital sigma folds to the final small one
      {"straße", "STRASSE", false},
      {"#todo", "---\ntags: [ToDo]\n---\nbody", true},
      {"#todo", "a line with #TODO in it", true},
      {"#todo", "todo but no tag", false},
      {"#tod", "#todo", false},
      {"#ÄRGER", "#ärger", false},  // only ASCII letters lose their case in tags
      {"#ärger", "#ärger", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(varlith::doc_text_matches(c.query, doc(c.content)), c.passes) << c.query << " in " << c.content;
}

TEST(ListFilters, ComposePickerLooksAtTitleAndSessionOnly) {
  docs::DocMeta d;
  d.title = "Release Plan";
  d.session = "Bars";
  d.fileName = "notes-plan.md";
  EXPECT_TRUE(varlith::compose_doc_matches("", d));
  EXPECT_TRUE(varlith::compose_doc_matches("plan", d));
  EXPECT_TRUE(varlith::compose_doc_matches("bars", d));
  EXPECT_FALSE(varlith::compose_doc_matches("notes", d));
  // The query comes lower-cased already; an upper-case one is taken as is.
  EXPECT_FALSE(varlith::compose_doc_matches("PLAN", d));
  EXPECT_FALSE(varlith::compose_doc_matches("  plan", d));
}

TEST(ListFilters, SwitcherRanksNameMatchesBeforePathMatchesOfTheSameScore) {
  auto name = varlith::rank_switcher_note("ab", "ab", "x/ab.md");
  auto path = varlith::rank_switcher_note("xa", "ab", "x/ab.md");
  ASSERT_TRUE(name && path);
  EXPECT_EQ(*name % 2, 0u);
  EXPECT_EQ(*path % 2, 1u);
  EXPECT_EQ(varlith::rank_switcher_note("", "ab", "ab.md"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(varlith::rank_switcher_note("zz", "ab", "ab.md"), std::nullopt);
}

}  // namespace
