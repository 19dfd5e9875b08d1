/*
 * Checks how a worker's owned patterns are split and which files they let it change. Each table
 * row runs its text through ParseOwns and hands the list to MayEdit, so parsing and decision are
 * tested together. The last test pins the exact sentence a refused worker gets.
 */
#include "kelm/orch/owns.hpp"

#include <gtest/gtest.h>

namespace kelm::orch {
namespace {

TEST(Owns, ParseSplitsTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(ParseOwns(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseOwns("  ").empty());
  EXPECT_TRUE(ParseOwns("").empty());
}

TEST(Owns, Decisions) {
  // An empty text gives no patterns and so no limit. Paths outside the root are allowed: /w2/a is
  // not under /w, although the text starts alike. A relative path is resolved against the root
  // before matching, so src/../web/a.ts counts as web/a.ts. One star stops at a slash, two cross
  // it, and brackets stand for themselves.
  struct Case {
    std::string owns, root, path;
    bool allowed;
  } cases[] = {
      {"src/api/", "/w", "/w/src/api/h.md", true},
      {"src/api/", "/w", "/w/src/api", true},
      {"src/api/", "/w", "/w/src/apix/h.md", false},
      {"src/api/", "/w", "/w/src/web/a.ts", false},
      {"./docs", "/w", "/w/docs/a", true},
      {"src/**/*.md", "/w", "/w/src/a.md", true},
      {"src/**/*.md", "/w", "/w/src/x/y/a.md", true},
      {"src/**/*.md", "/w", "/w/src/a.ts", false},
      {"**", "/w", "/w/a/b/c", true},
      {"*", "/w", "/w/a", true},
      {"*", "/w", "/w/a/b", false},
      {"src/[ab]*.md", "/w", "/w/src/[ab]x.md", true},
      {"src/[ab]*.md", "/w", "/w/src/a.md", false},
      {"src", "/w", "src/a.md", true},
      {"src", "/w", "src/../web/a.ts", false},
      {"src", "/w", "/tmp/x", true},
      {"src", "/w", "/w2/a", true},
      {"src", "/w", "", true},
      {"", "/w", "/w/x", true},
      {"src", "", "/w/src/a", false},
      {"/w/src", "", "/w/src/a", true},
      {"docs/café/*", "/w", "/w/docs/café/n.md", true},
      {"a?c", "/w", "/w/abc", true},
      {"a?c", "/w", "/w/a/c", false},
      {"docs/caf?/n.md", "/w", "/w/docs/café/n.md", true},
      {"src/a+b(c)|d.md", "/w", "/w/src/a+b(c)|d.md", true},
      {"src/a+b(c)|d.md", "/w", "/w/src/aab(c)|d.md", false},
      {"/", "", "/anything/at/all", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MayEdit(ParseOwns(c.owns), c.root, c.path).first, c.allowed) << c.owns << " " << c.root << " " << c.path;
}

TEST(Owns, RefusalText) {
  // The patterns come back joined with a comma and a blank, and the file is named relative to the
  // root.
  auto [ok, why] = MayEdit(ParseOwns("src/api, docs"), "/w", "/w/web/a.ts");
  EXPECT_FALSE(ok);
  EXPECT_EQ(why,
            "kelm: this worker may change only src/api, docs in /w; web/a.ts is another worker's or the "
            "coordinator's. Ask the coordinator in your answer instead of editing it.");
}

}  // namespace
}  // namespace kelm::orch
