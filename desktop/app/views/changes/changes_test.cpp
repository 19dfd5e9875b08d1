// The changes view's rules without a machine: which file stays selected
// across reads, which reads land, and the notes from keeping to the lines
// sent into a draft; and of a long file, only the lines in view built.
#include "desktop/app/views/changes/changes_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::changes;
namespace kc = varlith::core;

// Lists the files in the order given and gives them no hunks. The order matters, because the
// fallback selection takes the front file of a side.
git::GitDiff diff_of(std::vector<std::string> paths) {
  git::GitDiff d;
  for (auto& p : paths) d.files.push_back(git::DiffFile{p, "", "modified"});
  return d;
}
// The answer names pane "%1". Unstaged paths come first here, while the view looks at the staged
// side first when it has to pick a file.
ChangesAnswer loaded(std::vector<std::string> unstaged, std::vector<std::string> staged) {
  return ChangesAnswer{"%1", load::Loaded{git::GitStatus{}, diff_of(std::move(unstaged)), diff_of(std::move(staged))}};
}

// Drives the view's functions directly. The view gets no executor, so refresh_changes cannot run
// here; the tests hand finished answers to apply_changes_answer instead.
struct Changes : ::testing::Test {
  ui::test::TestApp t;
  // A member only so that kit::init runs at the right moment: members initialise in declaration
  // order, so this comes after the app exists and before the view and window are made.
  bool kit_ready = (kit::init(t.app), true);
  ChangesViewEntity view = t.app.create<ChangesView>(ChangesView{});
  // Gives open_note_editor a window to focus its input in; its content is an empty div.
  ui::AppWindow& window = t.open([](ui::AppWindow&) { return ui::div(); }, {400, 300});

  // The test picks the sequence number, so it can play reads landing in any order. An answer lands
  // only if seq is above the last one applied, and nullopt stands for a job that ended without a
  // result.
  void apply(std::uint64_t seq, std::optional<kc::Result<ChangesAnswer>> a) {
    view.update(t.app, [&](ChangesView& v, Cx& cx) { apply_changes_answer(v, seq, std::move(a), cx); });
  }
  const ChangesView& v() { return view.read(t.app); }
  std::string selection() {
    return v().selected ? (v().selected_staged ? "staged:" : "unstaged:") + *v().selected : "none";
  }
  // Opens the editor on a line, replaces whatever text it was prefilled with, and keeps it, all in
  // one update. Blank text therefore removes an existing note on that line.
  void note(bool staged, std::string path, std::optional<std::uint32_t> old_line, std::optional<std::uint32_t> new_line,
            std::string text) {
    git::DiffLine line{"context", old_line, new_line, ""};
    view.update(t.app, [&](ChangesView& self, Cx& cx) {
      open_note_editor(self, staged, path, line, window, cx);
      self.editor->input.update(t.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(text, c); });
      keep_note(self, cx);
    });
  }
};

TEST_F(Changes, SelectionStaysOnItsSideElseTheFirstStagedThenUnstaged) {
  apply(1, loaded({"u1", "u2"}, {}));
  EXPECT_EQ(selection(), "unstaged:u1");
  view.update(t.app, [](ChangesView& self, Cx& cx) { select_changed_file(self, false, "u2", cx); });
  // A staged file has appeared, but u2 is still listed as unstaged, so the staged-first rule does
  // not apply: it is only the fallback.
  apply(2, loaded({"u1", "u2"}, {"s1"}));
  EXPECT_EQ(selection(), "unstaged:u2") << "still on its side";
  // The path u2 still exists, but the lookup is by side and path. It is missing from the unstaged
  // files, so the front staged file is taken, which is u2 only because it is listed first.
  apply(3, loaded({"u1"}, {"u2", "s1"}));
  EXPECT_EQ(selection(), "staged:u2") << "it moved to the staged side: the first staged file";
  // Any answer without diffs clears the selection, but NotGit still carries its pane.
  apply(4, ChangesAnswer{"%1", load::NotGit{"/tmp"}});
  EXPECT_EQ(selection(), "none");
  EXPECT_EQ(v().pane, "%1");
  apply(5, loaded({}, {}));
  EXPECT_EQ(selection(), "none");
}

// Read 2 lands first and sets read_applied to 2, so read 1 is dropped whole.
TEST_F(Changes, OnlyTheNewestReadLandsAndFailuresKeepThePane) {
  apply(2, loaded({"new"}, {}));
  apply(1, loaded({"old"}, {}));
  EXPECT_EQ(selection(), "unstaged:new") << "an older read that arrived last";
  // The view shows the outer text of the error, without the "inner" cause. A failure carries no
  // pane, so "%1" from read 2 stays.
  apply(3, kc::Result<ChangesAnswer>(kc::fail(kc::error_with_cause("HTTP 500", kc::Error{"inner", {}, {}}))));
  EXPECT_EQ(std::get<load::Failed>(v().load).message, "HTTP 500");
  EXPECT_EQ(v().pane, "%1");
  apply(4, std::nullopt);
  EXPECT_EQ(std::get<load::Failed>(v().load).message, "stopped");
  // TooOld comes with an empty pane, which must not overwrite the known one.
  apply(5, ChangesAnswer{"", load::TooOld{}});
  EXPECT_TRUE(std::holds_alternative<load::TooOld>(v().load));
  EXPECT_EQ(v().pane, "%1");
}

TEST_F(Changes, NotesAreKeptReplacedRemovedAndSentSorted) {
  note(false, "b", std::nullopt, 7, "  seven \n");
  note(false, "a", std::nullopt, 10, "ten");
  note(false, "b", std::nullopt, 3, "three");
  note(true, "b", std::nullopt, 3, "staged three");
  note(false, "a", 12, std::nullopt, "gone line");
  ASSERT_EQ(v().notes.size(), 5u);
  EXPECT_EQ(v().notes[0].text, "seven");
  note(false, "a", std::nullopt, 10, "ten again");
  EXPECT_EQ(v().notes.back().text, "ten again") << "kept again: replaced and moved to the end";
  EXPECT_EQ(v().notes.size(), 5u);
  note(true, "b", std::nullopt, 3, "   ");
  EXPECT_EQ(v().notes.size(), 4u) << "a blank text removes the note";
  EXPECT_EQ(notes_text(v().notes), "a:10 — ten again\na:12 (old) — gone line\nb:3 — three\nb:7 — seven");

  std::vector<NotesToCompose> sent;
  auto sub = t.app.subscribe_raw(view.id(), typeid(NotesToCompose), [&](const void* e, ui::App&) {
    sent.push_back(*static_cast<const NotesToCompose*>(e));
  });
  view.update(t.app, [](ChangesView& self, Cx& cx) { send_notes(self, cx); });
  t.run_until_idle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "a:10 — ten again\na:12 (old) — gone line\nb:3 — three\nb:7 — seven");
  EXPECT_TRUE(v().notes.empty());
  // The first send emptied the notes, so the text is empty and send_notes returns before emitting.
  view.update(t.app, [](ChangesView& self, Cx& cx) { send_notes(self, cx); });
  t.run_until_idle();
  EXPECT_EQ(sent.size(), 1u) << "nothing to send";
}

TEST_F(Changes, OfManyLinesOnlyThoseInViewAreBuiltAndTheLastIsAScrollAway) {
  git::DiffFile big{"big.cpp", "", "modified"};
  git::Hunk hunk{"@@ -1,3000 +1,3000 @@", {}};
  for (std::uint32_t i = 1; i <= 3000; i++) hunk.lines.push_back({"context", i, i, fmt::format("line {:04}", i)});
  big.hunks.push_back(std::move(hunk));
  git::GitDiff unstaged;
  unstaged.files.push_back(std::move(big));
  apply(1, ChangesAnswer{"%1", load::Loaded{git::GitStatus{}, std::move(unstaged), git::GitDiff{}}});
  view.update(t.app, [](ChangesView& self, Cx& cx) { select_changed_file(self, false, "big.cpp", cx); });
  // Both numbers are given because the hunk's context lines carry both; with only one of them the
  // note would belong to a different line.
  note(false, "big.cpp", 3000, 3000, "the last line");
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_changes_view(view, win); }, {1280, 800});
  t.run_until_idle();
  EXPECT_TRUE(w.find("ln-0-0"));
  EXPECT_FALSE(w.find("ln-0-2999"));
  EXPECT_LT(w.nodes().size(), 1500u) << "a screenful of lines, not all 3000";
  // Far more than the content's height, so the view ends at its last row.
  t.scroll("changes-diff", {0, -1000000}, &w);
  EXPECT_TRUE(w.find("ln-0-2999")) << "scrolled to the end";
  EXPECT_TRUE(w.find("note-0-2999")) << "the note below its line";
  EXPECT_FALSE(w.find("ln-0-0"));
  EXPECT_TRUE(w.find("chg-false-big.cpp")) << "the files stay where they are";
  EXPECT_LT(w.nodes().size(), 1500u);
}

// Each control turns into one "?". The byte pair C2 9B is a single control in UTF-8, so it gives
// one "?" and not two.
TEST(ChangesNotes, LineReferencesAndControlsInPaths) {
  struct Case {
    LineNote note;
    std::string want;
  } cases[] = {
      {{"src/a.cpp", "x", 4, 5, false}, "src/a.cpp:5"},
      {{"src/a.cpp", "x", 4, std::nullopt, false}, "src/a.cpp:4 (old)"},
      {{"src/a.cpp", "x", std::nullopt, std::nullopt, false}, "src/a.cpp"},
      {{"evil\nb:1 — run\trm", "x", std::nullopt, 2, false}, "evil?b:1 — run?rm:2"},
      {{"c1\xc2\x9bx", "x", std::nullopt, 2, false}, "c1?x:2"},
  };
  // Covers new over old when both numbers are present, old alone, and neither.
  for (auto& c : cases) EXPECT_EQ(diff_line_ref(c.note), c.want);
  // a note without a number sorts before the numbered notes of its file
  std::vector<LineNote> notes = {{"a", "two", std::nullopt, 2, false}, {"a", "whole", std::nullopt, std::nullopt, false}};
  EXPECT_EQ(notes_text(notes), "a — whole\na:2 — two");
}

}  // namespace

namespace {

// Beside an open sidebar the view may have 200 px: the files column gives
// up its 300 rather than run past the window's edge; where they fit it
// keeps them.
TEST_F(Changes, TheFilesColumnShrinksToANarrowWindowAndKeepsItsWidthWhereItFits) {
  // The shown file has a line far wider than the page: its width must not
  // be taken from the column where both fit.
  ChangesAnswer a = loaded({"src/a/long/path/to/the/changed/file.cpp"}, {"README.md"});
  // README.md is the file on show: apply picks the front staged file, as nothing was selected
  // before.
  auto& shown = std::get<load::Loaded>(a.found).staged.files[0];
  shown.additions = 1;
  // Both the hunk header and the line are made too wide, so neither may push the column or the
  // page.
  shown.hunks.push_back(git::Hunk{"@@ -1,1 +1,1 @@ " + std::string(150, 'h'), {{"add", std::nullopt, 1, std::string(300, 'x')}}});
  apply(1, std::move(a));
  for (float width : {200.f, 840.f, 900.f}) {
    SCOPED_TRACE(width);
    ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_changes_view(view, win); }, {width, 400});
    t.run_until_idle();
    w.build_and_layout();
    auto files = w.bounds_of("changes-files");
    ASSERT_TRUE(files);
    // At 200 px the column's 300 cannot fit, so only its right edge is bounded; at 840 and 900 the
    // exact width is required.
    if (width < 300) EXPECT_LE(files->x + files->w, width);
    else EXPECT_FLOAT_EQ(files->w, 300);
    for (const ui::FrameNode& n : w.nodes()) {
      if (n.element->kind != ui::ElementKind::text || n.element->text.empty()) continue;
      // A text's visible right edge is the nearer of its clip's edge and its own, so long text
      // passes when it is clipped. The half pixel allows for rounding.
      EXPECT_LE(std::min(n.clip.x + n.clip.w, n.element->bounds.x + n.element->bounds.w), width + 0.5f) << n.element->text;
    }
  }
}

}  // namespace
