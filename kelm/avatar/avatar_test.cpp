/*
 * Runs the avatar service over HTTP against Forge, a local server that plays the hosting sites and
 * counts what it is asked. Fixture points the service at that server, at a temporary cache
 * directory, at a clock the tests move by hand and at a set of known keys. A test sets the forge's
 * answers, asks through Fixture::ask, then checks both the reply and the number of requests that
 * reached the forge. Those counts tell a cached, shared or refused answer from a fetched one.
 */
#include "kelm/avatar/avatar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::avatar {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The eight-byte PNG signature and 40 filler bytes, 48 in all. The signature alone marks it as a
// picture, for nothing after it is valid PNG data.
const std::string kPNG = "\x89PNG\r\n\x1A\n"s + std::string(40, '\1');

// A local server of ours standing in for the code-hosting sites: every path it
// is asked is counted, and the answers are set per path.
struct Forge {
  // Guards hits, answers, holding and held, which the server's threads and the test both touch.
  // delayMs is atomic because the handler reads it without this lock.
  std::mutex mu;
  std::map<std::string, int> hits;
  std::map<std::string, std::tuple<int, std::string, std::string>> answers;  // status, body, location
  std::atomic<int> delayMs{0};
  // While holding, every request waits here, as at a forge that answers late.
  std::condition_variable cv;
  bool holding = false;
  int held = 0;
  // Declared after the members its handler uses, so they are built before the server starts and
  // outlive it at destruction.
  testkit::Served s{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    // The sleep comes before the lock is taken, so several slow requests can overlap and the test
    // can still read the counts.
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    {
      std::unique_lock lk(mu);
      // held is changed under mu, and the wait gives mu up, so waiting() sees just the requests
      // that are parked. When nothing is held back, the count goes up and down within one lock and
      // is not seen from outside.
      ++held;
      cv.wait(lk, [&] { return !holding; });
      --held;
    }
    // The raw path keeps escapes as they were sent, so a target set in a test must be spelled with
    // them, as in "/groups/grp%2Fsub".
    std::string target = r.raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
    // A target without a set answer gets 404; the GitLab test relies on this for the group lookup
    // of a user's name.
    std::tuple<int, std::string, std::string> a{404, "missing", ""};
    {
      std::lock_guard lk(mu);
      hits[target]++;
      if (auto it = answers.find(target); it != answers.end()) a = it->second;
    }
    if (!std::get<2>(a).empty()) w.header().set("location", std::get<2>(a));
    w.write_header(std::get<0>(a));
    w.write(std::get<1>(a));
  }};
  void set(const std::string& target, int status, std::string body, std::string location = "") {
    std::lock_guard lk(mu);
    answers[target] = {status, std::move(body), std::move(location)};
  }
  int total() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [k, v] : hits) n += v;
    return n;
  }
  // Asking for a target that was not hit adds an entry of 0, which leaves total() unchanged.
  int count(const std::string& t) {
    std::lock_guard lk(mu);
    return hits[t];
  }
  std::string base() { return s.url(""); }
  void hold(bool on) {
    std::lock_guard lk(mu);
    holding = on;
    cv.notify_all();
  }
  int waiting() {
    std::lock_guard lk(mu);
    return held;
  }
};

struct Fixture {
  std::string dir = testkit::tempDir("kelm-avatar");
  Forge forge;
  // The keys the service is told it has seen, all in lower case. A test with other names must
  // insert them first, or they are refused.
  std::set<std::string> seen{"github:github.com/octo", "gitlab:gitlab.example.com/grp/sub",
                             "gitlab:gitlab.example.com/alice", "gitlab:gitlab.example.com/nobody",
                             "github:github.com/big", "github:github.com/hops", "github:github.com/away",
                             "github:github.com/far"};
  // The service's idea of the present. It is a plain value read by request threads, so tests move
  // it while no request is running.
  Clock::time_point now = Clock::now();
  std::shared_ptr<Service> svc = std::make_shared<Service>();
  std::unique_ptr<testkit::Served> s;
  Fixture() {
    svc->Dir = dir + "/avatars";
    svc->Seen = [this](const std::string& k) { return seen.count(k) > 0; };
    // The argument is ignored, so each forge host leads to the local server.
    svc->Base = [this](const std::string&) { return forge.base(); };
    svc->Now = [this] { return now; };
    s = std::make_unique<testkit::Served>(svc);
  }
  // The server goes first, while the cache directory it works on still exists. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The key is escaped, so a '?' or "%2F" within it reaches the service as part of the key and not
  // as query syntax.
  http::Response ask(const std::string& key, const std::string& method = "GET") {
    return s->call(method, "/api/avatar?forge=" + query_escape(key));
  }
};

TEST(Avatar, KeysThatAreNotValidCostNoNetwork) {
  Fixture f;
  // Several of these break GitHub's own rules for names: at most 39 characters, no hyphen in front
  // and no two in a row. Others aim at the host, with a foreign name or an '@' in it.
  for (std::string key : std::vector<std::string>{"github:github.com/a/b", "gitlab:example.com/grp", "bitbucket:bitbucket.org/x",
                          "github:github.com/never-seen", "github:github.com/-bad", "github:github.com/a--b",
                          "github:github.com/" + std::string(40, 'a'), "gitlab:gitlab.example.com/x.git",
                          "gitlab:gitlab.example.com/a%2F..%2Fb", "github:github.com/a?x=1", "github:evil.com/a",
                          "gitlab:gitlab.example.com@evil.com/x", "github:github.com", "nokind"}) {
    auto r = f.ask(key);
    EXPECT_EQ(r.status, 404) << key;
    EXPECT_EQ(r.header("cache-control"), "no-store") << key;
  }
  EXPECT_EQ(f.forge.total(), 0);
  // The key is a known one here, so it is the method that is refused.
  EXPECT_EQ(f.s->call("POST", "/api/avatar?forge=github:github.com/octo").status, 405);
  EXPECT_EQ(f.s->call("POST", "/api/avatar").header("allow"), "GET, HEAD");
}

TEST(Avatar, FetchesCachesAndSharesOneFetch) {
  Fixture f;
  f.forge.set("/octo.png?size=64", 200, kPNG);
  // Keeps the first fetch open while the other threads arrive, so the count of 1 below shows a
  // shared fetch and not merely a cache hit.
  f.forge.delayMs = 300;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // seen holds this key in lower case alone, so a 200 shows that the key is lowered before it
      // is looked up and before the forge's path is built.
      auto r = f.ask("GitHub:GitHub.com/Octo");
      if (r.status == 200 && r.body == kPNG && r.header("content-type") == "image/png") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(f.forge.count("/octo.png?size=64"), 1);
  f.forge.delayMs = 0;
  // The cache file is named by the lower-case key alone.
  EXPECT_TRUE(fs::exists(f.svc->file("github:github.com/octo")));
  auto r = f.ask("github:github.com/octo");
  EXPECT_EQ(r.header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(f.forge.count("/octo.png?size=64"), 1);
  auto h = f.ask("github:github.com/octo", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "image/png");

  // A week later the picture is fetched again; when that fails the stale one serves.
  f.now += std::chrono::hours(24 * 8);
  // The copy is now eight days old, so the service asks again and meets the 500. The count goes
  // from 1 to 2 while the body is still the old picture.
  f.forge.set("/octo.png?size=64", 500, "down");
  r = f.ask("github:github.com/octo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPNG);
  EXPECT_EQ(f.forge.count("/octo.png?size=64"), 2);
  // The failure is remembered: no fetch within the hour.
  f.ask("github:github.com/octo");
  EXPECT_EQ(f.forge.count("/octo.png?size=64"), 2);
  // One minute past the hour, the remembered failure no longer counts and a third fetch goes out.
  f.now += std::chrono::minutes(61);
  f.ask("github:github.com/octo");
  EXPECT_EQ(f.forge.count("/octo.png?size=64"), 3);
}

TEST(Avatar, ASlowForgeHoldsNoWorker) {
  Fixture f;
  httpd::ServerOptions one;
  one.workers = 1;
  // Replaces the Fixture's server with one that has a single worker; both are given the same
  // service.
  f.s = std::make_unique<testkit::Served>(f.svc, one);
  // Twelve different keys, because requests for one key would share a single fetch and hide the
  // limit.
  for (int i = 0; i < 12; ++i) {
    f.seen.insert("github:github.com/slow" + std::to_string(i));
    f.forge.set("/slow" + std::to_string(i) + ".png?size=64", 200, kPNG);
  }
  f.forge.hold(true);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i)
    ts.emplace_back([&, i] {
      if (f.ask("github:github.com/slow" + std::to_string(i)).body == kPNG) ++ok;
    });
  // Only the service's own fetches reach the forge, and the server's one
  // worker still answers everything else.
  ASSERT_TRUE(testkit::within([&] { return f.forge.waiting() == 4; }, std::chrono::seconds(30)));
  EXPECT_EQ(f.s->call("GET", "/api/other").status, 404);
  // Still four after the other call was answered: the remaining eight wait inside the service and
  // have not gone to the forge.
  EXPECT_EQ(f.forge.waiting(), 4);
  f.forge.hold(false);
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 12);
}

TEST(Avatar, GitLabGroupThenUser) {
  Fixture f;
  // The slash between group and subgroup is escaped, since the API takes the whole path as one
  // segment. The JSON then names the picture, which is a second request.
  f.forge.set("/api/v4/groups/grp%2Fsub?with_projects=false", 200,
              Json{{"avatar_url", f.forge.base() + "/uploads/grp.png"}}.dump());
  f.forge.set("/uploads/grp.png", 200, kPNG);
  EXPECT_EQ(f.ask("gitlab:gitlab.example.com/grp/sub").status, 200);
  f.forge.set("/api/v4/users?username=alice", 200,
              Json::array({Json{{"avatar_url", f.forge.base() + "/uploads/alice.png"}}}).dump());
  f.forge.set("/uploads/alice.png", 200, kPNG);
  EXPECT_EQ(f.ask("gitlab:gitlab.example.com/alice").status, 200);
  // alice was tried as a group first, met the default 404, and was then looked up as a user.
  EXPECT_EQ(f.forge.count("/api/v4/groups/alice?with_projects=false"), 1);
  f.forge.set("/api/v4/users?username=nobody", 200, "[]");
  auto r = f.ask("gitlab:gitlab.example.com/nobody");
  EXPECT_EQ(r.status, 404);
  // Neither lookup found anyone. Unlike a refused key, which gets no-store, this miss may be kept
  // by the browser for ten minutes.
  EXPECT_EQ(r.header("cache-control"), "private, max-age=600");
}

TEST(Avatar, OnlyAllowedAddressesAndCappedSizes) {
  Fixture f;
  // A picture address on a host that is none of the allowed ones: refused unfetched.
  f.forge.set("/api/v4/groups/grp%2Fsub?with_projects=false", 200,
              Json{{"avatar_url", "https://evil.example.net/x.png"}}.dump());
  EXPECT_EQ(f.ask("gitlab:gitlab.example.com/grp/sub").status, 404);
  // A redirect to plain http elsewhere, or to a third hop, is not followed.
  f.forge.set("/away.png?size=64", 302, "", "http://gravatar.com/x.png");
  EXPECT_EQ(f.ask("github:github.com/away").status, 404);
  // The chain is hops, hop1, hop2, hop3. Two redirects are followed, so hop2 is asked once, and
  // its own redirect to hop3 is dropped although a picture waits there.
  f.forge.set("/hops.png?size=64", 302, "", "/hop1");
  f.forge.set("/hop1", 302, "", "/hop2");
  f.forge.set("/hop2", 302, "", "/hop3");
  f.forge.set("/hop3", 200, kPNG);
  EXPECT_EQ(f.ask("github:github.com/hops").status, 404);
  EXPECT_EQ(f.forge.count("/hop2"), 1);
  EXPECT_EQ(f.forge.count("/hop3"), 0);
  // Two hops are fine.
  f.forge.set("/far.png?size=64", 302, "", "/hop2b");
  // One relative and one absolute location, so both forms are followed; hop3 still answers with
  // the picture set above.
  f.forge.set("/hop2b", 302, "", f.forge.base() + "/hop3");
  EXPECT_EQ(f.ask("github:github.com/far").status, 200);
  // Exactly 1 MiB is a picture; one byte more is not.
  std::string big = kPNG + std::string((1 << 20) - kPNG.size(), 'x');
  f.forge.set("/big.png?size=64", 200, big);
  auto r = f.ask("github:github.com/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1u << 20);
  // With the file left in place, the good copy would still be fresh after two hours and would be
  // served instead of the oversized answer.
  fs::remove(f.svc->file("github:github.com/big"));
  f.now += std::chrono::hours(2);
  f.forge.set("/big.png?size=64", 200, big + "x");
  EXPECT_EQ(f.ask("github:github.com/big").status, 404);
  // What is not a picture is none.
  f.seen.insert("github:github.com/page");
  f.forge.set("/page.png?size=64", 200, "<html>");
  EXPECT_EQ(f.ask("github:github.com/page").status, 404);

  // allowed returns a check for one forge, given its kind, host and base address. The host must
  // end in a permitted name: "githubusercontent.com.evil.net" merely starts with one. Plain http
  // and a user part before the host are refused too.
  auto ok = allowed("github", "github.com", "https://github.com");
  EXPECT_TRUE(ok("https://avatars.githubusercontent.com/u/1"));
  EXPECT_TRUE(ok("https://www.gravatar.com/avatar/x"));
  EXPECT_TRUE(ok("https://sub.github.com/x"));
  EXPECT_FALSE(ok("http://avatars.githubusercontent.com/u/1"));
  EXPECT_FALSE(ok("https://githubusercontent.com.evil.net/x"));
  EXPECT_FALSE(ok("https://user@github.com/x"));
  // The githubusercontent.com hosts belong to the GitHub kind, so a GitLab forge may not point
  // there.
  EXPECT_FALSE(allowed("gitlab", "gitlab.com", "https://gitlab.com")("https://x.githubusercontent.com/a"));
}

}  // namespace
}  // namespace kelm::avatar
