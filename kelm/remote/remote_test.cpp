#include "kelm/remote/remote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/testkit/fake_account.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;

// The other machine's agent as far as the client sees it: a one-time key
// traded for a cookie, and an API that wants that cookie.
struct OtherAgent {
  std::mutex mu;
  int keys = 0;
  int refusals = 0;  // the next calls answered 403
  std::vector<std::pair<std::string, std::string>> seen;  // (path, X-Kelm-From)
  std::vector<std::string> origins;
  std::string cookie = "kelm_s=" + random_hex(8);
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lk(mu);
    if (r.path == "/" && r.query.get("k") == "one-time") {
      ++keys;
      w.header().add("set-cookie", "empty=; Path=/");
      w.header().add("set-cookie", cookie + "; Path=/; HttpOnly");
      httpd::writeJSON(w, 200, Json{{"ok", true}});
      return;
    }
    if (r.header.get("cookie") != cookie || refusals > 0) {
      if (refusals > 0) --refusals;
      httpd::writeJSON(w, 403, Json{{"error", "no"}});
      return;
    }
    seen.emplace_back(r.path, r.header.get("x-kelm-from"));
    origins.push_back(r.header.get("origin"));
    httpd::writeJSON(w, 200, Json{{"panes", Json::array()}, {"path", r.path}});
  }};
  std::string location() { return served.url("/?k=one-time"); }
};

struct Env : testkit::AccountEnv {
  OtherAgent other;
  account::Machine box;
  Env() {
    fake.signIn();
    box.slug = "other-box";
    box.name = "other";
    std::lock_guard lk(fake.mu);
    fake.opens["other-box"] = {200, other.location()};
  }
  std::string file(const std::string& name) { return home.path + "/remote/" + name; }
};

int mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(RemoteOpen, SessionThroughTheControlPlaneThenDirect) {
  Env e;
  auto [c, err] = remote::Open({}, "this-box", e.box);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(c->session().first, e.other.served.url(""));
  EXPECT_EQ(c->session().second, e.other.cookie);
  EXPECT_EQ(mode(e.home.path + "/remote"), 0700);
  EXPECT_EQ(mode(e.file("other-box.json")), 0600);
  std::string body;
  auto a = c->Do({}, "GET", "/api/agents", std::nullopt, &body);
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json::parse(body)["path"], "/api/agents");
  ASSERT_EQ(e.other.seen.size(), 1u);
  EXPECT_EQ(e.other.seen[0].second, "this-box");
  EXPECT_EQ(e.other.origins[0], e.other.served.url(""));

  // The cached session is used without the control plane while it is young.
  auto cached = Json::parse(*read_file(e.file("other-box.json")));
  cached["at"] = unix_millis() - (11 * 3600 - 60) * 1000LL;
  ASSERT_TRUE(write_file_atomic(e.file("other-box.json"), cached.dump(), 0600));
  e.fake.openCalls = 0;
  auto [c2, err2] = remote::Open({}, "this-box", e.box);
  EXPECT_FALSE(err2);
  EXPECT_EQ(e.fake.openCalls, 0);
  cached["at"] = unix_millis() - 11 * 3600 * 1000LL;
  ASSERT_TRUE(write_file_atomic(e.file("other-box.json"), cached.dump(), 0600));
  auto [c3, err3] = remote::Open({}, "this-box", e.box);
  EXPECT_FALSE(err3);
  EXPECT_EQ(e.fake.openCalls, 1);
}

TEST(RemoteOpen, RefusedCookieReopensOnce) {
  Env e;
  auto [c, err] = remote::Open({}, "me", e.box);
  ASSERT_FALSE(err);
  e.other.refusals = 1;
  auto a = c->Do({}, "GET", "/api/agents", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(e.other.keys, 2);
  e.other.refusals = 2;
  a = c->Do({}, "GET", "/api/agents", std::nullopt);
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(a.error);
  EXPECT_EQ(e.other.keys, 3);
}

TEST(RemoteOpen, FailuresAndTheirNote) {
  Env e;
  // A slug that breaks the rule asks nobody.
  account::Machine bad;
  bad.slug = "Bad_Slug";
  auto [c0, e0] = remote::Open({}, "me", bad);
  ASSERT_TRUE(e0);
  EXPECT_TRUE(e0->is(remote::ErrNoMachine()));
  EXPECT_EQ(e.fake.openCalls, 0);

  // Offline: asked once in 15 s, the second answer names the wait.
  account::Machine off;
  off.slug = "off-box";
  off.name = "off";
  auto [c1, e1] = remote::Open({}, "me", off);
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->is(remote::ErrNotOnline()));
  auto [c2, e2] = remote::Open({}, "me", off);
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->is(remote::ErrNotOnline()));
  EXPECT_TRUE(e2->message().starts_with("that machine is not online (asked 0s ago; kelm asks again in 1"))
      << e2->message();
  EXPECT_EQ(e.fake.openCalls, 1);
  EXPECT_EQ(mode(e.file("off-box.fail")), 0600);

  struct Case {
    int status;
    std::string location;
    std::string error;
  } cases[] = {
      {200, "http://box.example/?k=one-time", "the control plane gave an address that is not https"},
      {429, "", "the control plane is turning away this account's opens for now (HTTP 429)"},
      {502, "", "other did not answer the control plane"},
      {500, "", "control plane: HTTP 500"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(e.home.path + "/remote");
    e.fake.opens["other-box"] = {c.status, c.location};
    auto [cl, er] = remote::Open({}, "me", e.box);
    ASSERT_TRUE(er) << c.status;
    EXPECT_EQ(er->message(), c.error);
    EXPECT_TRUE(cl);
  }
  EXPECT_EQ(e.other.keys, 0) << "no GET of an address that is not https";

  // Not signed in: said, and not noted.
  std::filesystem::remove_all(e.home.path + "/remote");
  std::filesystem::remove(e.home.path + "/auth.json");
  auto [c3, e3] = remote::Open({}, "me", e.box);
  ASSERT_TRUE(e3);
  EXPECT_TRUE(e3->is(remote::ErrNotSignedInHere()));
  EXPECT_FALSE(std::filesystem::exists(e.file("other-box.fail")));
}

TEST(RemoteCaller, KeepsOneClientPerSlug) {
  Env e;
  std::vector<account::Machine> list{e.box};
  auto call = remote::remoteCaller([] { return std::string("this-box"); }, [&] { return list; });
  auto r = call({}, "other-box", "GET", "/api/agents", std::nullopt);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 200);
  r = call({}, "other-box", "GET", "/api/agents", std::nullopt);
  EXPECT_EQ(e.fake.openCalls, 1);
  EXPECT_EQ(e.other.keys, 1);
  auto missing = call({}, "nobody", "GET", "/api/agents", std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(remote::ErrNoMachine()));
}

TEST(RemoteNames, SplitAndResolve) {
  EXPECT_EQ(remote::SplitID("main-pc/%12"), (std::pair<std::string, std::string>{"main-pc", "%12"}));
  for (const char* bad : {"main-pc/12", "/%12", "%12", "main-pc/"}) EXPECT_FALSE(remote::SplitID(bad)) << bad;
  std::vector<account::Machine> ms(2);
  ms[0].slug = "a1";
  ms[0].name = "laptop";
  ms[1].slug = "laptop";
  ms[1].name = "other";
  ms[1].hostname = "Desk";
  EXPECT_EQ(remote::Resolve(" laptop ", ms)->slug, "laptop") << "a slug wins over a name";
  EXPECT_EQ(remote::Resolve("Laptop", ms)->slug, "a1");
  EXPECT_EQ(remote::Resolve("desk", ms)->slug, "laptop");
  EXPECT_TRUE(remote::Resolve("nothing", ms).error().is(remote::ErrNoMachine()));
  for (const char* ok : {"https://x.example", "http://127.0.0.1:9/", "http://[::1]:9", "http://localhost:1"})
    EXPECT_TRUE(remote::allowedAgentAddress(ok)) << ok;
  for (const char* no : {"http://x.example", "ftp://127.0.0.1", "http://127.0.0.1.evil.example", "https://u@x.example"})
    EXPECT_FALSE(remote::allowedAgentAddress(no)) << no;
}

}  // namespace
