// The texts of the close questions and of the project flow, and which run a
// session's project is.
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/project.hpp"

namespace {

namespace kc = varlith::core;
using namespace varlith::workspace;

// Checks the pure text and lookup helpers against fixed inputs, then drives the project card
// through a bare workspace with keys and clicks. The close texts share this preview, which is
// built to trip them: pane %3 is listed in both windows, %31 begins like %3, vim runs three times
// over, and one program name carries an escape byte. The card tests read the card back from the
// model after each step, so they see the state and not only the drawing.
kc::mux::ClosePreview preview() {
  kc::mux::ClosePreview p;
  p.windows = {{"@1", "one", {{"%3", "claude", "claude", "waiting"}, {"%31", "vim", "", ""}}},
               {"@2", "two", {{"%3", "vim", "", ""}, {"%4", "top\x1b[2J", "", ""}}}};
  return p;
}

TEST(CloseTexts, RunningItemsNeverNameTheAgentOrPaneAndKeepDuplicates) {
  // An item with a state shows it in brackets, giving "claude (waiting)". The vims of %31 and of
  // the second window's %3 both stay, and "top\x1b[2J" loses only its escape byte, which leaves
  // "top[2J".
  EXPECT_EQ(running_list(preview()), "claude (waiting), vim, vim, top[2J");
  // Panes match by whole id across all windows: a prefix match would also take the vim of %31 and
  // return three entries.
  EXPECT_EQ(programs_in_pane(preview(), "%3"), (std::vector<std::string>{"claude (waiting)", "vim"}));
  EXPECT_TRUE(programs_in_pane(preview(), "%9").empty());
  EXPECT_EQ(running_list(kc::mux::ClosePreview{}), "");
}

TEST(CloseTexts, WindowAndSessionDetails) {
  kc::Result<kc::mux::ClosePreview> failed = kc::fail(kc::Error{"gone", {}, {}});
  auto empty = kc::mux::ClosePreview{};
  EXPECT_EQ(close_window_detail(preview()), "Still running: claude (waiting), vim, vim, top[2J.");
  EXPECT_EQ(close_window_detail(empty), "Its panes close with it.");
  // A failed preview reads like an empty one, so the question can still be asked when nothing is
  // known.
  EXPECT_EQ(close_window_detail(failed), "Its panes close with it.");
  struct Case {
    std::uint32_t clients;
    bool running;
    std::optional<std::string> note;
    std::string detail;
  } cases[] = {
      {1, false, {}, "Everything running in it stops."},
      {0, false, {}, "Everything running in it stops."},
      {3, true, {}, "Still running: claude (waiting), vim, vim, top[2J. It is open on 3 devices."},
      {2, false, "“L” was archived already.", "“L” was archived already. Everything running in it stops. It is open on 2 devices."},
  };
  // The parts come in a fixed order: note, what runs, devices. Clients 0 and 1 add no device
  // sentence; it starts at 2.
  for (auto& c : cases) {
    auto p = c.running ? preview() : empty;
    p.clients = c.clients;
    EXPECT_EQ(end_session_detail(p, c.note), c.detail);
  }
  EXPECT_EQ(end_session_detail(failed, std::string("N")), "N Everything running in it stops.");
}

TEST(CloseTexts, OnlyWindowIdsReachARequest) {
  for (auto id : {"@0", "@12"}) EXPECT_TRUE(is_window_id(id)) << id;
  // The whole id must be "@" and digits: a trailing space or a second command after a valid start
  // is refused.
  for (auto id : {"", "@", "12", "@1;kill-server", "%1", "@1 "}) EXPECT_FALSE(is_window_id(id)) << id;
}

TEST(ProjectTexts, SizesRoundToNearestTiesToEven) {
  struct Case {
    std::uint64_t n;
    std::string text;
  } cases[] = {{0, "0 bytes"},      {512, "512 bytes"},       {1023, "1023 bytes"}, {1024, "1 KB"},
               {1536, "2 KB"},      {2560, "2 KB"},           {1048575, "1024 KB"}, {1048576, "1.0 MB"},
               {1572864, "1.5 MB"}, {10 * 1048576, "10.0 MB"}};
  // 1536 is 1.5 KB and goes up to the even 2, while 2560 is 2.5 KB and goes down to it. The unit
  // is picked from the bytes before rounding, so 1048575 gives "1024 KB" and not "1.0 MB".
  for (auto& c : cases) EXPECT_EQ(saved_size_text(c.n), c.text) << c.n;
}

TEST(ProjectTexts, OnlyTheVarlithExtensionIsAProjectFile) {
  for (auto name : {"/a/run.varlith", "my.run.varlith", "/a/b/c.varlith"}) EXPECT_TRUE(is_project_file_name(name)) << name;
  // The match is case-sensitive, looks at the last extension only, and needs a name before it, so
  // ".varlith" alone fails.
  for (auto name : {"run.VARLITH", "run.varlith.zip", ".varlith", "run", "/a/..", "/a/"})
    EXPECT_FALSE(is_project_file_name(name)) << name;
}

TEST(ProjectRuns, TheFirstCoordinatorWithARunIdWins) {
  auto agent = [](std::string session, std::string role, std::string run) {
    kc::agents::AgentPane a;
    a.session = std::move(session);
    a.orch = kc::agents::PaneOrch{};
    a.orch->role = std::move(role);
    a.orch->run = std::move(run);
    return a;
  };
  std::vector<kc::agents::AgentPane> agents{agent("bars", "worker", "r0"), agent("desk", "coordinator", "r1"),
                                             agent("bars", "coordinator", ""), agent("bars", "coordinator", "r2"),
                                             agent("bars", "coordinator", "r3")};
  // For bars, the worker's r0 is passed over for its role and the first coordinator for its empty
  // run, so r2 wins over the later r3.
  EXPECT_EQ(coordinator_run_of(agents, "bars"), "r2");
  EXPECT_EQ(coordinator_run_of(agents, "desk"), "r1");
  EXPECT_EQ(coordinator_run_of(agents, "none"), std::nullopt);
}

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
    // Needs a card on screen to focus. A failed assert leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(t.focus("project-card"));
    t.key(k);
  }
  std::string state() {
    return card().card ? varlith::cards::project_card_text(*card().card, {}).state : "none";
  }
};

TEST_F(ProjectCard, ABusyCardStaysWhateverIsPressedAndTheOthersGoByTheirKeys) {
  // Escape, a click on the ok button and enter are each tried on the busy card, and it must
  // outlast all three.
  with([](Workspace& ws, Cx& cx) { set_project_card(ws, ps::Busy{"Saving “L”", "kelm is writing the file."}, cx); });
  key("escape");
  with([](Workspace& ws, Cx& cx) { project_card_click(ws, "project-ok", cx); });
  key("enter");
  EXPECT_EQ(state(), "busy");

  // A notice replaces even a busy card. It is shown twice because enter closes the first one, and
  // escape needs a card of its own.
  with([](Workspace& ws, Cx& cx) { show_project_notice(ws, "Could not save “L”", "kelm stopped", cx); });
  key("enter");
  EXPECT_EQ(state(), "none");
  with([](Workspace& ws, Cx& cx) { show_project_notice(ws, "Could not save “L”", "kelm stopped", cx); });
  key("escape");
  EXPECT_EQ(state(), "none");
}

TEST_F(ProjectCard, TheSaveQuestionOfAnEndingSessionArchivesAndSaysTheSessionEnds) {
  ps::CloseAfter after{varlith::core::state::LocalTarget{}, "bars"};
  with([&](Workspace& ws, Cx& cx) { set_project_card(ws, ps::Confirm{"r1", "L\x1b]0;x\x07", after, true, false}, cx); });
  auto text = varlith::cards::project_card_text(*card().card, {});
  // The escape and bell bytes are dropped from the run's name, while the printable "]0;x" between
  // them stays.
  EXPECT_EQ(text.title, "Save “L]0;x” to a file and archive the run?");
  ASSERT_EQ(text.lines.size(), 3u);
  EXPECT_EQ(text.lines[2].text, "The session ends after, once you confirm.");
  EXPECT_EQ(text.buttons.back(), (std::pair<std::string, std::string>{"project-go", "Archive…"}));
  EXPECT_TRUE(text.after.empty());
  with([](Workspace& ws, Cx& cx) { project_card_click(ws, "project-conversations", cx); });
  // The text is built again because the earlier one is a copy from before the click. The toggle
  // leaves the card open and adds the one `after` entry that was missing.
  text = varlith::cards::project_card_text(*card().card, {});
  EXPECT_EQ(text.conversations, true);
  EXPECT_EQ(text.after.size(), 1u);
  with([](Workspace& ws, Cx& cx) { project_card_click(ws, "project-cancel", cx); });
  EXPECT_EQ(state(), "none");
}

}  // namespace
