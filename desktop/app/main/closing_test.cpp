// The project card's keys over a bare workspace.
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/project.hpp"

namespace {

namespace kc = varlith::core;
using namespace varlith::workspace;

// Drives the project card through two routes, window keys and direct calls on ws.project, then
// checks the text that project_card_text derives from it. The fixture hosts the views only after
// the cards are registered and the base set-up has run. Direct calls go through a Hosted built
// inside with(), since it needs both the workspace and its context.
struct ProjectCard : desk_test::BareWorkspace {
  // The card drawn as the program draws it: the cards view's modals over a
  // workspace that hosts them.
  void SetUp() override {
    varlith::cards::register_cards(t.app);
    BareWorkspace::SetUp();
    with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });
  }
  const varlith::workspace::model::ProjectCard& card() { return e->read(t.app).model.project_card.read(t.app); }
  // The keys as the card has them (the frame that draws it tracks its focus).
  void key(std::string_view k) {
    // ASSERT leaves only this helper: when no card can take the focus the test is marked failed,
    // but its body runs on.
    ASSERT_TRUE(t.focus("project-card"));
    t.key(k);
  }
  std::string state() {
    return card().card ? varlith::cards::project_card_text(*card().card, {}).state : "none";
  }
};

TEST_F(ProjectCard, ABusyCardStaysWhateverIsPressedAndTheOthersGoByTheirKeys) {
  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.set_card(h, ps::Busy{"Saving “L”", "kelm is writing the file."});
  });
  // Escape, the ok button and enter are tried in turn on one busy card, with a single check after
  // all three.
  key("escape");
  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.click(h, "project-ok");
  });
  key("enter");
  EXPECT_EQ(state(), "busy");

  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    // This notice takes the place of the busy card that is still up; the second one below is
    // needed because enter has dismissed this one.
    ws.project.show_notice(h, "Could not save “L”", "kelm stopped");
  });
  key("enter");
  EXPECT_EQ(state(), "none");
  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.show_notice(h, "Could not save “L”", "kelm stopped");
  });
  key("escape");
  EXPECT_EQ(state(), "none");
}

TEST_F(ProjectCard, TheSaveQuestionOfAnEndingSessionArchivesAndSaysTheSessionEnds) {
  ps::CloseAfter after{varlith::core::state::LocalTarget{}, "bars"};
  with([&](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    // The name carries a terminal title sequence: the title expected below loses the ESC and BEL
    // bytes but keeps the printable "]0;x".
    ws.project.set_card(h, ps::Confirm{"r1", "L\x1b]0;x\x07", after, true, false});
  });
  auto text = varlith::cards::project_card_text(*card().card, {});
  EXPECT_EQ(text.title, "Save “L]0;x” to a file and archive the run?");
  ASSERT_EQ(text.lines.size(), 3u);
  EXPECT_EQ(text.lines[2].text, "The session ends after, once you confirm.");
  EXPECT_EQ(text.buttons.back(), (std::pair<std::string, std::string>{"project-go", "Archive…"}));
  EXPECT_TRUE(text.after.empty());
  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.click(h, "project-conversations");
  });
  // The text is a copy made from the card, so it has to be derived again to show what the click
  // changed.
  text = varlith::cards::project_card_text(*card().card, {});
  EXPECT_EQ(text.conversations, true);
  EXPECT_EQ(text.after.size(), 1u);
  with([](Workspace& ws, Cx& cx) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.click(h, "project-cancel");
  });
  EXPECT_EQ(state(), "none");
}

}  // namespace
