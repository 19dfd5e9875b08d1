// Letting a worker go: the release goes to its coordinator's machine, which
// is told the worker as it knows it, and nothing goes out when that needs
// this machine's slug and there is none. And a subagent row's click: the
// conversation only where the machine serves it, in the view of its session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/tree_listeners.hpp"
#include "kelm/testkit/served.hpp"

namespace release_test {

using namespace varlith;
using namespace varlith::workspace;
namespace agents = varlith::core::agents;

const RemoteTarget kStudio{"studio", "Studio"};

agents::AgentPane worker(std::string id, std::string parent) {
  agents::AgentPane a;
  a.id = std::move(id), a.session = "s", a.window = 3, a.agent = "claude";
  a.orch = agents::PaneOrch{.run = "r1", .role = "worker", .parent = std::move(parent)};
  return a;
}

// This machine's agent a loopback fake that keeps what it was sent.
struct Release : desk_test::BareWorkspace {
  desk_test::TempHome home{"desk-release"};
  std::mutex mu;
  std::vector<std::string> heard;
  // While closed, a release waits for its answer: the note of the step
  // under way is seen before the answer can replace it.
  std::condition_variable gate;
  bool release_held = false;
  void hold_release(bool on) {
    {
      std::lock_guard lock(mu);
      release_held = on;
    }
    gate.notify_all();
  }
  kelm::testkit::Served fake{[this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    {
      std::unique_lock lock(mu);
      heard.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
      if (r.path == "/api/orch/release") gate.wait_for(lock, std::chrono::seconds(10), [&] { return !release_held; });
    }
    if (r.path == "/api/orch/release") return kelm::httpd::text(w, 200, R"({"run":"r1","name":"w"})");
    if (r.path == "/api/agents") return kelm::httpd::text(w, 200, R"({"panes":[]})");
    kelm::httpd::text(w, 404, "404 page not found\n");
  }};
  void SetUp() override {
    BareWorkspace::SetUp();
    poke(ws_model().machines).account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
  }
  const model::Model& ws_model() { return e->read(t.app).model; }
  void be_ready(std::string slug) {
    std::ofstream(home.home() / "agent.json") << R"({"pid":1,"port":)" << fake.server->port()
                                              << R"(,"token":"t","session":"s","version":"1.0.0","runtime":"r"})";
    with([&](Workspace& ws, Cx&) {
      varlith::core::version::Version v;
      v.slug = std::move(slug);
      ws.machine.local_agent = LocalReady{varlith::core::AgentRecord{.port = std::uint16_t(fake.server->port()), .token = "t"}, v};
    });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(heard, {});
  }
  std::optional<std::string> note() {
    const auto& n = e->read(t.app).dock.adoption_note;
    return n ? std::optional(n->text) : std::nullopt;
  }
  bool note_ok() { return e->read(t.app).dock.adoption_note.value_or(AdoptionNote{}).ok; }
};

TEST_F(Release, NothingGoesOutWithoutThisMachinesSlug) {
  // A worker here whose coordinator is on the studio: the studio knows it
  // only as "{slug}/%2", and this machine has no slug.
  auto row = worker("%2", "studio/%5");
  // The jobs count for the whole program: those of the tests before this one
  // end first, so that what this one starts is all the count shows.
  desk_test::eventually(t, [] { return jobs_in_flight() == 0; }, std::chrono::seconds(60));
  const std::size_t before = jobs_in_flight();
  with([&](Workspace& ws, Cx& cx) { let_worker_go(ws, LocalTarget{}, row, "helper", "studio/%5", cx); });
  EXPECT_EQ(note(), "helper was not let go: this machine is not on the account (kelm login).");
  EXPECT_FALSE(note_ok());
  EXPECT_EQ(jobs_in_flight(), before);
}

TEST_F(Release, AWorkerElsewhereIsNamedWithItsSlugOnTheCoordinatorsMachine) {
  be_ready("here");
  poke(ws_model().agent_rows).agent_rows[kStudio] = {worker("%6", "here/%99")};
  auto row = worker("%6", "here/%99");
  hold_release(true);
  with([&](Workspace& ws, Cx& cx) { let_worker_go(ws, kStudio, row, "w6", "here/%99", cx); });
  EXPECT_EQ(note(), "Letting w6 go…");
  hold_release(false);
  desk_test::eventually(t, [&] { return jobs_in_flight() == 0 && note() != "Letting w6 go…"; });
  EXPECT_EQ(note(), "w6 is no one's worker now.");
  EXPECT_TRUE(note_ok());
  desk_test::eventually(t, [] { return jobs_in_flight() == 0; });
  auto got = taken();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], R"(POST /api/orch/release {"pane":"studio/%6"})");
  EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 1);
}

TEST_F(Release, ASubagentRowShowsItsConversationInTheViewOfItsSession) {
  agents::AgentPane lead = worker("%1", "");
  lead.session = "main", lead.window = 0, lead.orch->role = "coordinator", lead.orch->name = "boss";
  poke(ws_model().agent_rows).agent_rows[LocalTarget{}] = {lead};
  with([&](Workspace& ws, Cx& cx) {
    TermContent c;
    c.views.push_back(new_terminal_view(ws, LocalTarget{}, "main", cx));
    c.focused = c.views.back().id;
    c.layout = SplitNode::of(c.focused);
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
    ws.group.active = 0;
  });
  auto shown = [&]() -> std::string {
    auto* v = const_cast<Workspace&>(e->read(t.app)).group.focused_view();
    if (!v || !v->sub_view()) return "";
    auto* s = v->sub_view();
    return s->kind + " " + s->key + " " + s->description + " " + s->owner;
  };
  auto click = [&](std::string session) {
    with([&](Workspace& ws, Cx& cx) { subagent_row_clicked(ws, LocalTarget{}, session, 0, "%1", "a7", "find it", cx); });
  };
  // Without the machine's word that it serves them: the window only.
  click("main");
  EXPECT_EQ(shown(), "");
  poke(ws_model().machines).machines[LocalTarget{}].chatSubagents = 1;
  click("main");
  EXPECT_EQ(shown(), "subagent %1/a7 find it boss");
}

}  // namespace release_test
