// The documents column's tree, filter, folds and text search.
#include <gtest/gtest.h>

#include "desktop/app/views/docs/tree.hpp"

namespace {

namespace docs = varlith::docs;
using varlith::core::docs::Doc;
using varlith::core::docs::DocMeta;

// The path follows from folder and title, as in "ZOO/other.md", or "top.md" at the root, so the
// filter has both to look in.
DocMeta meta(std::string id, std::string title, std::string folder = {}, std::int64_t created = 0) {
  DocMeta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.folder = std::move(folder);
  m.createdAt = created;
  m.path = m.folder.empty() ? m.title + ".md" : m.folder + "/" + m.title + ".md";
  return m;
}

// Each folder as "path[ids]{children}", depth first.
std::string shape(const docs::DocFolder& f, const std::vector<DocMeta>& list) {
  std::string out = f.path + "[";
  // Folders hold positions, so `list` must be the very vector the tree was built from.
  for (auto i : f.docs) out += list[i].id + (i == f.docs.back() ? "" : ",");
  out += "]";
  if (!f.folders.empty()) {
    out += "{";
    for (auto& c : f.folders) out += shape(c, list) + (&c == &f.folders.back() ? "" : " ");
    out += "}";
  }
  return out;
}

TEST(DocsTree, FoldersAndDocumentsAreInsertedAndSorted) {
  // The two titled "Same" differ only in creation time, and "//a///b/" carries empty parts on
  // purpose.
  std::vector<DocMeta> list = {
      meta("b", "beta", "x"),         meta("a", "Alpha", "x"),        meta("old", "Same", "", 1),
      meta("new", "Same", "", 2),     meta("deep", "D", "//a///b/"), meta("top", "top"),
  };
  // Case tells folders apart; listed but empty folders stay.
  auto root = docs::build_doc_tree(list, std::vector<std::string>{"Plans", "plans", "empty/", "a"});
  // Names sort without regard to case, so "Alpha" precedes "beta" and "empty" precedes "Plans". On
  // equal titles the later creation time, 2, comes before 1.
  EXPECT_EQ(shape(root, list), "[new,old,top]{a[]{a/b[deep]} empty[] Plans[] plans[] x[a,b]}");
  // With no folder list, only the documents' own folders remain at the top: "x" and "a".
  EXPECT_EQ(docs::build_doc_tree(list, std::nullopt).folders.size(), 2u);

  docs::DocFolder r;
  // Only empty parts, so the root itself comes back, checked by address.
  EXPECT_EQ(&docs::insert_folder_path(r, "///"), &r);
  EXPECT_EQ(docs::insert_folder_path(r, "/a//b/").path, "a/b");
  EXPECT_EQ(docs::insert_folder_path(r, "a/b").name, "b");
  // The second call found the nodes of the first, so "a" exists once.
  EXPECT_EQ(r.folders.size(), 1u);
}

TEST(DocsTree, TheFilterMatchesTitleOrPathWithoutCase) {
  std::vector<DocMeta> list = {meta("1", "Zebra Notes"), meta("2", "other", "ZOO"), meta("3", "Élan")};
  using Rows = std::vector<std::uint64_t>;
  EXPECT_EQ(docs::filter_doc_rows("", list), (Rows{0, 1, 2}));
  EXPECT_EQ(docs::filter_doc_rows("zebra", list), (Rows{0}));
  // Matches through the path "ZOO/other.md"; the title "other" holds no "zoo/".
  EXPECT_EQ(docs::filter_doc_rows("zoo/", list), (Rows{1}));
  // Lower-casing reaches beyond ASCII: "É" matches "é".
  EXPECT_EQ(docs::filter_doc_rows("élan", list), (Rows{2}));
  // Untrimmed: the space is part of what is looked for.
  EXPECT_EQ(docs::filter_doc_rows(" zebra", list), (Rows{}));
}

TEST(DocsTree, FoldKeysAreMachineThenPath) {
  EXPECT_EQ(docs::doc_fold_key("Desk", "a/b"), "Desk/a/b");
  std::vector<std::string> open = {"Desk/a/b"};
  EXPECT_TRUE(docs::doc_folder_open(open, "Desk", "a/b"));
  EXPECT_FALSE(docs::doc_folder_open(open, "Other", "a/b"));
  // An open child does not make its parent open; the whole key must be equal.
  EXPECT_FALSE(docs::doc_folder_open(open, "Desk", "a"));
}

TEST(DocsTree, OnlyTheAnswerOfTheShownSearchLands) {
  // U+3000 is the ideographic space, which an ASCII-only trim would leave behind.
  EXPECT_EQ(docs::text_search_query("  zebra \u3000"), std::optional<std::string>("zebra"));
  EXPECT_EQ(docs::text_search_query(" \t "), std::nullopt);

  std::vector<Doc> fetched = {{"# Alpha\nsee [[Beta]]\nthe ZEBRA line", meta("alpha", "Alpha")},
                              {"# Beta\n#plan", meta("beta", "Beta")},
                              {"# Gamma\n#planned", meta("gamma", "Gamma")}};
  using Ids = std::vector<std::string>;
  EXPECT_EQ(docs::found_doc_ids("zebra", fetched), (Ids{"alpha"}));
  // A tag matches whole and without case: "#plan" is found, "#planned" is not.
  EXPECT_EQ(docs::found_doc_ids("#PLAN", fetched), (Ids{"beta"}));

  docs::Found found = std::pair{std::string("zebra"), Ids{}};
  EXPECT_FALSE(docs::apply_search_answer(found, "older", fetched));
  EXPECT_TRUE(found->second.empty());
  EXPECT_TRUE(docs::apply_search_answer(found, "zebra", fetched));
  EXPECT_EQ(found->second, (Ids{"alpha"}));
  // A failed fetch for the shown query still lands, and empties the ids found before.
  EXPECT_TRUE(docs::apply_search_answer(found, "zebra", std::nullopt));
  EXPECT_TRUE(found->second.empty());
  // The search was ended while its answer was on the way.
  docs::Found ended;
  EXPECT_FALSE(docs::apply_search_answer(ended, "zebra", fetched));
  EXPECT_FALSE(ended);
}

}  // namespace
