#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kelm/agent/keptinfo.hpp"
#include "kelm/agent/options.hpp"
#include "kelm/agent/records.hpp"
#include "kelm/agent/router.hpp"
#include "kelm/base/files.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::agent;
namespace fs = std::filesystem;

TEST(AgentOptions, Parse) {
  unsetenv("VARLITH_TOKEN");
  setenv("SHELL", "/bin/zsh", 1);
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  } cases[] = {
      {{}, [](const Options& o) {
         EXPECT_EQ(o.mux, "auto");
         EXPECT_EQ(o.command, "/bin/zsh");
         EXPECT_EQ(o.session, "default");
         EXPECT_EQ(o.port, 7681);
         EXPECT_EQ(o.bind, "127.0.0.1");
       }},
      {{"--command", "htop"}, [](const Options& o) { EXPECT_EQ(o.mux, "none"); EXPECT_EQ(o.command, "htop"); }},
      {{"--mux", "tmux", "--command", "htop"}, [](const Options& o) { EXPECT_EQ(o.mux, "tmux"); }},
      {{"--command", "htop", "--mux", "zellij"}, [](const Options& o) { EXPECT_EQ(o.mux, "zellij"); }},
      {{"--port"}, [](const Options& o) { EXPECT_EQ(o.port, 0); }},
      {{"-p", "abc"}, [](const Options& o) { EXPECT_EQ(o.port, 0); }},
      {{"--session", "-x"}, [](const Options& o) { EXPECT_EQ(o.session, "-x"); }},
      {{"--base", "work", "--bogus", "-s", "w2"}, [](const Options& o) { EXPECT_EQ(o.session, "w2"); }},
      {{"--tunnel-job", "18446744073709551615", "--adopt-tunnel", "-3", "--takeover"},
       [](const Options& o) {
         EXPECT_EQ(o.tunnelJob, 18446744073709551615ull);
         EXPECT_EQ(o.adoptPID, -3);
         EXPECT_TRUE(o.takeover);
       }},
      {{"--token", "t2"}, [](const Options& o) { EXPECT_EQ(o.token, "t2"); }},
  };
  for (const auto& c : cases) c.check(parseArgs(c.args));
  setenv("VARLITH_TOKEN", "fromenv", 1);
  EXPECT_EQ(parseArgs({}).token, "fromenv");
  EXPECT_EQ(parseArgs({"--token", "x"}).token, "x");
  unsetenv("VARLITH_TOKEN");
  unsetenv("SHELL");
  EXPECT_EQ(parseArgs({}).command, "bash");
  EXPECT_EQ(listenAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(listenAddress("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(AgentOptions, HelpExitsZero) {
  EXPECT_EXIT(parseArgs({"--port", "9000", "--help"}), ::testing::ExitedWithCode(0), "");
}

TEST(AgentOptions, TtydNeverTakesTheAgentsPort) {
  // The system may offer the port just probed for the agent again, as the
  // agent binds it only after ttyd is up.
  std::vector<int> offers{7700, 7700, 7701};
  std::size_t next = 0;
  EXPECT_EQ(ttydPortBeside(7700, [&](int) { return offers[next++]; }), 7701);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(ttydPortBeside(7700, [](int fallback) { return fallback == 7701 ? 7700 : -1; }), 7701);
  int p = ttydPortBeside(7700);
  EXPECT_GT(p, 0);
  EXPECT_NE(p, 7700);
}

// A port held for ttyd is no one else's to bind, and still ttyd's to listen
// on (it binds with SO_REUSEADDR) while held.
TEST(AgentOptions, AHeldPortIsOnlyItsServersToTake) {
  auto bindTo = [](int port, bool reuse) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return std::pair{s, rc};
  };
  PortHold held = holdPortBeside(7700);
  ASSERT_GT(held.port(), 0);
  EXPECT_NE(held.port(), 7700);
  auto [other, otherRc] = bindTo(held.port(), false);
  EXPECT_NE(otherRc, 0) << "another program bound the held port";
  ::close(other);
  EXPECT_FALSE(ttydListening(held.port(), std::chrono::milliseconds(0))) << "a hold does not listen";
  auto [server, serverRc] = bindTo(held.port(), true);
  ASSERT_EQ(serverRc, 0);
  ASSERT_EQ(::listen(server, 4), 0);
  int port = held.port();
  held.release();
  EXPECT_TRUE(ttydListening(port, std::chrono::seconds(30)));
  ::close(server);
}

struct TempHome {
  std::string path;
  TempHome() {
    std::string t = kelm::testkit::tempTemplate("kelm-agent");
    path = mkdtemp(t.data());
    setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    unsetenv("VARLITH_HOME");
    fs::remove_all(path);
  }
};

TEST(AgentRecords, IsTtydOn) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool want;
  } cases[] = {
      {{"/opt/x/ttyd", "-i", "lo", "-p", "7682"}, 7682, true},
      {{"ttyd.exe", "-p", "7682", "-W"}, 7682, true},
      {{"/opt/x/ttyd", "-p", "7683"}, 7682, false},
      {{"/bin/sh", "-p", "7682"}, 7682, false},
      {{"/opt/ttyd", "-p"}, 7682, false},
      {{"/opt/ttyd", "-p", "07682"}, 7682, false},
      {{}, 7682, false},
      {{"/opt/ttyd", "-p", "0"}, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTtydOn(c.args, c.port), c.want);
}

TEST(AgentRecords, LiveRecordsAndReaping) {
  TempHome h;
  ASSERT_TRUE(WriteRecord(getpid(), 7000, "main", 5, 0, 0));
  EXPECT_EQ(*kelm::read_file(RecordPath(7000)),
            "{\n  \"pid\": " + std::to_string(getpid()) + ",\n  \"port\": 7000,\n  \"session\": \"main\",\n"
            "  \"startedAt\": 5\n}");
  // A dead agent whose ttyd pid now belongs to an ordinary program: left alone.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", (char*)nullptr);
    _exit(1);
  }
  ASSERT_TRUE(WriteRecord(dead, 7001, "w", 1, other, 7682));
  ASSERT_TRUE(kelm::write_file_atomic(h.path + "/agents/7002.json", "{bad"));
  ASSERT_TRUE(kelm::write_file_atomic(h.path + "/agents/notes.txt", "x"));
  ASSERT_TRUE(WriteRecord(0, 7003, "z", 1, 0, 0));

  reapStaleTtyd();
  EXPECT_FALSE(fs::exists(RecordPath(7001)));  // dead agent: treated
  EXPECT_TRUE(fs::exists(h.path + "/agents/7002.json"));
  EXPECT_TRUE(fs::exists(RecordPath(7003)));   // pid 0 is left to LiveRecords
  EXPECT_EQ(kill(other, 0), 0);                 // not a ttyd: untouched

  auto live = LiveRecords();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].port, 7000);
  EXPECT_FALSE(fs::exists(h.path + "/agents/7002.json"));
  EXPECT_FALSE(fs::exists(RecordPath(7003)));
  EXPECT_TRUE(fs::exists(h.path + "/agents/notes.txt"));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST(AgentRouter, SameOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {{{"sec-fetch-site", "cross-site"}, {"x-varlith-token", "t"}}, true},
      {{}, true},
      {{{"origin", "http://LOCALHOST:7681"}}, true},
      {{{"origin", "http://localhost:7682"}}, false},
      {{{"origin", "null"}}, false},
      {{{"origin", "http://"}}, false},
      {{{"sec-fetch-site", "same-site"}}, false},
      {{{"sec-fetch-site", "none"}}, true},
      {{{"sec-fetch-site", "same-origin"}, {"origin", "http://localhost:7681"}}, true},
  };
  for (const auto& c : cases) {
    kelm::httpd::Request r;
    r.host = "localhost:7681";
    for (auto& [k, v] : c.headers) r.header.add(k, v);
    EXPECT_EQ(sameOrigin(r), c.want) << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST(AgentRouter, MachineName) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"My_Laptop.local", "my-laptop-local"},
      {"--x--", "x"},
      {"***", "machine"},
      {"abcdefghijabcdefghijabcdefghij-extra", "abcdefghijabcdefghijabcdefghij-e"},
  };
  for (const auto& c : cases) {
    setenv("VARLITH_MACHINE", c.in, 1);
    EXPECT_EQ(MachineName(), c.want);
  }
  unsetenv("VARLITH_MACHINE");
  EXPECT_FALSE(MachineName().empty());
}


// A record that reads files, for the version answer on the I/O thread: kept
// in memory for a second, older ones left to the worker, taken again at once
// after the service changed something.
TEST(KeptInfo, AnswersFromMemoryWithinASecondAndLeavesOlderToTheWorker) {
  struct Counted : Routes, InfoAbility {
    std::atomic<int> n{0};
    bool ServeHTTP(ResponseWriter&, Request& r) override { return r.path == "/x"; }
    kelm::Json Info() const override { return kelm::Json{{"n", ++const_cast<std::atomic<int>&>(n)}}; }
  };
  struct Writer : ResponseWriter {
    kelm::httpd::Headers h;
    kelm::httpd::Headers& header() override { return h; }
    void write_header(int) override {}
    void write(std::string_view) override {}
    bool take_over(kelm::httpd::UpgradeHandler) override { return false; }
    bool wrote_header() const override { return false; }
  };
  auto inner = std::make_shared<Counted>();
  KeptInfo kept(inner);
  EXPECT_FALSE(kept.InfoNow());  // nothing kept yet: the worker asks
  EXPECT_EQ(kept.Info()["n"], 1);
  ASSERT_TRUE(kept.InfoNow());
  EXPECT_EQ((*kept.InfoNow())["n"], 1);
  EXPECT_EQ(inner->n, 1);  // within the second, memory answers
  Writer w;
  Request post;
  post.method = "POST";
  post.path = "/x";
  ASSERT_TRUE(kept.ServeHTTP(w, post));
  EXPECT_EQ((*kept.InfoNow())["n"], 2);
  EXPECT_EQ(kept.Info()["n"], 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(kept.InfoNow());  // past the second: the worker reads afresh
}

// A record whose file another process writes: the kept copy goes the moment
// the file changes, even within its second.
TEST(KeptInfo, AChangeInAWatchedFolderEndsTheKeptRecordAtOnce) {
  std::string dir = kelm::testkit::tempDir("kelm-kept");
  ASSERT_FALSE(dir.empty());
  std::string file = dir + "/upgrade.json";
  ASSERT_TRUE(kelm::write_file_atomic(file, "checking"));
  struct Reads : Routes, InfoAbility {
    std::string path;
    bool ServeHTTP(ResponseWriter&, Request&) override { return false; }
    kelm::Json Info() const override { return kelm::Json{{"state", kelm::read_file(path).value_or("")}}; }
  };
  auto inner = std::make_shared<Reads>();
  inner->path = file;
  KeptInfo kept(inner, {dir});
  EXPECT_EQ(kept.Info()["state"], "checking");
  ASSERT_TRUE(kept.InfoNow());
  ASSERT_TRUE(kelm::write_file_atomic(file, "failed"));  // as the upgrade's own process does
  EXPECT_FALSE(kept.InfoNow());
  EXPECT_EQ(kept.Info()["state"], "failed");
  ASSERT_TRUE(kept.InfoNow());
  EXPECT_EQ((*kept.InfoNow())["state"], "failed");
  // A file elsewhere changes nothing.
  std::string other = kelm::testkit::tempDir("kelm-kept-other");
  ASSERT_TRUE(kelm::write_file_atomic(other + "/x", "y"));
  EXPECT_TRUE(kept.InfoNow());
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(other);
}

}  // namespace
