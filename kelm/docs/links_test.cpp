/*
 * Pins down which links are found in a text, which document wins when several fit a target, and
 * what a store on disk reports as links and backlinks. The first two tests work on texts and
 * records in memory through targets and doc; the last one writes real documents into a temporary
 * directory.
 */
#include "kelm/docs/links.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelm/docs/store.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;

namespace {

std::vector<std::string> targets(std::string_view md) {
  std::vector<std::string> out;
  for (const auto& l : Links(md)) out.push_back(l.target);
  return out;
}

// All documents get the same createdAt by default, so ties between them fall through to the id.
// path is computed last because PathOf reads the title and folder set above it.
Meta doc(std::string id, std::string title, std::string folder = "", std::string name = "", int64_t at = 1) {
  Meta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.folder = std::move(folder);
  m.name = std::move(name);
  m.createdAt = at;
  m.path = PathOf(m);
  return m;
}

}  // namespace

TEST(DocLinks, FoundOutsideCodeOnly) {
  using V = std::vector<std::string>;
  struct Case {
    std::string md;
    V want;
  } cases[] = {
      {"see [[Plan]] and [[Other#h|a]]", V{"Plan", "Other"}},
      {"```\n[[Plan]]\n```\n[[After]]", V{"After"}},
      {"~~~\n[[Plan]]\n~~~\n[[After]]", V{"After"}},
      {"x `[[Plan]]` y ``a ` [[Q]]`` [[R]]", V{"R"}},
      {"a ` [[Open]] no close", V{"Open"}},
      {"````\n```\n[[In]]\n````\n[[Out]]", V{"Out"}},
      {"```\n``` word\n[[In]]\n```\n[[Out]]", V{"Out"}},
      {"    ```\n[[Code]]", V{"Code"}},  // four spaces: not a fence
      {"   ```\n[[Code]]", V{}},          // three spaces: a fence, never closed
      {"[[]] [[a[b]] [[x\ny]]", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets(c.md), c.want) << c.md;
  auto l = Links("  ![[diagram.png]]  \n[[ Plan # Goals | see ]]");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].embed);
  EXPECT_EQ(l[0].target, "diagram.png");
  EXPECT_EQ(l[0].line, "![[diagram.png]]");
  EXPECT_EQ(l[1].target, "Plan");
  EXPECT_EQ(l[1].heading, "Goals");
  EXPECT_EQ(l[1].alias, "see");
  Link p = ParseLink("a|b#c");
  EXPECT_EQ(p.target, "a");
  EXPECT_EQ(p.alias, "b#c");
  // 6 + 300 characters make 306, over the limit of 200, so the line ends after 193 of the y's with
  // the ellipsis.
  std::string longLine = "[[X]] " + std::string(300, 'y');
  EXPECT_EQ(Links(longLine)[0].line, longLine.substr(0, 199) + "…");
}

TEST(DocLinks, ResolveRanksCandidates) {
  std::vector<Meta> docs = {
      doc("000000000000000000000001", "Plan", "a/b"),
      doc("000000000000000000000002", "Plan", "c"),
      doc("000000000000000000000003", "Notes", "a/x", "plan.md"),
      doc("000000000000000000000004", "Straße", "", ""),
      doc("000000000000000000000005", "Deep", "a/b", "deep-file.md"),
  };
  // Gives the last character of the 24-character id, or "-" for no document. docs is captured by
  // reference, so a document added later takes part in the next lookup.
  auto id = [&](std::string_view target, const Meta& from) {
    auto m = Resolve(target, docs, from);
    return m ? m->id.substr(23) : std::string("-");
  };
  Meta inAX = doc("000000000000000000000009", "From", "a/x"), top = doc("00000000000000000000000a", "Top");
  EXPECT_EQ(id("Plan", inAX), "1");     // one shared part beats shallower
  EXPECT_EQ(id("plan", top), "2");      // shallower from the top
  EXPECT_EQ(id("plan.md", top), "2");   // ".md" cut; title before file name, even in the source's folder
  EXPECT_EQ(id("Plan.MD", top), "-");
  EXPECT_EQ(id("STRASSE", top), "-");   // simple folding, as titles are compared
  EXPECT_EQ(id("straße", top), "4");
  EXPECT_EQ(id("deep-file", top), "5");
  // No document has the path "b/Plan" from the top, so the source's folder is put in front and
  // "a/b/Plan" matches.
  EXPECT_EQ(id("b/Plan", doc("00000000000000000000000b", "F", "a")), "1");
  EXPECT_EQ(id("/c/plan/", top), "2");
  EXPECT_EQ(id("a/b/deep-file", top), "5");
  EXPECT_EQ(id("", inAX), "9");
  EXPECT_EQ(id("", Meta{}), "-");
  // Now "b/Plan" exists from the top and is found on the first try, so "a/b/Plan" is not
  // considered.
  docs.push_back(doc("00000000000000000000000c", "Plan", "b"));
  EXPECT_EQ(id("b/Plan", doc("00000000000000000000000b", "F", "a")), "c");  // the path itself first
}

TEST(DocLinks, LinksOfGivesOutgoingLinksAndOneBacklinkPerDocument) {
  std::string dir = testkit::tempDir("kelm-links");
  {
    // The inner block ends the store's life before its directory is removed.
    Store store(dir);
    auto add = [&](const std::string& content) {
      NewDoc d;
      d.content = content;
      return store.add(false, d)->meta;
    };
    Meta plan = add("# Plan\nsee [[Plan]]");
    Meta other = add("# Other\nsee [[Plan]]\nand `[[Plan]]`\nagain [[plan]]\n[[Nowhere]]");
    auto set = store.LinksOf(other.id);
    ASSERT_TRUE(set);
    // "Plan", "plan" and "Nowhere" count; the link in backticks does not. The third is listed
    // although it leads to no document.
    ASSERT_EQ(set->links.size(), 3u);
    ASSERT_TRUE(set->links[0].to);
    EXPECT_EQ(set->links[0].to->id, plan.id);
    EXPECT_FALSE(set->links[2].to);
    EXPECT_TRUE(set->backlinks.empty());
    auto back = store.LinksOf(plan.id);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->backlinks.size(), 1u);  // its own link is none
    EXPECT_EQ(back->backlinks[0].from.id, other.id);
    // Two lines of the other document link here, and the first of them is the one shown.
    EXPECT_EQ(back->backlinks[0].line, "see [[Plan]]");
    // The document's link to itself is still an outgoing link and resolves to itself.
    EXPECT_EQ(ToJSON(back->links[0])["to"]["id"], plan.id);
    auto found = store.ResolveFrom("plan.md", "");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, plan.id);
    EXPECT_TRUE(store.LinksOf("nope").error().is(ErrNoDoc()));
  }
  std::filesystem::remove_all(dir);
}
