// A note parsed once while its text stays the same.
#include <gtest/gtest.h>

#include "desktop/app/views/docs/parsed_note.hpp"

namespace {

TEST(ParsedNotes, ReadOnceWhileTheTextStaysTheSame) {
  varlith::ParseCache cache;
  std::string text = "---\ntags: [plan]\n---\n# Top\nbody #idea\n> [!note] Aside\n> ## Inner\n## Next\n";
  auto first = varlith::cached_parse(cache, text);
  EXPECT_EQ(varlith::cached_parse(cache, text).get(), first.get());
  EXPECT_EQ(first->tags, (std::vector<std::string>{"plan", "idea"}));
  ASSERT_EQ(first->outline.size(), 2u);  // a callout's heading is not in the outline
  EXPECT_EQ(first->outline[0].text, "Top");
  EXPECT_EQ(first->outline[1].text, "Next");
  EXPECT_EQ(first->body_start_line, 3u);
  EXPECT_EQ(first->blocks.front().first_line, 0u);

  text[text.size() - 2] = 'x';
  auto second = varlith::cached_parse(cache, text);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->outline[1].text, "Nexx");
}

}  // namespace
