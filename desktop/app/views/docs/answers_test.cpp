// What list and save answers do to the documents the view holds.
#include <gtest/gtest.h>

#include "desktop/app/views/docs/answers.hpp"

namespace {

namespace docs = varlith::docs;
namespace kc = varlith::core;
using kc::docs::DocMeta;

// The path follows from the other two: "New" in folder "p" gives "p/New.md", and without a folder
// just "New.md".
DocMeta doc_meta(std::string id, std::string title, std::uint64_t version = 1, std::string folder = {}) {
  DocMeta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.version = version;
  m.folder = folder;
  m.path = folder.empty() ? m.title + ".md" : folder + "/" + m.title + ".md";
  return m;
}

kc::docs::DocList listing(std::vector<DocMeta> d) { return {std::move(d), std::vector<std::string>{"p"}, 0}; }

TEST(DocsAnswers, AListAnswerRenamesLoadedDocumentsButKeepsTheirEdits) {
  docs::DocsList l;
  // The last two numbers are the base version, 3, and the edit count, 4; `save_out` is not given
  // and stays false.
  l.loaded_docs["a"] = {doc_meta("a", "Old", 3), "typed", std::nullopt, docs::save_state::Edited{}, 3, 4};
  ASSERT_TRUE(docs::apply_list_answer(l, docs::next_list_read(l), listing({doc_meta("a", "New", 9, "p"), doc_meta("b", "B")})));
  EXPECT_TRUE(l.loaded);
  ASSERT_EQ(l.docs.size(), 2u);
  auto& a = l.loaded_docs["a"];
  EXPECT_EQ(a.meta.title, "New");
  EXPECT_EQ(a.meta.path, "p/New.md");
  // The list said version 9. Taking it over would pair the typed text with a version it was not
  // based on.
  EXPECT_EQ(a.meta.version, 3u);
  EXPECT_EQ(a.text, "typed");
  EXPECT_EQ(a.base_version, 3u);
  EXPECT_TRUE(std::holds_alternative<docs::save_state::Edited>(a.state));

  // A failure keeps the list; the 404 of an agent without documents says so.
  EXPECT_TRUE(docs::apply_list_answer(l, docs::next_list_read(l), kc::fail(kc::status_error(404))));
  // The answer counts as applied although it failed, since the note changed, and both documents
  // are still listed.
  EXPECT_EQ(l.docs.size(), 2u);
  EXPECT_EQ(l.note, "This machine's kelm has no documents (it predates kelm doc). `kelm upgrade` there adds them.");
  // This error has no status, so it takes the general wording with its own message.
  docs::apply_list_answer(l, docs::next_list_read(l), kc::fail("no connection"));
  EXPECT_EQ(l.note, "Could not read the documents: no connection");
}

TEST(DocsAnswers, AListReadOlderThanOneAppliedIsDropped) {
  docs::DocsList l;
  auto before_delete = docs::next_list_read(l);
  auto after_delete = docs::next_list_read(l);
  // The reads are numbered 1 and 2 and the second is answered first. Number 1 is then below the
  // applied 2, so its list, which still has the deleted document, is not used.
  ASSERT_TRUE(docs::apply_list_answer(l, after_delete, listing({doc_meta("b", "B")})));
  EXPECT_FALSE(docs::apply_list_answer(l, before_delete, listing({doc_meta("a", "Deleted"), doc_meta("b", "B")})));
  ASSERT_EQ(l.docs.size(), 1u);
  EXPECT_EQ(l.docs[0].id, "b");
}

TEST(DocsAnswers, ASaveLandsByTheEditCount) {
  docs::DocsList l;
  // The edit count 5 equals the one passed with the answer below, which means that nothing was
  // typed while the save was out.
  l.loaded_docs["a"] = {doc_meta("a", "A", 3, "p"), "text", std::nullopt, docs::save_state::Saving{}, 3, 5};
  // The agent's answer carries no place: the entry keeps its own.
  auto saved = docs::apply_save_answer(l, "a", 5, kc::SaveSaved{doc_meta("a", "A", 4)});
  EXPECT_TRUE(saved.redraw && !saved.save_again);
  EXPECT_EQ(l.loaded_docs["a"].base_version, 4u);
  EXPECT_EQ(l.loaded_docs["a"].meta.path, "p/A.md");
  EXPECT_TRUE(std::holds_alternative<docs::save_state::Saved>(l.loaded_docs["a"].state));

  l.loaded_docs["a"].edits = 7;
  // Sent at 6 edits and answered at 7, so the stored text is already behind. The base still moves
  // to 5, while the state goes back to Edited and another save is asked for.
  auto typed_since = docs::apply_save_answer(l, "a", 6, kc::SaveSaved{doc_meta("a", "A", 5)});
  EXPECT_TRUE(typed_since.save_again);
  EXPECT_EQ(l.loaded_docs["a"].base_version, 5u);
  EXPECT_TRUE(std::holds_alternative<docs::save_state::Edited>(l.loaded_docs["a"].state));

  docs::apply_save_answer(l, "a", 7, kc::SaveConflict{doc_meta("a", "A", 9)});
  auto* c = std::get_if<docs::save_state::Conflict>(&l.loaded_docs["a"].state);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->theirs.version, 9u);
  // A conflict keeps their version 9 beside the document and leaves the base at 5, as nothing of
  // ours was stored.
  EXPECT_EQ(l.loaded_docs["a"].base_version, 5u);

  // The new outcome replaces the conflict, for the state holds one alternative at a time.
  docs::apply_save_answer(l, "a", 7, kc::SaveFailed{kc::error_with_cause("error sending request", kc::Error{"refused", {}, {}})});
  auto* f = std::get_if<docs::save_state::Failed>(&l.loaded_docs["a"].state);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "error sending request: refused");

  // Deleted meanwhile: nothing to land on.
  auto gone = docs::apply_save_answer(l, "x", 0, kc::SaveSaved{doc_meta("x", "X")});
  EXPECT_FALSE(gone.redraw);
  // The lookup must not create an entry, or a late answer would bring the deleted document back.
  EXPECT_FALSE(l.loaded_docs.contains("x"));
}

TEST(DocsAnswers, ReadingKeepsTheLastWritingMode) {
  docs::RememberedModes r;
  EXPECT_EQ(docs::remembered_mode(r, "a"), docs::DocMode::Reading);
  docs::remember_mode(r, "a", docs::DocMode::Source);
  docs::remember_mode(r, "a", docs::DocMode::Reading);
  EXPECT_EQ(docs::remembered_mode(r, "a"), docs::DocMode::Reading);
  // Reading is stored as the current mode only, so the Source chosen before it is still there to
  // go back to.
  EXPECT_EQ(r.writing.at("a"), docs::DocMode::Source);
  docs::remember_mode(r, "a", docs::DocMode::Live);
  EXPECT_EQ(r.writing.at("a"), docs::DocMode::Live);
}

TEST(DocsAnswers, FolderNotesAndTheFoldsAMadeFolderOpens) {
  EXPECT_EQ(docs::delete_folder_note(kc::status_error(409)),
            "Only an empty folder can be deleted: move what is in it first.");
  // The number is only part of the message here and no status is set, so the agent's own words are
  // shown.
  EXPECT_EQ(docs::delete_folder_note(kc::Error{"the folder is not empty (409)", {}, {}}),
            "Could not delete the folder: the folder is not empty (409)");
  EXPECT_EQ(docs::delete_folder_note(kc::status_error(500)), "Could not delete the folder: HTTP 500");

  // The path gives "a", "a/b" and "a/b/c". The middle one is open already and is skipped, while
  // "Other/a" belongs to another machine and does not make "Desk/a" count as open.
  EXPECT_EQ(docs::folds_to_open("Desk", "a/b/c", {"Desk/a/b", "Other/a"}),
            (std::vector<std::string>{"Desk/a", "Desk/a/b/c"}));
  EXPECT_EQ(docs::folds_to_open("Desk", "plans", {}), (std::vector<std::string>{"Desk/plans"}));
}

}  // namespace
