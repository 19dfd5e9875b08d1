// Anchors, parent chains, subtrees and tree events; keys on a private tmux
// server; the by-key path on a real loopback server.

#include <gtest/gtest.h>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

using namespace kelm;
using namespace kelm::orch;

namespace {

ParentOf parents(std::map<std::string, std::string> m) {
  return [m](const std::string& p) -> std::pair<std::string, bool> {
    auto it = m.find(p);
    if (it == m.end()) return {"", false};
    return {it->second, true};
  };
}

Worker worker(std::string id, std::string name, std::string key = "", std::string parentKey = "",
              std::string machine = "") {
  Worker w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.key = std::move(key);
  w.parentKey = std::move(parentKey);
  w.machine = std::move(machine);
  return w;
}

}  // namespace

TEST(Anchors, ParseSkipsShortAndForeignLinesAndKeepsTheFirst) {
  auto a = ParseAnchors("%1\tk-1\tr-1\t\n%2\tk-2\tr-2\n x\tk\tr\ti\n%1\tk-9\tr-9\tr-8\n%3\t\t\tr-3\textra\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a["%1"].Key, "k-1");
  EXPECT_EQ(a["%1"].Run, "r-1");
  EXPECT_EQ(a["%3"].InRun, "r-3");
}

TEST(Anchors, ParentHere) {
  orch::Run run;
  run.id = "r-00000001";
  run.coordinator = "%1";
  Anchors a{{"%1", {"k-c", "r-00000001", ""}}, {"%5", {"k-p", "r-00000009", ""}}, {"%6", {"", "", "r-00000001"}}};
  struct Case {
    const char* what;
    Worker w;
    std::string coordKey;
    std::string pane;
    bool belongs;
  } cases[] = {
      {"parent key held by nobody, although the pane id lives", [] {
         Worker w = worker("%3", "a", "", "k-gone");
         w.parent = "%6";
         return w;
       }(), "", "", false},
      {"parent key now held by a pane of another run", worker("%3", "a", "", "k-p"), "", "%5", false},
      {"no parent: the coordinator by its key, never by its old id", worker("%3", "a"), "k-p", "%5", false},
      {"no parent, no coordinator key: the recorded coordinator", worker("%3", "a"), "", "%1", true},
      {"a parent pane in the run by its in-run", [] {
         Worker w = worker("%3", "a");
         w.parent = "%6";
         return w;
       }(), "", "%6", true},
      {"a parent pane of another run", [] {
         Worker w = worker("%3", "a");
         w.parent = "%5";
         return w;
       }(), "", "", false},
  };
  for (auto& c : cases) {
    run.coordinatorKey = c.coordKey;
    auto [pane, belongs] = ParentHere(run, c.w, a);
    EXPECT_EQ(pane, c.pane) << c.what;
    EXPECT_EQ(belongs, c.belongs) << c.what;
  }
}

TEST(Anchors, ChainUp) {
  EXPECT_EQ(ChainUp(parents({{"%1", "%2"}, {"%2", "%1"}}), "%1"), (std::vector<std::string>{"%2"}));
  std::map<std::string, std::string> deep;
  for (int i = 0; i < 10; ++i) deep["%" + std::to_string(i)] = "%" + std::to_string(i + 1);
  EXPECT_EQ(ChainUp(parents(deep), "%0"), (std::vector<std::string>{"%1", "%2", "%3", "%4", "%5", "%6"}));
  EXPECT_EQ(ChainUp(parents({{"%1", "%2"}, {"%2", "pc/%4"}, {"pc/%4", "%9"}}), "%1"),
            (std::vector<std::string>{"%2", "pc/%4"}));
  EXPECT_TRUE(ChainUp(parents({}), "%1").empty());
  std::string listing =
      "%1\tmain\tr-1\tworker\t%2\ta\t\t0\t\tw\n"
      "%2\tmain\tr-1\tcoordinator\t\t\t\t0\t\tw\n";
  EXPECT_EQ(ChainUpFrom(listing, "%1"), (std::vector<std::string>{"%2"}));
}

TEST(Anchors, SubtreeAndTitles) {
  testkit::TempHome home;
  EXPECT_EQ(Subtree("%9", "").size(), 1u);
  EXPECT_EQ(Subtree("%9", "")[0].Name, "");

  orch::Run r;
  r.id = "r-00000001";
  r.coordinator = "%1";
  r.created = 1;
  // %2 is a top-level worker and a child by key of %3's record: listed once.
  r.workers = std::vector<Worker>{worker("%3", "lead", "k-3"), worker("%2", "alice", "k-2", "k-3"),
                                  worker("pc/%7", "far", "", "k-3", "pc"), worker("%4", "bob", "k-4", "k-2")};
  r.workers.push_back(worker("%2", "alice", "k-2"));
  ASSERT_TRUE(r.Save());
  auto m = Subtree("%1", "");
  std::vector<std::string> got;
  for (auto& t : m) got.push_back(t.Name + "@" + t.Pane + "@" + t.Machine);
  EXPECT_EQ(got, (std::vector<std::string>{"coordinator@%1@", "lead@%3@", "alice@%2@", "bob@%4@", "far@pc/%7@pc"}));

  Event e;
  e.kind = "adopt";
  e.parent = "%1";
  e.parentName = "lead";
  e.wasParent = "%1";
  EXPECT_EQ(treeTitle(e), "worker of lead");
  e.wasParent = "%5";
  e.was = "x";
  e.now = "y";
  EXPECT_EQ(treeTitle(e), "worker of lead (was %5); named y, was x");
  e.kind = "rename";
  EXPECT_EQ(treeTitle(e), "x \u2192 y");
  e.kind = "about";
  e.now = "";
  EXPECT_EQ(treeTitle(e), "role cleared");
  e.kind = "release";
  EXPECT_EQ(treeTitle(e), "no longer a worker of %5");
}

TEST(Anchors, TreeEventRecordsTheActingParty) {
  testkit::TempHome home;
  Adopter a({});
  PaneTable panes;
  panes["%7"].ID = "%7";
  panes["%7"].Role = "coordinator";
  Event e;
  e.run = "r-00000001";
  e.kind = "about";
  e.now = "tests";
  Context c;
  c.by = "%7";
  a.treeEvent(c, panes, e);
  a.treeEvent(Context{}, panes, e);
  c.by = "laptop";
  a.treeEvent(c, panes, e);
  auto evs = ReadEvents("r-00000001");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].from, "%7");
  EXPECT_EQ(evs[0].fromName, "coordinator");
  EXPECT_EQ(evs[0].title, "role: tests");
  EXPECT_EQ(evs[1].by, "app");
  EXPECT_EQ(evs[2].by, "laptop");
}

class AnchorsTmux : public testkit::TmuxServer {};

TEST_F(AnchorsTmux, KeysFollowAndTheByKeyPath) {
  testkit::TempHome home;
  newSession("main");
  std::string worker = value("main:0.0", "#{pane_id}");
  ASSERT_TRUE(raw({"split-window", "-t", "main:0"}));
  AdoptOptions o;
  auto exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
  o.Tmux = exec;
  // Only the by-key path is served, the way the worker paths mount it; the
  // fake caller of other machines reaches this machine's by-key path as "pc".
  struct ByKey : httpd::Routes {
    std::shared_ptr<Adopter> a;
    bool ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) override {
      const std::string prefix = "/api/orch/workers/by-key/";
      if (!r.raw_path.starts_with(prefix)) return false;
      a->serveByKey(w, r, r.raw_path.substr(prefix.size()));
      return true;
    }
  };
  auto routes = std::make_shared<ByKey>();
  routes->a = std::make_shared<Adopter>(o);
  testkit::Served served(routes);
  o.Remote = [&served](const mux::Ctx&, const std::string& machine, const std::string& method,
                       const std::string& path, const std::optional<Json>&) -> Result<RemoteAnswer> {
    if (machine != "pc") return fail("no machine of that name on this account (kelm machines)");
    auto r = served.call(method, path);
    return RemoteAnswer(int(r.status), r.body);
  };
  auto a = std::make_shared<Adopter>(o);

  std::string key = a->ensureKey(ctx, worker);
  ASSERT_TRUE(key.starts_with("k-")) << key;
  EXPECT_EQ(a->ensureKey(ctx, worker), key);
  EXPECT_EQ(a->keyPane(ctx, key), worker);
  EXPECT_EQ(a->keyPane(ctx, ""), "");

  EXPECT_EQ(served.answer("GET", "/api/orch/workers/by-key/").first, 404);
  auto notWorker = served.answer("GET", "/api/orch/workers/by-key/" + key);
  EXPECT_EQ(notWorker.first, 404);
  EXPECT_EQ(Json::parse(notWorker.second)["error"], worker + " is not a worker for another machine");
  EXPECT_EQ(served.answer("POST", "/api/orch/workers/by-key/" + key).first, 405);
  ASSERT_TRUE(raw({"set-option", "-p", "-t", worker, "@kelm-role", "worker"}));
  ASSERT_TRUE(raw({"set-option", "-p", "-t", worker, "@kelm-parent", "main-pc/%3"}));
  auto ok = served.answer("GET", "/api/orch/workers/by-key/" + key);
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(Json::parse(ok.second), (Json{{"pane", worker}, {"key", key}}));

  // follow and moveRemote rewrite the remote worker's id in run.json.
  std::string moved = a->follow(ctx, "pc", key);
  EXPECT_EQ(moved, "pc/" + worker);
  EXPECT_EQ(a->follow(ctx, "pc", "k-000000000000"), "");
  EXPECT_EQ(a->follow(ctx, "elsewhere", key), "");
  orch::Run r;
  r.id = "r-00000002";
  r.workers = std::vector<Worker>{::worker("pc/%99", "far", key, "", "pc"), ::worker("pc/%98", "other")};
  ASSERT_TRUE(r.Save());
  a->moveRemote(r.id, "pc/%99", moved);
  a->moveRemote(r.id, "pc/%98", moved);  // taken: unchanged
  auto back = Load(r.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Workers()[0].id, moved);
  EXPECT_EQ(back->Workers()[1].id, "pc/%98");
}
