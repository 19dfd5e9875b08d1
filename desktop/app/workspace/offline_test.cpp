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

namespace {

namespace fs = std::filesystem;

// Connections made to the listener and not yet taken; each is taken.
int connections_made(const kelm::testkit::SilentListener& l) {
  ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  int n = 0;
  for (int c; (c = ::accept(l.fd, nullptr, nullptr)) >= 0; n++) ::close(c);
  return n;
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
  for (const char* want : {"click ID COUNT", "click ID", "state", "drop X Y PATHS_JSON", "help"})
    EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want << " in " << list.dump();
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
