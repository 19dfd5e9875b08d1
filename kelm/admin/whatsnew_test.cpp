// The release notes answer: held for ten minutes, one fetch for everyone
// waiting, the held list when the download server is away.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include "kelm/admin/admin.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {
using namespace std::chrono_literals;
using kelm::Json;
using kelm::admin::WhatsNew;

// This process's threads, as the kernel lists them.
std::ptrdiff_t threads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

struct Feed {
  std::mutex mu;
  std::optional<std::string> failure = "could not reach https://downloads.example/changelog/kelm.json";
  WhatsNew::Releases list;
  std::atomic<int> fetches{0};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  WhatsNew::FetchFn fetch() {
    return [this](std::chrono::milliseconds limit) -> kelm::Result<WhatsNew::Releases> {
      EXPECT_EQ(limit, 8s);
      ++fetches;
      std::lock_guard lk(mu);
      if (failure) return kelm::fail(*failure);
      return list;
    };
  }
  WhatsNew::Clock clock() {
    return [this] {
      std::lock_guard lk(mu);
      return now;
    };
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lk(mu);
    now += s;
  }
};

TEST(WhatsNew, HeldTenMinutesAndKeptThroughFailures) {
  Feed feed;
  auto routes = std::make_shared<WhatsNew>("0.5.0", feed.fetch(), feed.clock());
  kelm::testkit::Served s(routes);

  auto r = s.call("GET", "/api/whatsnew");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(kelm::parse_json(r.body).value_or(Json()),
            Json::parse(R"({"error":"could not read the changelog: could not reach https://downloads.example/changelog/kelm.json",
                            "version":"0.5.0"})"));
  EXPECT_EQ(r.header("cache-control"), "");

  // An empty list is an answer, and is held like any other.
  feed.failure.reset();
  r = s.call("GET", "/api/whatsnew");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"version\":\"0.5.0\",\"releases\":[]}\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  {
    std::lock_guard lk(feed.mu);
    feed.list = {{"0.5.1", "2026-12-01T10:00:00Z", {"faster <start>"}, "", ""}};
  }
  feed.advance(9min);
  EXPECT_EQ(s.call("GET", "/api/whatsnew").body, "{\"version\":\"0.5.0\",\"releases\":[]}\n");
  EXPECT_EQ(feed.fetches, 2);

  feed.advance(2min);
  r = s.call("GET", "/api/whatsnew");
  EXPECT_EQ(r.body,
            "{\"version\":\"0.5.0\",\"releases\":[{\"version\":\"0.5.1\",\"date\":\"2026-12-01T10:00:00Z\","
            "\"changes\":[\"faster \\u003cstart\\u003e\"]}]}\n");
  EXPECT_EQ(feed.fetches, 3);

  // Once a list was had, a server that is away still gets it answered.
  feed.failure = "changelog answered 503 Service Unavailable";
  feed.advance(11min);
  r = s.call("GET", "/api/whatsnew");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"0.5.1\""), std::string::npos);
  EXPECT_EQ(feed.fetches, 4);

  // Only GET is served here.
  EXPECT_EQ(s.call("POST", "/api/whatsnew").status, 404);
  EXPECT_EQ(s.call("GET", "/api/whatsnew/x").status, 404);
}

TEST(WhatsNew, WaitingRequestsShareOneFetch) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> fetches{0};
  auto routes = std::make_shared<WhatsNew>("0.5.0", [&](std::chrono::milliseconds) -> kelm::Result<WhatsNew::Releases> {
    ++fetches;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return WhatsNew::Releases{{"0.5.0", "", {"first"}, "", ""}};
  });
  kelm::testkit::Served s(routes);
  std::vector<std::future<kelm::http::Response>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return s.call("GET", "/api/whatsnew"); }));
  ASSERT_TRUE(kelm::testkit::eventually([&] { return fetches == 1; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(fetches, 1);
}

TEST(WhatsNew, ReadsTheChangelogOfTheRunningChannel) {
  kelm::testkit::FakeDownload d;
  d.put("changelog/kelm-rc.json",
        R"({"releases": [{"version": "0.6.0-rc.2", "date": "2026-12-10", "changes": ["a"], "title": "Rooms"},
                          {"version": "0.6.0-rc.1", "date": "2026-12-01", "changes": [], "notes": "first"}]})");
  // The server's threads and the HTTP library are up before the count.
  EXPECT_EQ(d.served.call("GET", "/none").status, 404);
  const auto before = threads();
  WhatsNew w("0.6.0-rc.2");
  auto got = w.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].to_json().dump(), R"({"version":"0.6.0-rc.2","date":"2026-12-10","changes":["a"],"title":"Rooms"})");
  EXPECT_EQ((*got)[1].to_json().dump(), R"({"version":"0.6.0-rc.1","date":"2026-12-01","changes":[],"notes":"first"})");
  EXPECT_EQ(d.hits, 2);
  EXPECT_TRUE(w.get());
  EXPECT_EQ(d.hits, 2);
  // The fetch's thread outlives its answer. Were the test to end first, the
  // exit would find what the TLS library under the HTTP client keeps for
  // that thread still held, and report it as a leak.
  EXPECT_TRUE(kelm::testkit::eventually([&] { return threads() == before; }));
}

}  // namespace
