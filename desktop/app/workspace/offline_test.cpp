// desk-workspace --offline: no agent asked or started, no job reaching a
// network, the saved tabs restored and written back as they are. Stand-ins
// on PATH record whether kelm or tmux ran; agent.json names a loopback
// listener that keeps every connection made to it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/listener.hpp"
#include "kelm/testkit/served.hpp"

namespace {

namespace fs = std::filesystem;

// Connections made to the listener and not yet taken; each is taken.
int connections_made(const kelm::testkit::SilentListener& l) {
  ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  int n = 0;
  for (int c; (c = ::accept(l.fd, nullptr, nullptr)) >= 0; n++) ::close(c);
  return n;
}

std::string offline_text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Offline : public desk_test::DeskShare {
 protected:
  kelm::testkit::SilentListener listener;
  // The saved tabs as the desktop writes them.
  const std::string tabs = "{\n  \"tabs\": [\n    {\n      \"kind\": \"settings\"\n    },\n    {\n      \"kind\": "
                           "\"shortcuts\"\n    }\n  ],\n  \"active\": 1\n}";

  void SetUp() override {
    ASSERT_TRUE(make_folders("desk-offline"));
    ASSERT_GT(listener.port, 0);
    fs::create_directories(home / "desktop");
    std::ofstream(home / "agent.json") << R"({"pid":1,"port":)" << listener.port
                                       << R"(,"token":"t","session":"bars","version":"1.0.0","runtime":"r"})";
    std::ofstream(home / "desktop" / "tabs.json", std::ios::binary) << tabs;
    // What the start would run to find or start an agent notes that it ran.
    fs::create_directories(dir / "bin");
    for (const char* program : {"kelm", "tmux"}) {
      std::ofstream(dir / "bin" / program) << "#!/bin/sh\necho \"$0 $*\" >> " << (dir / "ran").string() << "\nexit 1\n";
      fs::permissions(dir / "bin" / program, fs::perms::owner_all);
    }
  }
  void TearDown() override { stop_share(); }

  desk_test::Env offline_env() const {
    auto e = env();
    e["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    return e;
  }
};

TEST_F(Offline, RestoresTheSavedTabsAsTheyAreAndReachesNoAgent) {
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE, "--offline"}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  // Past the first ticks, the keep-awake check and the update check.
  send("advance 31000");
  auto s = state();
  EXPECT_EQ(s["tabs_restored"], true);
  ASSERT_EQ(s["tabs"].size(), 2u) << s.dump();
  EXPECT_EQ(s["tabs"][0]["kind"], "settings");
  EXPECT_EQ(s["tabs"][1]["kind"], "shortcuts");
  EXPECT_EQ(s["active"], 1);
  struct stat was {};
  ASSERT_EQ(::stat((home / "desktop" / "tabs.json").c_str(), &was), 0);
  send("quit");
  EXPECT_EQ(desk->wait(), 0);

  std::ifstream in(home / "desktop" / "tabs.json", std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, tabs);
  // Written again (a new file renamed over the old), not merely left.
  struct stat now {};
  ASSERT_EQ(::stat((home / "desktop" / "tabs.json").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_FALSE(fs::exists(dir / "ran")) << "ran: " << std::ifstream(dir / "ran").rdbuf();
  EXPECT_EQ(connections_made(listener), 0);
}

// A terminal tab keeps its place with no session behind it, and its split
// is written back as it was read.
TEST_F(Offline, ATerminalTabIsKeptWithoutASession) {
  const std::string split =
      "{\n  \"tabs\": [\n    {\n      \"kind\": \"term\",\n      \"root\": {\n        \"split\": {\n"
      "          \"row\": true,\n          \"sizes\": [\n            0.5,\n            0.5\n          ],\n"
      "          \"kids\": [\n            {\n              \"leaf\": {\n                \"target\": \"local\",\n"
      "                \"session\": \"bars\",\n                \"focused\": false\n              }\n            },\n            {\n"
      "              \"leaf\": {\n                \"target\": \"local\",\n                \"session\": \"gone\",\n"
      "                \"focused\": true\n              }\n            }\n          ]\n        }\n      }\n    }\n  ],\n"
      "  \"active\": 0\n}";
  std::ofstream(home / "desktop" / "tabs.json", std::ios::binary | std::ios::trunc) << split;
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE, "--offline"}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  send("advance 4000");
  auto s = state();
  ASSERT_EQ(s["tabs"].size(), 1u) << s.dump();
  EXPECT_EQ(s["tabs"][0]["kind"], "term");
  ASSERT_EQ(s["tabs"][0]["views"].size(), 2u);
  EXPECT_EQ(s["tabs"][0]["views"][1]["session"], "gone");
  send("dump");
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
  std::ifstream in(home / "desktop" / "tabs.json", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), split);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_EQ(connections_made(listener), 0);
}

// desk-workspace's command language: the table's help, the errors of a
// word it does not know or of arguments it cannot take, and arguments
// found by their place on the line, not by their text.
TEST_F(Offline, TheDriversCommandsAndTheirErrors) {
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE, "--offline"}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  auto error_of = [&](const std::string& cmd) {
    for (auto& l : send(cmd))
      if (l.contains("error")) return l["error"].get<std::string>();
    return std::string();
  };
  struct Case {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"nosuch 1", "unknown command nosuch"},
      {"activate", "unknown command activate"},
      {"drag-row pane local bars 0", "unknown command drag-row"},
      {"click workspace x", "bad argument: stoi"},
      {"key ctrl-", "bad key ctrl-"},
      {"drag-move 1 2", "no row is dragged"},
      // The paths follow the second number, which also ends the first.
      {"drop 1100 100 [\"/nowhere\"]", "nothing took the drop"},
      {"call nosuch", "unknown call nosuch"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(c.cmd), c.error) << c.cmd;
  auto help = send("help");
  ASSERT_EQ(help.size(), 1u);
  auto list = help[0]["help"];
  for (const char* want : {"click ID COUNT [MODS]", "rclick ID", "click ID", "state", "drop X Y PATHS_JSON", "help"})
    EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want << " in " << list.dump();
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

// An action asked where it cannot run says why in the window: a vault with
// no file chooser to pick it, a project archived from a page that shows no
// session.
TEST_F(Offline, AnActionThatCannotRunSaysWhy) {
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE, "--offline"}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  auto state = [&] {
    for (auto& l : send("state"))
      if (l.contains("state")) return l["state"];
    return nlohmann::json();
  };
  auto prompt = [&] {
    auto lines = send("prompt");
    return lines.empty() ? nlohmann::json() : lines[0]["prompt"];
  };
  send("action workspace::OpenVault");
  ASSERT_TRUE(state()["picker"].is_object()) << state().dump();
  EXPECT_EQ(state()["picker"]["prompt"], "Open as vault");
  send("pick-error no session bus");
  send("settle");
  auto p = prompt();
  ASSERT_TRUE(p.is_object()) << "the chooser's failure showed nothing";
  EXPECT_EQ(p["message"], "No file chooser could be opened");
  EXPECT_EQ(p["detail"], "no session bus, so no folder can be chosen to open as a vault.");
  EXPECT_EQ(p["buttons"], nlohmann::json::array({"OK"}));
  send("answer 0");
  send("settle");
  EXPECT_TRUE(prompt().is_null());

  send("action workspace::ShowWhatsNew");
  send("settle");
  for (const char* action : {"workspace::ArchiveProject", "workspace::SaveProject"}) {
    SCOPED_TRACE(action);
    send(std::string("action ") + action);
    send("settle");
    auto card = state()["project_card"];
    ASSERT_TRUE(card.is_object()) << "the action showed nothing";
    EXPECT_EQ(card["state"], "notice");
    EXPECT_EQ(card["title"], action == std::string("workspace::ArchiveProject") ? "Nothing to archive" : "Nothing to save");
    EXPECT_EQ(card["lines"], nlohmann::json::array({"The focused tab shows no session: focus a terminal of the session "
                                                    "whose agents' run it is."}));
    send("click project-ok");
    EXPECT_TRUE(state()["project_card"].is_null());
  }
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

// A word it does not know is refused before anything starts.
TEST_F(Offline, AnUnknownArgumentIsRefused) {
  auto r = run({DESK_WORKSPACE, "--offlin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: desk-workspace [--offline] < commands\n");
  EXPECT_EQ(connections_made(listener), 0);
}

}  // namespace

namespace {

class OfflineSidebar : public Offline {
 protected:
  fs::path file(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return dir / name;
  }
  nlohmann::json result(const std::string& cmd) {
    for (auto& line : send(cmd))
      if (line.contains("result")) return line["result"];
    ADD_FAILURE() << "no result for " << cmd;
    return nullptr;
  }
};

TEST_F(OfflineSidebar, FixturesReachTheContinuations) {
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE, "--offline"}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  EXPECT_EQ(state()["local_agent_kind"], "waiting");
  const std::string lead = R"({"id":"%1","session":"s1","window":0,"agent":"claude"})";
  const std::string worker = R"({"id":"%2","session":"s1","window":1,"agent":"claude","orch":{"role":"worker","parent":"%1"}})";
  const std::string api = R"({"id":"%3","session":"s1","window":2,"agent":"codex","title":"api"})";
  auto agents = file("agents.json", R"({"panes":[)" + lead + "," + worker + "," + api + "]}");
  auto reordered = file("reordered.json", R"({"panes":[)" + api + "," + lead + "," + worker + "]}");
  auto windows = file("windows.json", R"([{"index":0,"id":"@0"},{"index":1,"id":"@1"},{"index":2,"id":"@2"}])");
  send("feed agents studio:Studio " + agents.string());
  send("feed windows studio:Studio s1 " + windows.string());

  // The worker's window nests under its coordinator's; folded, nothing nests.
  EXPECT_EQ(result("call session_windows studio:Studio s1"), nlohmann::json::parse("[0,1,2]"));
  EXPECT_EQ(result("call ancestor_window studio:Studio s1 1"), nlohmann::json({{"session", "s1"}, {"window", 0}}));
  EXPECT_EQ(result("call ancestor_window studio:Studio s1 0"), nullptr);
  result("call toggle_session_fold studio:Studio s1");
  EXPECT_EQ(result("call ancestor_window studio:Studio s1 1"), nullptr);
  result("call toggle_session_fold studio:Studio s1");

  // The same answer twice redraws nothing; reordered, it does.
  int before = state()["redraws"].get<int>();
  send("feed agents studio:Studio " + agents.string());
  EXPECT_EQ(state()["redraws"].get<int>(), before);
  send("feed agents studio:Studio " + reordered.string());
  EXPECT_GT(state()["redraws"].get<int>(), before);
  EXPECT_EQ(result("call labels")["studio/%3"], "Studio · api");
  auto tally = result("call tally_agent_kinds " + agents.string());
  EXPECT_EQ(tally["s1"][0]["kind"], "claude");
  EXPECT_EQ(tally["s1"][0]["count"], 2);

  // This machine's rows leave their tally on the model; the same rows again
  // are no change.
  EXPECT_EQ(result("call session_agent_counts"), nlohmann::json::object());
  send("feed agents local " + agents.string());
  auto counted = result("call session_agent_counts");
  ASSERT_EQ(counted["s1"].size(), 2u) << counted.dump();
  EXPECT_EQ(counted["s1"][0]["kind"], "claude");
  EXPECT_EQ(counted["s1"][0]["count"], 2);
  EXPECT_EQ(counted["s1"][1]["kind"], "codex");
  before = state()["redraws"].get<int>();
  send("feed agents local " + agents.string());
  EXPECT_EQ(state()["redraws"].get<int>(), before);

  // Other machines: none left out before this machine's agent is known.
  auto machines = file("machines.json", R"([{"slug":"here","name":"Here"},{"slug":"studio","name":"Studio"}])");
  send("feed machines " + machines.string());
  EXPECT_EQ(result("call other_machines").size(), 2u);
  send("feed version " + file("version.json", R"({"slug":"here","hostname":"box"})").string());
  auto others = result("call other_machines");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0]["slug"], "studio");
  EXPECT_EQ(state()["local_agent_kind"], "ready");
  // The known machines' colours are stored as the machines answer: "here"
  // hashes to slot 3, "studio" to 5, and this machine, not yet ready, was
  // "local" (4) then.
  auto stored = nlohmann::json::parse(std::ifstream(home / "desktop" / "settings.json"), nullptr, false);
  EXPECT_EQ(stored["machineColors"], nlohmann::json::parse(R"({"here":3,"local":4,"studio":5})")) << stored.dump();

  // The documents folder of a window, never outside the vault.
  fs::create_directories(dir / "vault" / ".kelm");
  file("vault/.kelm/index.json",
       R"({"layout":2,"dirs":{"":{"s1":"s1","up":"../../etc","abs":"/etc"},"s1":{"w1":"w1"},"../../etc":{"w":"x"},"/etc":{"w":"x"}}})");
  send("feed docs " + (dir / "vault" / ".kelm" / "index.json").string());
  EXPECT_EQ(result("call window_docs_path local s1 w1"), "s1/w1");
  EXPECT_EQ(result("call window_docs_path local s1 w2"), nullptr);
  EXPECT_EQ(result("call window_docs_path local up w"), "");
  EXPECT_EQ(result("call window_docs_path local abs w"), "");
  // A file that stops decoding gives no folders (what was read before is
  // stale), and the log says why, once; fixed, its folders come back.
  auto index = dir / "vault" / ".kelm" / "index.json";
  auto good = offline_text_of(index);
  file("vault/.kelm/index.json", R"({"layout":2,"dirs":{"":{"s1":3}}})");
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(5));
  send("feed docs " + index.string());
  EXPECT_EQ(result("call window_docs_path local s1 w1"), nullptr);
  send("feed docs " + index.string());
  auto told = [&] {
    std::string log = offline_text_of(home / "desktop" / "desktop.log");
    std::size_t n = 0;
    for (auto at = log.find("the documents index " + index.string() + " is not used: "); at != std::string::npos;
         at = log.find("the documents index", at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(told(), 1u) << offline_text_of(home / "desktop" / "desktop.log");
  std::ofstream(index, std::ios::trunc) << good;
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(10));
  send("feed docs " + index.string());
  EXPECT_EQ(result("call window_docs_path local s1 w1"), "s1/w1");

  auto width = result("call sidebar_label_width 300 0 0 1 0 0 0");
  EXPECT_EQ(width["icon"], true);
  EXPECT_NEAR(width["width"].get<double>(), 203.0, 1e-3);

  // ✕ on a session kelm cannot end by that name says why.
  send("call end_session local x/y");
  EXPECT_EQ(state()["sidebar_notice"], "invalid session name: x/y");
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

}  // namespace

namespace {

// This machine's agent as the tick finds it: a kelm whose sessions read
// fails is still there while its agent.json is; once the record is gone
// too, the agent stopped.
class LocalAgentGone : public Offline {
 protected:
  std::unique_ptr<kelm::testkit::Served> fake;
  void SetUp() override {
    Offline::SetUp();
    fake = std::make_unique<kelm::testkit::Served>([](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
      if (r.path == "/api/version") return kelm::httpd::text(w, 200, R"({"version":"1.0.0","slug":"here"})");
      kelm::httpd::text(w, 500, "no\n");
    });
    std::ofstream(home / "agent.json", std::ios::trunc) << R"({"pid":1,"port":)" << fake->server->port()
                                                         << R"(,"token":"t","session":"bars","version":"1.0.0","runtime":"r"})";
  }
  void TearDown() override {
    stop_share();
    fake.reset();
  }
};

TEST_F(LocalAgentGone, AFailedSessionsReadWithoutTheRecordStopsIt) {
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  send("activate on");
  ASSERT_EQ(state()["local_agent_kind"], "ready") << state().dump();
  // A pass of the tick while the record is there changes nothing.
  send("advance 3000");
  EXPECT_EQ(state()["local_agent_kind"], "ready");
  fs::remove(home / "agent.json");
  send("advance 3000");
  auto s = state();
  EXPECT_EQ(s["local_agent_kind"], "failed");
  EXPECT_EQ(s["local_agent"], "kelm stopped on this machine");
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

// Owners' pictures as the windows name their repositories: from the cache
// of the last week, once per owner, and only what decodes.
class OwnerPictures : public LocalAgentGone {};

TEST_F(OwnerPictures, ComeFromTheCacheOncePerOwnerAndOnlyWhenTheyDecode) {
  fs::create_directories(home / "desktop" / "avatars");
  // A 1×1 PNG, and a file that starts as one but is not.
  const unsigned char png[] = {0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0,    0,    0,    0x0d, 'I',  'H',
                               'D',  'R',  0,    0,    0,    1,    0,    0,    0,    1,    8,    6,    0,    0,
                               0,    0x1f, 0x15, 0xc4, 0x89, 0,    0,    0,    0x0d, 'I',  'D',  'A',  'T',  0x78,
                               0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0,    5,    0,    1,    0xff, 0x89, 0x99,
                               0x3d, 0x1d, 0,    0,    0,    0,    'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};
  std::ofstream(home / "desktop" / "avatars" / "owner.img", std::ios::binary)
      .write(reinterpret_cast<const char*>(png), sizeof png);
  std::ofstream(home / "desktop" / "avatars" / "broken.img", std::ios::binary) << "\x89PNG\r\n\x1a\nno more";
  desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, offline_env(), dir.string());
  ASSERT_TRUE(desk->started());
  send("settle");
  ASSERT_EQ(state()["local_agent_kind"], "ready") << state().dump();
  auto windows = dir / "windows.json";
  std::ofstream(windows) << R"([{"index":0,"id":"@0","repo":"Owner/app"},{"index":1,"id":"@1","repo":"owner/lib"},)"
                         << R"({"index":2,"id":"@2","repo":"broken/x"},{"index":3,"id":"@3","repo":"-dash/x"},)"
                         << R"({"index":4,"id":"@4","repo":"norepo"}])";
  send("feed windows local bars " + windows.string());
  send("settle");
  nlohmann::json got;
  for (auto& line : send("call avatars"))
    if (line.contains("result")) got = line["result"];
  EXPECT_EQ(got, nlohmann::json::parse(R"({"broken":false,"owner":true})"));
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

}  // namespace
