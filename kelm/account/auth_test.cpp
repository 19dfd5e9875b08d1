/*
 * Runs sign-in, refresh and sign-out against a fake identity service and control plane, with
 * auth.json in a temporary home. Each test scripts the fake's answers, calls the account
 * functions, and then compares the returned value, the file on disk and the requests the fake
 * recorded. Token age is set by rewriting expiresAt and poll waits are recorded instead of slept,
 * so the timing rules are checked without real delays.
 */
#include "kelm/account/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kelm/account/control.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using testkit::FakeAccount;

// Adds file checks and token ageing to the shared account fixture.
struct Env : testkit::AccountEnv {
  // Gives the permission bits alone, or -1 when stat fails, which matches no expected mode.
  int mode(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
  // Leaves the access token with this many seconds to live.
  void expireIn(int64_t seconds) {
    // Only expiresAt changes; both tokens stay as they were, so a test can tell a kept token from
    // a refreshed one by comparing text.
    auto a = account::Read();
    ASSERT_TRUE(a);
    a->expiresAt = unix_millis() + seconds * 1000;
    ASSERT_TRUE(account::writeFile(account::File(), a->to_json().dump(2)));
  }
};

TEST(SignIn, DeviceFlowWritesOwnerOnlyAuth) {
  Env e;
  e.fake.deviceInterval = 5;
  // One entry answers one poll. The wait comes before the poll, so a slow_down shows in the next
  // wait: 5 then pending, 5 then slow_down, 10 then slow_down, 15 then ok.
  e.fake.deviceScript = {"pending", "slow_down", "slow_down", "ok"};
  std::vector<int64_t> waits;
  int shown = 0;
  account::LoginOptions o;
  o.wait = [&](std::chrono::seconds s) { waits.push_back(s.count()); };
  auto a = account::Login(
      [&](const account::DeviceStart& d) {
        ++shown;
        EXPECT_EQ(d.user_code, "ABCD-EFGH");
        EXPECT_EQ(d.verification_uri_complete, "https://id.example/device?code=ABCD-EFGH");
      },
      o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(shown, 1);
  // slow_down adds 5 s to every later poll.
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 5, 10, 15}));
  EXPECT_EQ(a->subject, "user-1");
  EXPECT_EQ(a->Who(), "ann@example.com");
  EXPECT_EQ(a->Picture(), "https://pics.example/a.png");
  EXPECT_EQ(e.mode(account::File()), 0600);
  auto text = read_file(account::File());
  ASSERT_TRUE(text);
  // The record is the bare JSON dump, with no newline added.
  EXPECT_NE(text->back(), '\n');
  auto j = Json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // This is the order in which to_json inserts the keys, not the alphabetical one, so Json must
  // keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "expiresAt", "subject", "email"}));
  // The expiry is computed from the clock at save time, so the check allows a minute either way.
  EXPECT_NEAR(double(j["expiresAt"].get<int64_t>()), double(unix_millis() + 3600 * 1000), 60000);
  // The device request asks for offline access with the client id.
  EXPECT_NE(e.fake.forms.front().find("client_id=kelm-cli"), std::string::npos);
  EXPECT_NE(e.fake.forms.front().find("scope=openid+email+profile+offline_access"), std::string::npos);
  // No temporary sibling is left behind.
  for (auto& f : std::filesystem::directory_iterator(e.home.path))
    EXPECT_FALSE(f.path().filename().string().starts_with(".auth-")) << f.path();
}

TEST(SignIn, FailuresWriteNothing) {
  struct Case {
    std::deque<std::string> script;
    int64_t interval;
    std::string error;
  } cases[] = {
      {{"denied"}, 0, "sign-in was refused"},
      {{"pending", "expired"}, 0, "the code expired \xe2\x80\x94 run `kelm login` again"},
      {{"bad"}, 0, "invalid_request"},
  };
  for (const auto& c : cases) {
    // A new environment for every case, so that no script, request or file carries over.
    Env e;
    e.fake.deviceScript = c.script;
    e.fake.deviceInterval = c.interval;
    std::vector<int64_t> waits;
    account::LoginOptions o;
    o.wait = [&](std::chrono::seconds s) { waits.push_back(s.count()); };
    auto a = account::Login([](const account::DeviceStart&) {}, o);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
    // The wait is recorded before the first poll, so there is an entry even when that poll is
    // refused.
    EXPECT_EQ(waits.front(), 1) << "an interval of 0 polls every second";
    EXPECT_FALSE(std::filesystem::exists(account::File()));
  }
  // A build that names no identity service says so and asks nobody.
  testkit::TempHome home;
  ::unsetenv("VARLITH_ISSUER");
  // With no issuer Login must return before it calls show, so reaching the callback fails the
  // test.
  auto a = account::Login([](const account::DeviceStart&) { ADD_FAILURE() << "shown"; });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "no identity service is configured: set VARLITH_ISSUER");
}

TEST(Tokens, RefreshedOnlyWhenAMinuteOrLessIsLeft) {
  Env e;
  e.fake.signIn();
  auto before = account::Read();
  // 61 s and 59 s lie on either side of the 60 s limit. The first leaves one second for the test
  // to reach the check while the token still counts as fresh.
  e.expireIn(61);
  EXPECT_EQ(account::accessToken({}), before->accessToken);
  EXPECT_EQ(e.fake.refreshes, 0);
  e.expireIn(59);
  std::string t = account::accessToken({});
  EXPECT_EQ(e.fake.refreshes, 1);
  EXPECT_FALSE(t.empty());
  EXPECT_NE(t, before->accessToken);
  auto after = account::Read();
  EXPECT_EQ(after->accessToken, t);
  // The fake hands out a new refresh token, and the stored one must follow it.
  EXPECT_NE(after->refreshToken, before->refreshToken);
  EXPECT_EQ(e.mode(account::File()), 0600);

  // An answer without a refresh token keeps the old one.
  e.fake.refreshKeepsRefreshToken = true;
  e.expireIn(10);
  std::string t2 = account::accessToken({});
  EXPECT_NE(t2, t);
  EXPECT_EQ(account::Read()->refreshToken, after->refreshToken);
}

TEST(Tokens, ConcurrentCallersShareOneRefresh) {
  Env e;
  // The token starts below the 60 s limit, so all six threads find it stale or arrive after the
  // refresh. The first to get the lock refreshes; the others then read the new record and send
  // nothing.
  e.fake.signIn(5);
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  // Each thread writes its own element of a vector that does not grow, so no mutex is needed.
  for (std::size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = account::accessToken({}); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(e.fake.refreshes, 1);
  for (const auto& g : got) {
    EXPECT_FALSE(g.empty());
    EXPECT_EQ(g, got[0]);
  }
}

TEST(Tokens, RefusedRefreshSignsOutAndSaysGoodbye) {
  Env e;
  // 30 s is under the 60 s limit, so a refresh is tried, yet above the 2 s that signedOutGoodbye
  // asks for, so the old token can still carry the goodbye.
  e.fake.signIn(30);
  e.fake.refreshRefusal = "invalid_grant";
  std::string id = account::MachineID();
  EXPECT_EQ(account::accessToken({}), "");
  EXPECT_FALSE(std::filesystem::exists(account::File()));
  ASSERT_EQ(e.fake.goodbyes.size(), 1u);
  EXPECT_EQ(e.fake.goodbyes[0].first, id);
  EXPECT_EQ(e.fake.goodbyes[0].second, (Json{{"detail", "signed out by the server"}, {"reason", "signed-out"}}));
  // Signed out now: no token and no request.
  auto n = e.fake.requests.size();
  EXPECT_EQ(account::accessToken({}), "");
  EXPECT_EQ(e.fake.requests.size(), n);
}

TEST(SignOut, TellsTheControlPlaneAndTheIdentityService) {
  Env e;
  // Without a record Logout returns before it contacts anyone.
  EXPECT_FALSE(account::Logout());
  EXPECT_TRUE(e.fake.requests.empty());
  e.fake.signIn();
  auto a = account::Read();
  EXPECT_TRUE(account::Logout());
  EXPECT_FALSE(std::filesystem::exists(account::File()));
  ASSERT_EQ(e.fake.goodbyes.size(), 1u);
  EXPECT_EQ(e.fake.goodbyes[0].second, (Json{{"detail", "kelm logout"}, {"reason", "signed-out"}}));
  // The token was still fresh, so no refresh came between and the refresh token sent is the one
  // read above.
  EXPECT_EQ(e.fake.logouts, (std::vector<std::string>{a->refreshToken}));
  // The lock file stays, owner-only.
  EXPECT_EQ(e.mode(e.home.path + "/auth.json.lock"), 0600);
}

TEST(Tokens, ClaimsWithoutChecks) {
  using account::claims;
  EXPECT_EQ(claims(FakeAccount::jwt({{"sub", "s"}, {"email", "e@x"}})).email, "e@x");
  // Each fails at another point: the first two have no dot, "!!!" is outside the alphabet, and
  // "e30" decodes to {}, which has no claims.
  for (const char* bad : {"", "nodots", "a.!!!.c", "a.e30"}) {
    EXPECT_EQ(claims(bad).sub, "") << bad;
    EXPECT_EQ(claims(bad).email, "") << bad;
  }
  account::Auth a;
  a.accessToken = "a.%%%.c";
  a.subject = "";
  EXPECT_EQ(a.Who(), "");
  EXPECT_FALSE(a.to_json().contains("email"));
  a.accessToken = FakeAccount::jwt({{"picture", "http://pics.example/a.png"}});
  // The claim is there, but a plain http address is not passed on.
  EXPECT_EQ(a.Picture(), "");
  a.accessToken = FakeAccount::jwt({{"picture", "https://pics.example/a.png"}});
  EXPECT_EQ(a.Picture(), "https://pics.example/a.png");
  // Padding is tolerated.
  std::string p = FakeAccount::jwt({{"sub", "x"}});
  auto d2 = p.rfind('.');
  // The padding goes in front of the last dot, which is the end of the payload part.
  EXPECT_EQ(claims(p.substr(0, d2) + "==" + p.substr(d2)).sub, "x");
}

TEST(Tokens, NeverInErrorsOrLogs) {
  Env e;
  e.fake.signIn();
  std::string token = account::Read()->accessToken;
  // A control plane that does not answer: the error names the address, not the token.
  ::setenv("VARLITH_CONTROL", "https://127.0.0.1:1", 1);
  // The stored token is fresh, so it goes into the request's header and the failure comes from the
  // connection itself.
  auto r = account::send({}, "PUT", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(token), std::string::npos);
  // One-time keys in a query do not reach an error either.
  http::Request req;
  req.url = "https://127.0.0.1:1/?k=secret-key";
  auto res = http::send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().find("secret-key"), std::string::npos) << res.error().message();
}

}  // namespace
