// Slow work beside the short answers, through the agent as a user runs it:
// uploads whose bodies stall, git views in a checkout whose clean filter
// waits and CI views whose gh waits take their own limited threads, and
// /api/sessions still answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/raw.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;
using namespace std::chrono_literals;

struct SlowAgent : testkit::AgentProcess {
  SlowAgent() : AgentProcess(KELM_BIN) {}
  // A short answer, with a limit only a hang reaches: the slow work is held
  // until the test lets it go.
  long sessions() const {
    auto r = http::send({"GET", url("/api/sessions"), {}, "", 60s});
    return r ? r->status : 0;
  }
};

int filesUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

TEST(SlowWork, StalledUploadsLeaveTheApiAnswering) {
  SlowAgent a;
  a.start();
  // More bodies than the server has workers, each stalling after 1 kB, as
  // phones uploading over a bad link.
  std::string req =
      "POST /api/upload?name=notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 1048576\r\n\r\n" +
      std::string(1024, 'a');
  std::vector<std::unique_ptr<testkit::RawClient>> stalled;
  for (int i = 0; i < 12; ++i) stalled.push_back(std::make_unique<testkit::RawClient>(a.port, req));
  std::string uploads = a.home + "/uploads";
  ASSERT_TRUE(testkit::within([&] { return filesUnder(uploads) == 12; }, 60s)) << filesUnder(uploads);
  {
    // A byte now and then keeps every body within the server's wait for
    // more, however long a loaded machine takes to answer below: the
    // uploads stay open until they are closed.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::thread trickle([&] {
      std::unique_lock l(mu);
      while (!cv.wait_for(l, 2s, [&] { return answered; }))
        for (auto& c : stalled) c->send("a");
    });
    const long status = a.sessions();
    {
      std::lock_guard l(mu);
      answered = true;
    }
    cv.notify_all();
    trickle.join();
    EXPECT_EQ(status, 200);
  }
  // None had ended when the answer came: it waited on none of them.
  EXPECT_EQ(filesUnder(uploads), 12);
  // A body that breaks off leaves nothing behind.
  for (auto& c : stalled) c->close();
  EXPECT_TRUE(testkit::within([&] { return filesUnder(uploads) == 0; }, 60s)) << filesUnder(uploads);
}

TEST(SlowWork, ASlowCleanFilterLeavesTheApiAnswering) {
  SlowAgent a;
  a.start();
  std::string repo = a.dir + "/repo", marks = a.dir + "/marks";
  fs::create_directories(repo);
  fs::create_directories(marks);
  auto git = [&](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"git", "-C", repo};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = a.env();
    auto r = run(o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  };
  git({"init", "-q"});
  git({"config", "user.email", "t@example.com"});
  git({"config", "user.name", "t"});
  std::ofstream(repo + "/notes.txt") << "one\n";
  git({"add", "notes.txt"});
  git({"commit", "-qm", "one"});
  // A clean filter that waits until the test lets it go (real git config),
  // and leaves a mark while it runs.
  std::string filter = a.dir + "/slow-clean";
  std::ofstream(filter) << "m='" << marks << "'\ntouch \"$m/run.$$\"\ni=0\n"
                        << "while [ ! -e \"$m/release\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                        << "rm -f \"$m/run.$$\"\nexec cat\n";
  git({"config", "filter.slow.clean", "sh " + filter});
  std::ofstream(repo + "/.gitattributes") << "*.txt filter=slow\n";
  std::ofstream(repo + "/notes.txt") << "one\ntwo\n";
  std::string pane = a.runTmux({"new-window", "-t", "=s1:", "-c", repo, "-P", "-F", "#{pane_id}"});
  ASSERT_FALSE(pane.empty());

  std::atomic<int> ok{0};
  std::vector<std::thread> diffs;
  for (int i = 0; i < 12; ++i)
    diffs.emplace_back([&] {
      auto r = http::send({"GET", a.url("/api/git/diff?pane=" + query_escape(pane)), {}, "", 60s});
      if (r && r->status == 200 && r->body.find("notes.txt") != std::string::npos) ++ok;
    });
  auto running = [&] { return filesUnder(marks); };
  ASSERT_TRUE(testkit::within([&] { return running() >= 3; }, 60s)) << running();
  EXPECT_EQ(a.sessions(), 200);
  // The git views have a limit of their own, well below the server's workers.
  EXPECT_LE(running(), 3);
  std::ofstream(marks + "/release") << "";
  for (auto& t : diffs) t.join();
  EXPECT_EQ(ok, 12);
}

TEST(SlowWork, ASlowGhLeavesTheApiAnswering) {
  SlowAgent a;
  std::string marks = a.dir + "/marks";
  fs::create_directories(marks);
  // A gh that waits until the test lets it go, and leaves a mark while it
  // runs; then it answers as a signed-in gh with no runs.
  std::string gh = a.path + "/gh";
  std::ofstream(gh) << "#!/bin/sh\nm='" << marks << "'\ntouch \"$m/run.$$\"\ni=0\n"
                    << "while [ ! -e \"$m/release\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    << "rm -f \"$m/run.$$\"\n"
                    << "case \"$1 $2\" in\n"
                    << "  'auth status') echo 'Logged in to github.com'; exit 0 ;;\n"
                    << "  'run list') echo '[]'; exit 0 ;;\n"
                    << "esac\nexit 1\n";
  fs::permissions(gh, fs::perms::owner_all);
  a.start();
  std::string repo = a.dir + "/repo";
  fs::create_directories(repo);
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        {"remote", "add", "origin", "https://github.com/Owner/Repo.git"}}) {
    RunOptions o;
    o.env = a.env();
    o.argv = {"git", "-C", repo};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run(o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }
  std::string pane = a.runTmux({"new-window", "-t", "=s1:", "-c", repo, "-P", "-F", "#{pane_id}"});
  ASSERT_FALSE(pane.empty());

  std::atomic<int> ok{0};
  std::vector<std::thread> asks;
  for (int i = 0; i < 12; ++i)
    asks.emplace_back([&] {
      auto r = http::send({"GET", a.url("/api/actions?pane=" + query_escape(pane)), {}, "", 60s});
      if (r && r->status == 200 && r->body.find("\"runs\":[]") != std::string::npos) ++ok;
    });
  auto running = [&] { return filesUnder(marks); };
  ASSERT_TRUE(testkit::within([&] { return running() >= 4; }, 60s)) << running();
  EXPECT_EQ(a.sessions(), 200);
  // The CI calls have a limit of their own, well below the server's workers.
  EXPECT_LE(running(), 4);
  std::ofstream(marks + "/release") << "";
  for (auto& t : asks) t.join();
  EXPECT_EQ(ok, 12);
}

// A forge that answers only when let go, over TLS as the real ones do.
struct SlowForge {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = true;
  int waiting = 0;
  testkit::Served plain{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::unique_lock lk(mu);
      ++waiting;
      cv.wait(lk, [&] { return !holding; });
      --waiting;
    }
    // A GitLab group's record, then its picture.
    if (r.path.starts_with("/api/v4/groups/")) {
      std::string owner = r.path.substr(15);
      return httpd::writeJSON(w, 200, Json{{"avatar_url", base + "/pictures/" + owner + ".png"}});
    }
    w.write(std::string("\x89PNG\r\n\x1A\n", 8) + r.path);
  }};
  testkit::TestCA ca = testkit::TestCA::Make();
  testkit::TlsFront front{ca, plain.server->port()};
  std::string host = "gitlab.localhost:" + std::to_string(front.port());
  std::string base = "https://" + host;
  ~SlowForge() { release(); }
  void release() {
    std::lock_guard lk(mu);
    holding = false;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

TEST(SlowWork, ASlowForgeLeavesTheApiAnswering) {
  SlowForge forge;
  SlowAgent a;
  a.extraEnv = {{"SSL_CERT_FILE", forge.ca.caFile}};
  a.start();
  // Twelve windows, each in a checkout of another owner on the forge.
  for (int i = 0; i < 12; ++i) {
    std::string repo = a.dir + "/repo" + std::to_string(i);
    fs::create_directories(repo);
    RunOptions o;
    o.env = a.env();
    o.argv = {"git", "-C", repo, "init", "-q"};
    ASSERT_TRUE(run(o));
    o.argv = {"git", "-C", repo, "remote", "add", "origin", forge.base + "/owner" + std::to_string(i) + "/r.git"};
    ASSERT_TRUE(run(o));
    a.runTmux({"new-window", "-t", "=s1:", "-c", repo});
  }
  // The window list notes the owners as seen.
  ASSERT_TRUE(testkit::within(
      [&] {
        auto w = http::send({"GET", a.url("/api/windows?session=s1"), {}, "", 30s});
        return w && w->body.find("owner11") != std::string::npos;
      },
      30s));
  std::atomic<int> pictures{0};
  std::vector<std::thread> asks;
  for (int i = 0; i < 12; ++i)
    asks.emplace_back([&, i] {
      std::string key = "gitlab:" + forge.host + "/owner" + std::to_string(i);
      auto r = http::send({"GET", a.url("/api/avatar?forge=" + query_escape(key)), {}, "", 60s});
      if (r && r->status == 200 && r->header("content-type") == "image/png") ++pictures;
    });
  ASSERT_TRUE(testkit::within([&] { return forge.count() >= 4; }, 30s)) << forge.count();
  EXPECT_EQ(a.sessions(), 200);
  // The fetches have a limit of their own, well below the server's workers.
  EXPECT_LE(forge.count(), 4);
  forge.release();
  for (auto& t : asks) t.join();
  EXPECT_EQ(pictures, 12);
}

}  // namespace
