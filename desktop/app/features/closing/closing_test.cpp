// The texts of the close questions.
#include "desktop/app/features/closing/closing.hpp"

#include <gtest/gtest.h>

namespace {

namespace kc = varlith::core;
using namespace varlith::closing;

kc::mux::ClosePreview preview() {
  kc::mux::ClosePreview p;
  // "%3" stands in both windows and is also the start of "%31", and one command holds an escape
  // byte, so the tests can tell whole ids from prefixes and see what is cleaned.
  p.windows = {{"@1", "one", {{"%3", "claude", "claude", "waiting"}, {"%31", "vim", "", ""}}},
               {"@2", "two", {{"%3", "vim", "", ""}, {"%4", "top\x1b[2J", "", ""}}}};
  return p;
}

TEST(CloseTexts, RunningItemsNeverNameTheAgentOrPaneAndKeepDuplicates) {
  // The escape byte is gone while the printable "[2J" after it stays, and vim is listed once for
  // each place it runs.
  EXPECT_EQ(running_list(preview()), "claude (waiting), vim, vim, top[2J");
  // Panes match by the whole id across windows: the vim of "%31" is left out, the one under "%3"
  // in "@2" is kept.
  EXPECT_EQ(programs_in_pane(preview(), "%3"), (std::vector<std::string>{"claude (waiting)", "vim"}));
  EXPECT_TRUE(programs_in_pane(preview(), "%9").empty());
  EXPECT_EQ(running_list(kc::mux::ClosePreview{}), "");
}

TEST(CloseTexts, WindowAndSessionDetails) {
  kc::Result<kc::mux::ClosePreview> failed = kc::fail(kc::Error{"gone", {}, {}});
  auto empty = kc::mux::ClosePreview{};
  EXPECT_EQ(close_window_detail(preview()), "Still running: claude (waiting), vim, vim, top[2J.");
  EXPECT_EQ(close_window_detail(empty), "Its panes close with it.");
  // A failed preview reads the same as an empty one.
  EXPECT_EQ(close_window_detail(failed), "Its panes close with it.");
  // The devices are mentioned from two on: 0 and 1 add nothing, 3 adds "It is open on 3 devices."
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
  for (auto& c : cases) {
    auto p = c.running ? preview() : empty;
    p.clients = c.clients;
    EXPECT_EQ(end_session_detail(p, c.note), c.detail);
  }
  EXPECT_EQ(end_session_detail(failed, std::string("N")), "N Everything running in it stops.");
}

TEST(CloseTexts, OnlyWindowIdsReachARequest) {
  for (auto id : {"@0", "@12"}) EXPECT_TRUE(is_window_id(id)) << id;
  // The whole text has to match, so even one trailing space refuses it.
  for (auto id : {"", "@", "12", "@1;kill-server", "%1", "@1 "}) EXPECT_FALSE(is_window_id(id)) << id;
}

}  // namespace
