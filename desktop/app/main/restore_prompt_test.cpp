// The restore prompt on a bare workspace: the card's words, the order of
// other machines' cards, the answers applied to the card shown, and the
// saved tabs coming back when the sweep of their machines ends without an
// answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "kelm/testkit/served.hpp"

namespace {

using namespace varlith::workspace;
using namespace std::chrono_literals;
namespace kc = varlith::core;
namespace fs = std::filesystem;

const bool restore_private_home = (desk_test::program_home(), true);

kc::PendingInfo snapshot(std::string id) {
  kc::PendingInfo p;
  p.id = std::move(id);
  p.sessions = {"bars", "work"};
  return p;
}

RestorePrompt remote(std::string slug, std::string name, kc::PendingInfo p) {
  return RestorePrompt{std::move(p), RemotePrompt{{slug, name}, name, {}}, {}, {}};
}

// The card's words as the cards view draws them from the prompt.
using varlith::cards::last_seen_text;
using varlith::cards::RestoreCardText;
RestoreCardText restore_card_text(const RestorePrompt& p) { return varlith::cards::restore_card_text(card_of(p)); }

TEST(RestoreCard, TheWordsFollowTheSnapshotAndTheStatus) {
  kc::PendingInfo p = snapshot("p1");
  p.sessions = {"bars", "wo\x1brk"};
  p.windows = 3;
  p.agents = {{"codex", 0}, {"claude", 2}, {"aider\x07", 1}};
  p.resumes = 2;
  RestorePrompt local{p, LocalPrompt{}, {}, {}};
  RestoreCardText t = restore_card_text(local);
  EXPECT_EQ(t.title, "Restore your sessions?");
  EXPECT_EQ(t.body, "kelm kept a snapshot of this machine's tmux sessions from before it stopped.");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(t.rows, (Rows{{"Sessions", "2"}, {"Windows", "3"}, {"Agents", "1 aider, 2 claude"}, {"On restore", "2 resumed"}}));
  EXPECT_EQ(t.names, "bars · work");
  EXPECT_EQ(t.buttons, (Rows{{"restore-fresh", "Start fresh"}, {"restore-go", "Restore"}}));

  RestorePrompt other = remote("main-pc", "Studio", snapshot("p2"));
  other.pending.typed = 1;
  other.pending.runs = {"r1"};
  other.pending.taken = -5;
  other.status = prompt_status::Failed{"tmux is busy"};
  t = restore_card_text(other);
  EXPECT_EQ(t.title, "Restoring Studio's sessions");
  EXPECT_EQ(t.body, "Studio restarted. Its kelm kept a snapshot of its tmux sessions from before it stopped.");
  EXPECT_EQ(t.rows, (Rows{{"Sessions", "2"}, {"Windows", "0"}, {"Agents", "none"},
                          {"On restore", "0 resumed, 1 typed at the prompt"}, {"Orchestration runs", "1"}}));
  EXPECT_EQ(t.status_line, "tmux is busy");
  EXPECT_EQ(t.buttons, (Rows{{"restore-fresh", "Start fresh"}, {"restore-retry", "Try again"}}));

  other.pending.typed = 0;
  other.status = prompt_status::Busy{};
  t = restore_card_text(other);
  EXPECT_EQ(t.rows.size(), 4u);  // no "On restore" with nothing to resume
  EXPECT_TRUE(t.buttons.empty());
  EXPECT_EQ(last_seen_text(0), std::nullopt);
}

struct RestoreFlow : desk_test::BareWorkspace {
  // A home of the test's own: the tabs a restore brings back are read from
  // the saved ones, which the program's other tests leave in its home.
  desk_test::TempHome home{"desk-restore"};
  const Workspace& ws() { return e->read(t.app); }
  void prepare(Workspace& w) override { w.run_offline = true; }
};

TEST_F(RestoreFlow, OtherMachinesWaitTheirTurnOneCardEach) {
  auto p = [](std::string id) { return std::optional<kc::PendingInfo>(snapshot(std::move(id))); };
  st::RemoteTarget a{"main-pc", "Studio"}, b{"box", "Box"}, c{"nas", "Nas"};
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.show(h, {{st::LocalTarget{}, p("here")},
                       {a, p("pa")},
                       {b, p("pb")},
                       {a, p("pa2")},
                       {c, std::nullopt},
                       {st::RemoteTarget{"late", "Late"}, p("pl")}});
  });
  // This machine's snapshot is its own check's; the walk ends at the first
  // machine without one; a machine gets one card.
  ASSERT_TRUE(ws().restore.card());
  EXPECT_EQ(ws().restore.card()->pending.id, "pa");
  ASSERT_EQ(ws().restore.queue().size(), 1u);
  EXPECT_EQ(ws().restore.queue()[0].pending.id, "pb");
  EXPECT_TRUE(ws().restore.pending_for(a));
  EXPECT_FALSE(ws().restore.pending_for({"main-pc", "Office"}));
  EXPECT_FALSE(varlith::restores::RestoreFlow{}.pending_for(a));
  EXPECT_TRUE(std::holds_alternative<LocalMessage>(ws().machine.local_agent));

  // A decline that failed still answers the card; the next one follows.
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.apply_decline_outcome(h, kc::Result<kc::RestoreOutcome>(kc::fail("gone")));
  });
  ASSERT_TRUE(ws().restore.card());
  EXPECT_EQ(ws().restore.card()->pending.id, "pb");
  EXPECT_TRUE(ws().restore.queue().empty());
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.apply_decline_outcome(h, std::nullopt);
  });
  EXPECT_FALSE(ws().restore.card());
}

TEST_F(RestoreFlow, AnswersApplyToTheCardShown) {
  kc::version::Version v;
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.hold(h, RestorePrompt{snapshot("p1"), LocalPrompt{{}, v}, {}, prompt_status::Busy{}});
  });
  EXPECT_EQ(std::get<LocalMessage>(ws().machine.local_agent).text, "sessions from before are waiting to be restored");
  // A lost job fails the card: the start stays held.
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.apply_restore_outcome(h, std::nullopt);
  });
  ASSERT_TRUE(ws().restore.card());
  EXPECT_EQ(std::get<prompt_status::Failed>(ws().restore.card()->status).text, "the restore stopped");
  EXPECT_EQ(std::get<LocalMessage>(ws().machine.local_agent).text, "the restore did not finish");

  // A newer snapshot comes back idle with the notice.
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.apply_restore_outcome(h, kc::RestoreOutcome(kc::restore_outcome::Conflict{snapshot("p2")}));
  });
  ASSERT_TRUE(ws().restore.card());
  EXPECT_EQ(ws().restore.card()->pending.id, "p2");
  EXPECT_EQ(ws().restore.card()->notice, std::string(kNewerSnapshotNotice));
  EXPECT_TRUE(std::holds_alternative<prompt_status::Idle>(ws().restore.card()->status));

  // Names outside kelm's rule never reach a tmux target: the next one is shown.
  kc::RestoreDone done;
  done.sessions = {"a b", "=x:"};
  done.skipped = {"old"};
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.apply_restore_outcome(h, kc::RestoreOutcome(kc::restore_outcome::Done{done}));
  });
  EXPECT_FALSE(ws().restore.card());
  EXPECT_TRUE(std::holds_alternative<LocalReady>(ws().machine.local_agent));
  ASSERT_EQ(ws().group.tabs.size(), 1u);
  EXPECT_EQ(ws().group.tabs[0].term()->views[0].session, "old");
}

TEST_F(RestoreFlow, ThisMachineIsAskedOncePerProcess) {
  std::atomic<int> asked{0};
  kelm::testkit::Served agent([&](kelm::httpd::ResponseWriter& rw, kelm::httpd::Request& r) {
    if (r.path == "/api/restore") asked++;
    rw.header().set("content-type", "application/json");
    rw.write_header(200);
    rw.write(R"({"pending":{"id":"p1","sessions":["bars"],"windows":4294967295},"restoring":false})");
  });
  kc::AgentRecord rec;
  rec.port = static_cast<std::uint16_t>(agent.server->port());
  rec.token = "tok";
  kc::version::Version v;
  v.restore = 1;
  restore_asked() = false;
  // Offline the check ends without an answer: the start goes on.
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.on_local_agent_checked(h, kc::Result<kc::ProbeAnswer>(kc::ProbeAnswer{rec, v}));
  });
  ASSERT_TRUE(desk_test::eventually(t, [&] { return std::holds_alternative<LocalReady>(ws().machine.local_agent); }, 10s));
  EXPECT_TRUE(restore_asked());
  EXPECT_FALSE(ws().restore.card());

  // This machine's card reaches its agent without asking anything first.
  auto target = kc::run_blocking(restore_card_target(LocalPrompt{rec, v}));
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->base.port, rec.port);
  EXPECT_EQ(asked.load(), 0);

  // The job itself: the largest count reads whole.
  auto got = kc::run_blocking(restore_check_job(kc::loopback_target(rec), v));
  ASSERT_TRUE(got && *got) << (got ? got->error().chain() : "lost");
  ASSERT_TRUE(**got);
  EXPECT_EQ((**got)->windows, 4294967295u);
  EXPECT_EQ(asked.load(), 1);

  // A second check in the process asks nothing, whatever the agent holds.
  with([&](Workspace& w, Cx& cx) {
    w.machine.local_agent = LocalMessage{"looking for kelm…"};
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.on_local_agent_checked(h, kc::Result<kc::ProbeAnswer>(kc::ProbeAnswer{rec, v}));
  });
  EXPECT_TRUE(std::holds_alternative<LocalReady>(ws().machine.local_agent));
  with([&](Workspace& w, Cx& cx) {
    Hosted<restores::RestoreHost> h{w, cx};
    w.restore.on_local_agent_checked(h, std::nullopt);
  });
  EXPECT_EQ(std::get<LocalMessage>(ws().machine.local_agent).text, "the check for kelm stopped");
  EXPECT_TRUE(std::get<LocalMessage>(ws().machine.local_agent).failed);
  EXPECT_EQ(asked.load(), 1);
}

// A sweep that ends without an answer (offline it never starts) counts as
// nobody answering: the saved tabs come back unpruned and are saved again.
TEST_F(RestoreFlow, TheTabsComeBackWhenTheSweepGivesNoAnswer) {
  fs::create_directories(st::tabs_json_path().parent_path());
  std::ofstream(st::tabs_json_path()) << R"({"tabs":[{"kind":"term","root":{"leaf":{"target":{"remote":{"slug":"box","name":"Box"}},"session":"gone"}}}],"active":0})";
  with([&](Workspace& w, Cx& cx) { finish_startup(w, cx, {}, {}, std::nullopt); });
  ASSERT_TRUE(desk_test::eventually(t, [&] { return ws().tabs_restored; }, 10s));
  ASSERT_EQ(ws().group.tabs.size(), 1u);
  EXPECT_EQ(ws().group.tabs[0].term()->views[0].session, "gone");
  std::ifstream in(st::tabs_json_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"gone\""), std::string::npos);
  fs::remove(st::tabs_json_path());
}

}  // namespace
