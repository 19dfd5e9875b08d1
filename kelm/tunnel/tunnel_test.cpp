// The route child's log, the address in it, the keeper's restart loop and
// its reachability watch, with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tunnel/tunnel.hpp"

namespace {

using namespace kelm;
using namespace kelm::tunnel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Tunnel, WatchFindsTheAddressOnceAcrossWrites) {
  std::string copied;
  std::vector<std::string> found;
  Watch w([&](std::string_view b) { copied.append(b); }, [&](const std::string& u) { found.push_back(u); });
  w.write("INF Requesting new quick Tunnel on https://api.trycloudflare.com...\n");
  w.write("INF |  https://calm-");
  EXPECT_TRUE(found.empty());
  w.write("river-42.trycloudflare.com  |\nINF again https://other-one.trycloudflare.com\n");
  EXPECT_EQ(found, std::vector<std::string>{"https://calm-river-42.trycloudflare.com"});
  EXPECT_NE(copied.find("other-one"), std::string::npos);

  std::vector<std::string> relay;
  Watch r(nullptr, [&](const std::string& u) { relay.push_back(u); });
  r.write(std::string(10000, 'x') + "\nrelay url: https://m1.relay.example:8443/some/path/\n");
  EXPECT_EQ(relay, std::vector<std::string>{"https://m1.relay.example:8443"});
}

TEST(Tunnel, FollowerCopiesAndCutsALargeLog) {
  std::string dir = testkit::tempDir("kelm-follow");
  std::string path = tunnelLogPath(dir, 7681);
  auto fd = openTunnelLog(path);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::mutex mu;
  std::string seen;
  Signal stop;
  std::thread follower([&] {
    followLog(path, 0, [&](std::string_view b) {
      std::lock_guard lk(mu);
      seen.append(b);
    }, 20ms, stop);
  });
  std::string big((1 << 20) + 100, 'a');
  ASSERT_EQ(::write(*fd, big.data(), big.size()), ssize_t(big.size()));
  EXPECT_TRUE(testkit::eventually([&] { return fileSize(path) == 0; }));
  ASSERT_EQ(::write(*fd, "after\n", 6), 6);
  EXPECT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == big.size() + 6 && seen.ends_with("after\n");
  }));
  stop.close();
  follower.join();
  ::close(*fd);
  fs::remove_all(dir);
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A keeper whose children are real programs that end by themselves.
std::shared_ptr<Keeper> shortLived(const std::string& dir, const std::string& script, LogLines& log) {
  auto k = std::make_shared<Keeper>();
  k->delays = {10ms, 20ms, 50ms};
  k->steady = 70ms;
  k->logf = log.sink();
  k->binary = [] { return std::string("/bin/sh"); };
  k->start = [dir, script](const std::string& program) {
    return startTunnel(program, {"-c", script}, tunnelLogPath(dir, 1), nullptr, nullptr);
  };
  return k;
}

TEST(Tunnel, KeeperRestartsWithItsBackOff) {
  std::string dir = testkit::tempDir("kelm-keeper");
  LogLines log;
  auto k = shortLived(dir, "exit 3", log);
  EXPECT_EQ(k->status().to_json().dump(), R"({"state":"down"})");
  std::thread loop([k] { k->run(nullptr); });
  ASSERT_TRUE(testkit::eventually([&] { return log.matching("restarted").size() >= 6; }));
  auto status = k->status();
  if (status.state == "down") {
    EXPECT_GT(status.downSince, 0);
  }
  k->end();
  loop.join();
  auto waits = log.matching("starting cloudflared in");
  ASSERT_GE(waits.size(), 6u);
  const char* want[] = {"  starting cloudflared in 10ms (attempt 1)", "  starting cloudflared in 20ms (attempt 2)",
                        "  starting cloudflared in 50ms (attempt 3)", "  starting cloudflared in 70ms (attempt 4)",
                        "  starting cloudflared in 70ms (attempt 5)"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(waits[i], want[i]);
  auto downs = log.matching("tunnel down after");
  ASSERT_FALSE(downs.empty());
  EXPECT_TRUE(downs[0].starts_with("  cloudflared (pid ")) << downs[0];
  EXPECT_NE(downs[0].find(") exited: exit status 3 -- tunnel down after 0s, restarting"), std::string::npos)
      << downs[0];
  // Ended during a wait it says so; ended while a child ran it just returns.
  EXPECT_LE(log.matching("not restarting cloudflared: the agent is stopping").size(), 1u);
  fs::remove_all(dir);
}

TEST(Tunnel, AHealthyChildResetsTheBackOff) {
  std::string dir = testkit::tempDir("kelm-keeper");
  LogLines log;
  auto k = shortLived(dir, "exit 0", log);
  k->healthy = 0ms;
  std::thread loop([k] { k->run(nullptr); });
  ASSERT_TRUE(testkit::eventually([&] { return log.matching("restarted").size() >= 4; }));
  k->end();
  loop.join();
  auto waits = log.matching("starting cloudflared in");
  EXPECT_EQ(waits[0], "  starting cloudflared in 10ms (attempt 1)");
  for (std::size_t i = 1; i + 1 < waits.size(); ++i) EXPECT_EQ(waits[i], "  starting cloudflared in 10ms (attempt 1)");
  EXPECT_NE(log.matching("tunnel down after")[0].find(") exited -- tunnel down after"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Tunnel, StatusFollowsTheChildAndEndIsOnce) {
  std::string dir = testkit::tempDir("kelm-keeper");
  auto s = startTunnel("/bin/sh", {"-c", "echo 'relay url: https://r.example:8443'; exec sleep 60"},
                       tunnelLogPath(dir, 2), nullptr, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  auto [child, exit] = *s;
  Keeper k;
  k.set(child);
  ASSERT_TRUE(testkit::eventually([&] { return k.status().state == "up"; })) << k.status().state;
  EXPECT_EQ(k.status().url, "https://r.example:8443");
  EXPECT_EQ(k.status().pid, child->pid);
  k.setUnreachable("https://r.example:8443");
  EXPECT_EQ(k.status().state, "unreachable");
  EXPECT_EQ(k.end(), child);
  EXPECT_EQ(k.end(), child);
  EXPECT_TRUE(k.quit.closed());
  EXPECT_TRUE(child->alive());
  child->stop();
  EXPECT_TRUE(exit->fired.waitFor(10s));
  EXPECT_EQ(exit->error, "signal: terminated");
  EXPECT_FALSE(fs::exists(tunnelLogPath(dir, 2)));
  EXPECT_EQ(k.status().state, "down");
  fs::remove_all(dir);
}

TEST(Tunnel, AnAdoptedChildIsFollowedByItsPid) {
  RunOptions o;
  o.argv = {"sleep", "60"};
  auto p = start(o);
  ASSERT_TRUE(p);
  auto [child, exit] = adoptTunnel(p->pid(), "https://a-b.trycloudflare.com", 50ms);
  EXPECT_TRUE(child->alive());
  EXPECT_EQ(child->URL(), "https://a-b.trycloudflare.com");
  p->kill(SIGKILL);
  p->wait();
  EXPECT_TRUE(exit->fired.waitFor(10s));
  EXPECT_EQ(exit->error, "");
  EXPECT_FALSE(child->alive());
  EXPECT_TRUE(watchPID(0, 50ms).closed());
}

TEST(Tunnel, AQuickTunnelThatStaysDeadIsReplacedThenLeft) {
  std::string dir = testkit::tempDir("kelm-reach");
  LogLines log;
  auto k = std::make_shared<Keeper>();
  k->delays = {10ms};
  k->steady = 10ms;
  k->reachEvery = 10ms;
  k->logf = log.sink();
  std::atomic<int> n{0}, lost{0};
  k->binary = [] { return std::string("/bin/sh"); };
  k->start = [&, dir](const std::string& program) {
    std::string url = "https://dead-" + std::to_string(++n) + ".trycloudflare.com";
    return startTunnel(program, {"-c", "echo " + url + "; exec sleep 60"}, tunnelLogPath(dir, 3), nullptr, nullptr);
  };
  k->lost = [&] { ++lost; };
  std::atomic<int> looked{0};
  k->look = [&](const std::string&) {
    ++looked;
    return std::pair<Reach, std::string>{kDead, "its name is not in DNS any more"};
  };
  std::thread loop([k] { k->run(nullptr); });
  ASSERT_TRUE(testkit::eventually([&] { return !log.matching("not starting another").empty(); }));
  auto replaced = log.matching("-- starting a new one");
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(replaced[0], "  tunnel https://dead-1.trycloudflare.com does not answer from outside (its name is not in DNS "
                         "any more) -- starting a new one (1 of 3)");
  EXPECT_EQ(log.matching("not starting another")[0],
            "  tunnel https://dead-4.trycloudflare.com does not answer from outside (its name is not in DNS any "
            "more), nor did the 3 before it -- not advertising it and not starting another; kelm restart to try again");
  EXPECT_EQ(k->status().state, "unreachable");
  // The fourth stays running, with one line however long it stays dead.
  int before = looked;
  ASSERT_TRUE(testkit::eventually([&] { return looked > before + 5; }));
  EXPECT_EQ(log.matching("not starting another").size(), 1u);
  EXPECT_GE(lost.load(), 4 + 3);
  auto last = k->end();
  loop.join();
  last->stop();
  fs::remove_all(dir);
}

TEST(Tunnel, RelayAddressesAreNeverTested) {
  std::string dir = testkit::tempDir("kelm-reach");
  auto s = startTunnel("/bin/sh", {"-c", "echo 'relay url: https://r.example'; exec sleep 60"}, tunnelLogPath(dir, 4),
                       nullptr, nullptr);
  ASSERT_TRUE(s);
  auto k = std::make_shared<Keeper>();
  k->reachEvery = 10ms;
  std::atomic<int> looked{0};
  k->look = [&](const std::string&) {
    ++looked;
    return std::pair<Reach, std::string>{kDead, "x"};
  };
  k->logf = [](const std::string&) {};
  k->set(s->first);
  std::thread loop([k, e = s->second] { k->run(e); });
  ASSERT_TRUE(testkit::eventually([&] { return k->status().state == "up"; }));
  std::this_thread::sleep_for(200ms);  // twenty periods of the watch
  EXPECT_EQ(looked.load(), 0);
  k->end();
  loop.join();
  s->first->stop();
  fs::remove_all(dir);
}

}  // namespace
