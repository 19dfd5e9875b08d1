// The tailscale child against a script that answers as `tailscale status`
// and `tailscale serve` do, and forwarding from an address of ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/route/tailscale.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// TS_MODE: "serve" prints the address and stays; "quiet" prints nothing and
// stays; "refuse" prints an error and exits 1.
const char* kStandIn = R"(#!/bin/sh
case "$1" in
status) printf '%s' '{"BackendState":"Running","CertDomains":["m1.tail1234.ts.net."],
  "Self":{"DNSName":"m1.tail1234.ts.net.","TailscaleIPs":["100.101.102.103","fd7a::1"]}}' ;;
serve)
  case "$TS_MODE" in
  serve) echo "Available within your tailnet:"; echo; echo "https://m1.tail1234.ts.net/"; echo "|-- / proxy $3" ;;
  refuse) echo "error: serve config denied"; exit 1 ;;
  esac
  trap 'exit 0' INT
  while :; do sleep 0.05; done ;;
esac
)";

struct StandIn {
  std::string dir = testkit::tempDir("kelm-ts");
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  StandIn() {
    EXPECT_TRUE(write_file_atomic(dir + "/tailscale", kStandIn, 0755));
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  ~StandIn() {
    ::setenv("PATH", old.c_str(), 1);
    ::unsetenv("TS_MODE");
    fs::remove_all(dir);
  }
};


TEST(Tailscale, DetectAsksTheStandIn) {
  StandIn ts;
  auto t = route::Detect();
  EXPECT_TRUE(t.joined);
  EXPECT_EQ(t.ip, "100.101.102.103");
  EXPECT_EQ(t.dnsName, "m1.tail1234.ts.net");
  EXPECT_TRUE(t.https);
  EXPECT_EQ(t.Bin, ts.dir + "/tailscale");
}

TEST(Tailscale, ServesThroughTailscaleServe) {
  StandIn ts;
  ::setenv("TS_MODE", "serve", 1);
  std::FILE* out = std::tmpfile();
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return route::RunTailscale(stop.get_token(), "127.0.0.1:7681", out); });
  ASSERT_TRUE(testkit::eventually([&] {
    return testkit::fileText(out).find("tailscale url: https://m1.tail1234.ts.net\n") != std::string::npos;
  })) << testkit::fileText(out);
  // The child's own lines follow the address line.
  EXPECT_TRUE(testkit::eventually([&] {
    return testkit::fileText(out).find("|-- / proxy http://127.0.0.1:7681") != std::string::npos;
  })) << testkit::fileText(out);
  stop.request_stop();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), route::kCanceled);
  std::fclose(out);
}

// Without an address from tailscale serve, the child forwards from the
// tailnet address itself: here loopback, where the target's port is taken.
TEST(Tailscale, FallsBackToForwardingDirectly) {
  StandIn ts;
  testkit::Served target([](httpd::ResponseWriter& w, httpd::Request&) { httpd::text(w, 200, "ok"); });
  std::string to = "127.0.0.1:" + std::to_string(target.server->port());
  struct Case {
    const char* mode;
    std::string reason;
  };
  Case cases[] = {{"quiet", "no address after 300ms"}, {"refuse", "error: serve config denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("TS_MODE", c.mode, 1);
    route::TailscaleOptions o;
    o.serveLimit = 300ms;
    o.detect = [&] {
      auto t = route::Detect();
      t.ip = "127.0.0.1";
      return t;
    };
    std::FILE* out = std::tmpfile();
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { return route::RunTailscale(stop.get_token(), to, out, o); });
    static const RE2 kURL(R"(tailscale url: (http://127\.0\.0\.1:\d+)\n)");
    std::string url;
    ASSERT_TRUE(testkit::eventually([&] { return RE2::PartialMatch(testkit::fileText(out), kURL, &url); })) << testkit::fileText(out);
    EXPECT_NE(testkit::fileText(out).find("tailscale serve gave no address (" + c.reason + "); serving on 127.0.0.1 directly\n"),
              std::string::npos)
        << testkit::fileText(out);
    EXPECT_NE(url, "http://" + to);
    http::Request req;
    req.url = url + "/healthz";
    auto r = http::send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    stop.request_stop();
    EXPECT_EQ(done.get().error().message(), route::kCanceled);
    std::fclose(out);
  }
}

TEST(Tailscale, OffATailnet) {
  route::TailscaleOptions o;
  o.detect = [] { return route::Tailnet{}; };
  std::stop_source stop;
  auto r = route::RunTailscale(stop.get_token(), "127.0.0.1:1", stdout, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this machine is not on a tailnet (tailscale up)");
}

}  // namespace
