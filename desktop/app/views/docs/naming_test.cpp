// What a name typed in the documents tree asks for.
#include <gtest/gtest.h>

#include "desktop/app/views/docs/naming.hpp"

namespace {

namespace docs = varlith::docs;
using docs::NamingKind;

// "make P", "move F>T", "rename D:T", "refused" or "nothing".
std::string outcome(NamingKind k, std::string_view text, std::string_view entered) {
  // Flattens the variant into one string, so a table row can state the kind of outcome and its
  // values together. Nothing is what remains once the other four are ruled out.
  auto o = docs::submitted_name(k, text, entered);
  if (auto* m = std::get_if<docs::naming::MakeFolder>(&o)) return "make " + m->path;
  if (auto* m = std::get_if<docs::naming::MoveFolder>(&o)) return "move " + m->from + ">" + m->to;
  if (auto* r = std::get_if<docs::naming::RenameDoc>(&o)) return "rename " + r->id + ":" + r->title;
  if (std::holds_alternative<docs::naming::NotAFolderName>(o)) return "refused";
  return "nothing";
}

// The b/c rows differ on purpose: for a new folder it is taken under the parent, for a renamed one
// it is the whole new path.
TEST(DocsNaming, TypedNamesBecomePathsOrAreRefused) {
  struct Case {
    NamingKind kind;
    const char *text, *entered, *want;
  } cases[] = {
      {NamingKind::NewFolder, "", " plans ", "make plans"},
      {NamingKind::NewFolder, "a", " x ", "make a/x"},
      {NamingKind::NewFolder, "a", "b/c", "make a/b/c"},
      {NamingKind::NewFolder, "", "a/../b", "refused"},
      {NamingKind::NewFolder, "", " \t", "nothing"},
      {NamingKind::RenameFolder, "a/b", "c", "move a/b>a/c"},
      {NamingKind::RenameFolder, "a/b", "b/c", "move a/b>b/c"},
      {NamingKind::RenameFolder, "plans", "done", "move plans>done"},
      {NamingKind::RenameFolder, "plans", "..", "refused"},
      {NamingKind::RenameDoc, "id/1", "  New title ", "rename id/1:New title"},
      {NamingKind::RenameDoc, "id/1", "", "nothing"},
  };
  // The inputs are printed on failure, since the rows share this one line.
  for (auto& c : cases) EXPECT_EQ(outcome(c.kind, c.text, c.entered), c.want) << c.text << " " << c.entered;
}

// ab shares its first letter with a but is a sibling, so that move is allowed. An empty target is
// the top level.
TEST(DocsNaming, AFolderNeverMovesIntoItself) {
  EXPECT_FALSE(docs::folder_move_allowed("a", "a"));
  EXPECT_FALSE(docs::folder_move_allowed("a", "a/b"));
  EXPECT_TRUE(docs::folder_move_allowed("a", "ab"));
  EXPECT_TRUE(docs::folder_move_allowed("a/b", "a"));
  EXPECT_TRUE(docs::folder_move_allowed("a", ""));
}

}  // namespace
