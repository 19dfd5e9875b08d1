// The sidebar's agent tree as desk-workspace draws it at 300 px: this
// machine's agent a loopback fake that answers with the local fixture
// (its agents, sessions and windows) and keeps what it is sent; the studio's
// agents fed. Workers across machines, the orphan of a gone coordinator,
// folds, Completed, subagents with their times, teammates, a loop of
// coordinators, and the release of the orphan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/served.hpp"

namespace agent_tree_share_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000'000;

json agent(std::string id, std::string session, int window, std::string state = "idle") {
  return {{"id", id}, {"session", session}, {"window", window}, {"pane", 0}, {"agent", "claude"}, {"state", state}};
}
json worker(std::string id, std::string session, int window, std::string parent, std::string run = "r1",
            std::string state = "idle") {
  json a = agent(std::move(id), std::move(session), window, std::move(state));
  a["orch"] = {{"run", run}, {"role", "worker"}, {"parent", parent}};
  return a;
}

class AgentTreeShare : public desk_test::DeskShare {
 protected:
  std::mutex mu;
  json local_agents;
  std::vector<std::string> posted;
  int remote_workers = 0;
  std::unique_ptr<kelm::testkit::Served> fake;

  static json windows_of(int n) {
    json out = json::array();
    for (int i = 0; i < n; i++) out.push_back({{"index", i}, {"id", fmt::format("@{}", i)}, {"name", fmt::format("w{}", i)}});
    return out;
  }

  void SetUp() override {
    ASSERT_TRUE(make_folders("desk-agent-tree"));
    json lead = agent("%1", "main", 0);
    lead["orch"] = {{"run", "r1"}, {"role", "coordinator"}};
    lead["subagents"] = {{"running", 2}, {"done", 1}, {"lost", 0},
                         {"items", json::array({{{"id", "a"}, {"type", "Explore"}, {"description", "look"},
                                                 {"state", "running"}, {"startedAt", kNow - 247'000}},
                                                {{"id", "b"}, {"type", "Plan"}, {"description", ""},
                                                 {"state", "running"}, {"startedAt", kNow - 1000}},
                                                {{"id", "c"}, {"type", "Review"}, {"description", ""},
                                                 {"state", "done"}, {"startedAt", 1000}, {"endedAt", 1000 + 3'723'000}}})}};
    json mates_lead = agent("%10", "crew", 0, "working");
    mates_lead["team"] = {{"name", "t"}, {"role", "lead"}, {"member", ""}, {"leadPane", ""}, {"ended", false}};
    mates_lead["teammates"] = json::array({{{"name", "ana"}, {"state", "working"}}, {{"name", "bo"}, {"state", "idle"}}});
    json bo = agent("%11", "team2", 0);
    bo["team"] = {{"name", "t"}, {"role", "teammate"}, {"member", "bo"}, {"leadPane", "%10"}, {"ended", false}};
    local_agents = {{"panes", json::array({lead, worker("%2", "main", 1, "%1", "r2"), worker("%3", "main", 2, "%2"),
                                           worker("%7", "loop", 0, "%8"), worker("%8", "loop", 1, "%7"), mates_lead, bo})}};
    fake = std::make_unique<kelm::testkit::Served>([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
      std::lock_guard lock(mu);
      if (r.path == "/api/version")
        return kelm::httpd::text(w, 200, fmt::format(R"({{"version":"1.0.0","slug":"here","hostname":"box","chatSubagents":1,"remoteWorkers":{}}})",
                                                     remote_workers));
      if (r.path == "/api/agents") return kelm::httpd::text(w, 200, local_agents.dump());
      if (r.path == "/api/sessions") {
        json s = json::array();
        for (auto [name, n] : {std::pair{"main", 3}, {"loop", 2}, {"crew", 1}, {"team2", 1}})
          s.push_back({{"name", name}, {"windows", n}, {"attached", 0}});
        return kelm::httpd::text(w, 200, s.dump());
      }
      if (r.path == "/api/windows") {
        std::string session = r.query.get("session");
        int n = session == "main" ? 3 : session == "loop" ? 2 : 1;
        return kelm::httpd::text(w, 200, windows_of(n).dump());
      }
      if (r.path == "/api/orch/adopt") {
        posted.push_back(r.method + " " + r.body);
        return kelm::httpd::text(w, 200, R"({"run":"r1","name":"w"})");
      }
      if (r.path == "/api/orch/release") {
        posted.push_back(r.method + " " + r.body);
        return kelm::httpd::text(w, 200, R"({"run":"r1","name":"w"})");
      }
      kelm::httpd::text(w, 404, "404 page not found\n");
    });
    fs::create_directories(home / "desktop");
    std::ofstream(home / "agent.json") << R"({"pid":1,"port":)" << fake->server->port()
                                       << R"(,"token":"t","session":"main","version":"1.0.0","runtime":"r"})";
    std::ofstream(home / "desktop" / "settings.json") << R"({"sidebarWidth":300,"sidebarOpen":true})";
    // The start finds a kelm and a tmux, neither of which is to run.
    fs::create_directories(dir / "bin");
    for (const char* program : {"kelm", "tmux"}) {
      std::ofstream(dir / "bin" / program) << "#!/bin/sh\nexit 1\n";
      fs::permissions(dir / "bin" / program, fs::perms::owner_all);
    }
  }
  void start_desk() {
    auto e = env();
    e["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
  }
  void TearDown() override {
    stop_share();
    fake.reset();
  }
  fs::path file(const std::string& name, const json& j) {
    std::ofstream(dir / name, std::ios::trunc) << j.dump();
    return dir / name;
  }
  json studio_agents(bool done) {
    json four = worker("%4", "s", 0, "here/%1", "r1", done ? "done" : "working");
    if (done) four["orch"]["done"] = true;
    return {{"panes", json::array({four, worker("%6", "s", 3, "here/%99")})}};
  }
  void change_local(const std::function<void(json&)>& f) {
    {
      std::lock_guard lock(mu);
      f(local_agents);
    }
    send("feed agents local " + file("local.json", local_agents).string());
  }

  // The elements drawn now: ids in order, and the texts under each id.
  struct Drawn {
    std::vector<std::string> ids;
    std::map<std::string, std::string> texts;
    bool has(const std::string& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    long count(const std::string& id) const { return std::count(ids.begin(), ids.end(), id); }
    // Where the id stands among the ids, -1 when absent.
    long at(const std::string& id) const {
      auto it = std::find(ids.begin(), ids.end(), id);
      return it == ids.end() ? -1 : long(it - ids.begin());
    }
  };
  Drawn drawn() {
    Drawn d;
    auto lines = send("dump");
    if (lines.empty()) return d;
    // An element's texts are those drawn under its global id (its path).
    std::vector<std::pair<std::string, std::string>> ids, texts;
    for (auto& e : lines[0]["elements"]) {
      if (e.value("visible", true) == false) continue;
      std::string id = e.value("id", ""), path = e.value("path", "");
      if (!id.empty()) d.ids.push_back(id), ids.emplace_back(id, path);
      if (e.contains("text")) texts.emplace_back(path, e["text"].get<std::string>());
    }
    for (auto& [id, path] : ids)
      for (auto& [at, text] : texts)
        if (at == path || at.starts_with(path + "/")) d.texts[id] += text + "|";
    return d;
  }
};

TEST_F(AgentTreeShare, TheTreeOfAWindowsLeadAcrossMachines) {
  start_desk();
  // Tall enough that every session's rows are in the sidebar's view: the
  // list builds only those and one beyond.
  send("resize 1280 1600");
  send("settle");
  send("activate on");
  send("feed machines " + file("machines.json", json::array({{{"slug", "studio"}, {"name", "Studio"}}})).string());
  send("feed agents studio:Studio " + file("studio.json", studio_agents(false)).string());
  send("feed now " + std::to_string(kNow));
  send("feed agents local " + file("local.json", local_agents).string());
  // This machine's sessions, then each one's windows, as the ticks read them.
  desk_until([&] {
    Drawn now = drawn();
    return now.has("winrow-Local-main-0") && now.has("winrow-Local-loop-0") && now.has("mate-Local-%11");
  }, {"advance 1000", "wait 50"});

  Drawn d = drawn();
  const std::string four = "line-child-studio_Studio-%4", six = "orphan-studio_Studio-%6";
  ASSERT_TRUE(d.has("winrow-Local-main-0")) << testing::PrintToString(d.ids) << state().dump();
  EXPECT_LT(d.at("winrow-Local-main-0"), d.at("head-here/main/%1/workers"));
  EXPECT_LT(d.at("head-here/main/%1/workers"), d.at("winrow-Local-main-1"));
  EXPECT_LT(d.at("winrow-Local-main-1"), d.at("winrow-Local-main-2"));
  EXPECT_LT(d.at("winrow-Local-main-2"), d.at(four));
  EXPECT_LT(d.at(four), d.at(six));
  EXPECT_EQ(d.count("winrow-Local-main-1"), 1);
  EXPECT_EQ(d.count("winrow-Local-main-2"), 1);
  EXPECT_NE(d.texts["head-here/main/%1/workers"].find("Workers · 1 working"), std::string::npos);
  EXPECT_NE(d.texts[four].find("claude · window 0 · Studio"), std::string::npos) << d.texts[four];
  EXPECT_TRUE(d.has(four + "-mark"));
  EXPECT_NE(d.texts[six].find("claude · window 3 · Studio · its coordinator %99 is gone"), std::string::npos)
      << d.texts[six];

  // Folded: no worker row; a prompt on %2 marks the head; open again.
  send("click head-here/main/%1/workers 1");
  d = drawn();
  EXPECT_FALSE(d.has("winrow-Local-main-1"));
  EXPECT_FALSE(d.has(four));
  change_local([](json& a) { a["panes"][1]["prompt"] = {{"id", "p1"}, {"kind", "permission"}, {"title", "Allow?"}}; });
  d = drawn();
  EXPECT_NE(d.texts["head-here/main/%1/workers"].find("?"), std::string::npos) << d.texts["head-here/main/%1/workers"];
  send("click head-here/main/%1/workers 1");
  EXPECT_TRUE(drawn().has("winrow-Local-main-1"));

  // %4 done: into Completed (1), folded.
  send("feed agents studio:Studio " + file("studio.json", studio_agents(true)).string());
  d = drawn();
  EXPECT_NE(d.texts["head-here/main/%1/workers"].find("Workers · 1 done"), std::string::npos)
      << d.texts["head-here/main/%1/workers"];
  EXPECT_NE(d.texts["head-here/main/%1/workers-done"].find("Completed (1)"), std::string::npos);
  EXPECT_FALSE(d.has(four));

  // Subagents of %1 at the fed time.
  EXPECT_NE(d.texts["head-here/main/%1/subs"].find("Subagents · 2 running, 1 done"), std::string::npos)
      << d.texts["head-here/main/%1/subs"];
  EXPECT_NE(d.texts["sub-Local-%1-a-0"].find("4:07"), std::string::npos) << d.texts["sub-Local-%1-a-0"];
  send("click head-here/main/%1/subs-done 1");
  d = drawn();
  EXPECT_NE(d.texts["sub-Local-%1-c-0"].find("1:02:03"), std::string::npos) << d.texts["sub-Local-%1-c-0"];

  // Teammates of %10, each once.
  EXPECT_NE(d.texts["head-here/crew/%10/mates"].find("Teammates · 2 active"), std::string::npos) << [&] {
    std::string rows;
    for (auto& id : d.ids)
      if (id.starts_with("row-") || id.starts_with("winrow-") || id.starts_with("head-")) rows += id + " ";
    return rows;
  }();
  EXPECT_EQ(d.count("mate-Local-%11"), 1);
  EXPECT_EQ(d.count("mate-Local-%10/tm-ana"), 1);
  EXPECT_NE(d.texts["mate-Local-%11"].find("idle · team2 · window 0"), std::string::npos) << d.texts["mate-Local-%11"];
  EXPECT_NE(d.texts["mate-Local-%10/tm-ana"].find("working · in its lead's process"), std::string::npos);

  // Two coordinators naming each other: drawn, at most twice each.
  EXPECT_LE(d.count("winrow-Local-loop-0"), 2);
  EXPECT_LE(d.count("winrow-Local-loop-1"), 2);
  EXPECT_GE(d.count("winrow-Local-loop-0"), 1);
  EXPECT_GE(d.count("winrow-Local-loop-1"), 1);

  // The orphan let go on this machine, named with the studio's slug.
  send("click " + six + "-release 1");
  desk_until([&] {
    auto note = state()["adoption_note"];
    return note.is_object() && note["text"] != "Letting %6 go…";
  }, {"wait 50"});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(posted, (std::vector<std::string>{R"(POST {"pane":"studio/%6"})"}));
  }
  EXPECT_EQ(state()["adoption_note"]["text"], "%6 is no one's worker now.");
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

// A dragged agent of another machine: the depth its workers add, and a
// coordinator whose kelm takes no worker of another machine is not asked.
TEST_F(AgentTreeShare, AdoptingAcrossMachinesAsksTheCoordinatorsKelmFirst) {
  start_desk();
  send("settle");
  send("activate on");
  send("feed machines " + file("machines.json", json::array({{{"slug", "studio"}, {"name", "Studio"}}})).string());
  json five = agent("%5", "s", 1), four = agent("%4", "s", 0);
  json studio = {{"panes", json::array({four, five, worker("%6", "s", 2, "%5"), worker("%7", "s", 3, "%6")})}};
  send("feed agents studio:Studio " + file("studio.json", studio).string());
  send("feed agents local " + file("local.json", local_agents).string());
  auto check = [&](const std::string& target) {
    auto out = send("call check_adoption studio:Studio %5 local " + target);
    return out.empty() ? json() : out[0]["result"];
  };
  // %5 has two levels of workers; %3 has two agents above it, %2 one.
  EXPECT_EQ(check("%3"), (json{{"verdict", "TooDeep"}, {"text", "Too deep: at most 4 agents may be above a worker"}}));
  EXPECT_EQ(check("%2")["verdict"], "accepted");

  desk_until([&] { return drawn().has("winrow-Local-main-0"); }, {"advance 1000", "wait 50"});
  auto drop = [&] {
    auto dump = send("dump");
    for (auto& e : dump.at(0)["elements"])
      if (e.value("id", "") == "winrow-Local-main-0") {
        auto& b = e["bounds"];
        std::string at = std::to_string(int(b[0].get<double>() + 5)) + " " + std::to_string(int(b[1].get<double>() + 5));
        send("drag-row agent studio:Studio s 0 %4");
        send("drag-move " + at);
        send("drag-drop " + at);
        return;
      }
    ADD_FAILURE() << "no row of main:0";
  };
  auto note = [&] {
    json n;
    desk_until([&] {
      n = state()["adoption_note"];
      return n.is_object() && n.value("text", "").find("…") == std::string::npos;
    }, {"wait 50"});
    return n;
  };
  drop();
  EXPECT_EQ(note(), (json{{"text", "%4 was not adopted: box's kelm cannot take a worker on another machine yet "
                                   "(kelm 0.3.85 or later: kelm upgrade there)"},
                          {"ok", false}}));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(posted.empty()) << posted.size();
    remote_workers = 1;
  }
  drop();
  EXPECT_EQ(note().value("text", ""), "%4 is now a worker of w0, with its conversation so far.");
  std::lock_guard lock(mu);
  EXPECT_EQ(posted, (std::vector<std::string>{R"(POST {"parent":"%1","child":"studio/%4"})"}));
}

}  // namespace agent_tree_share_test
