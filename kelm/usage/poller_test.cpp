#include "kelm/usage/poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
const int64_t kNowMs = 1'800'000'000'000;
const auto kPollNow = system_clock::time_point(milliseconds(kNowMs));
const std::string kClaudeToken = "sk-ant-oat01-test-token-5f3a";
const std::string kCodexToken = "eyJhbGciOiJub25lIn0.eyJleHAiOjB9.sig";  // {"exp":0}

std::string b64url(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
  }
  if (bits) out += abc[(acc << (6 - bits)) & 63];
  return out;
}
std::string pollUnsignedToken(const Json& claims) { return "eyJhbGciOiJub25lIn0." + b64url(claims.dump()) + ".c2ln"; }

// The two providers on one loopback server: each request's headers are kept,
// and the answers are set per path.
struct Providers {
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::string retryAfter;
  };
  std::mutex mu;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<std::pair<std::string, httpd::Headers>> seen;
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    Answer a{404, "Not Found", "", ""};
    {
      std::lock_guard lk(mu);
      seen.emplace_back(r.path, r.header);
      auto& q = answers[r.path];
      if (!q.empty()) {
        a = q.front();
        if (q.size() > 1) q.pop_front();
      }
    }
    if (!a.retryAfter.empty()) w.header().set("Retry-After", a.retryAfter);
    w.header().set("content-type", "application/json");
    w.write_header(a.status);
    w.write(a.body);
  }};
  void set(const std::string& path, std::vector<Answer> as) {
    std::lock_guard lk(mu);
    answers[path] = std::deque<Answer>(as.begin(), as.end());
  }
  std::string base() const { return served.url(""); }
};

struct PollFixture {
  testkit::TempUserHome user;
  Providers providers;
  Poller poller;
  PollFixture() {
    poller.env = DefaultEnv(user.path + "/.varlith");
    poller.env.Now = [] { return kPollNow; };
    poller.UserAgent = "kelm/test";
    poller.ClaudeBase = providers.base();
    poller.CodexBase = providers.base();
  }
  void claudeLogin(int64_t expiresAt) {
    fs::create_directories(poller.env.ClaudeDir);
    ASSERT_TRUE(write_file_atomic(
        poller.env.ClaudeDir + "/.credentials.json",
        "  " + Json{{"claudeAiOauth", {{"accessToken", kClaudeToken}, {"expiresAt", expiresAt}}}}.dump() + "\n", 0600));
  }
  void codexLogin(const std::string& token, const std::string& accountID) {
    fs::create_directories(poller.env.CodexDir);
    ASSERT_TRUE(write_file_atomic(poller.env.CodexDir + "/auth.json",
                                  Json{{"tokens", {{"access_token", token}, {"account_id", accountID}}}}.dump(), 0600));
  }
};

const char* kClaudeAnswer =
    R"({"five_hour":{"utilization":42.5,"resets_at":"2027-01-15T10:00:00Z"},"seven_day":{"utilization":20,"resets_at":null}})";
const char* kCodexAnswer =
    R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":12,"limit_window_seconds":18000,"reset_after_seconds":600},)"
    R"("secondary_window":{"used_percent":3,"limit_window_seconds":604800,"reset_at":1800000500}}})";

TEST(PollOnce, AsksBothProvidersWithTheirHeaders) {
  PollFixture f;
  f.claudeLogin(0);
  std::string codexToken = pollUnsignedToken({{"exp", 0}, {kCodexAuthClaim, {{"chatgpt_account_id", "acct-from-claims"}}}});
  f.codexLogin(codexToken, "");
  f.providers.set("/api/oauth/usage", {{200, "OK", kClaudeAnswer, ""}});
  f.providers.set("/backend-api/wham/usage", {{200, "OK", kCodexAnswer, ""}});
  auto r = f.poller.Once();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(f.providers.seen.size(), 2u);
  auto& [claudePath, ch] = f.providers.seen[0];
  EXPECT_EQ(claudePath, "/api/oauth/usage");
  EXPECT_EQ(ch.get("Authorization"), "Bearer " + kClaudeToken);
  EXPECT_EQ(ch.get("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(ch.get("Accept"), "application/json");
  EXPECT_EQ(ch.get("User-Agent"), "kelm/test");
  auto& [codexPath, xh] = f.providers.seen[1];
  EXPECT_EQ(codexPath, "/backend-api/wham/usage");
  EXPECT_EQ(xh.get("Authorization"), "Bearer " + codexToken);
  EXPECT_EQ(xh.get("ChatGPT-Account-Id"), "acct-from-claims");
  EXPECT_EQ(xh.get("Accept"), "application/json");

  auto claude = readPoll(pollFile("claude", "", f.poller.env));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->observedAt, kNowMs);
  ASSERT_EQ(claude->windows.size(), 2u);
  EXPECT_EQ(claude->windows[0].usedPercent, 42.5);
  EXPECT_EQ(claude->windows[0].resetsAt, 1800007200000);
  EXPECT_EQ(claude->windows[1].resetsAt, 0);
  auto codex = readPoll(pollFile("codex", "", f.poller.env));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->plan, "Plus");
  ASSERT_EQ(codex->windows.size(), 2u);
  EXPECT_EQ(toJSON(codex->windows[0]).dump(),
            R"({"id":"primary","kind":"session","minutes":300,"usedPercent":12.0,"resetsAt":1800000600000})");
  EXPECT_EQ(codex->windows[1].kind, "weekly");
  EXPECT_EQ(codex->windows[1].resetsAt, 1800000500000);
  EXPECT_EQ(fs::status(pollFile("codex", "", f.poller.env)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The tokens went to the providers and nowhere else.
  for (const auto& e : fs::recursive_directory_iterator(f.poller.env.StateDir)) {
    if (!e.is_regular_file()) continue;
    std::string text = *read_file(e.path().string());
    EXPECT_EQ(text.find(kClaudeToken), std::string::npos) << e.path();
    EXPECT_EQ(text.find("acct-from-claims"), std::string::npos) << e.path();
  }
}

TEST(PollOnce, LoginsAndFailures) {
  PollFixture f;
  // No login at all: success, nothing asked.
  EXPECT_TRUE(f.poller.Once());
  EXPECT_TRUE(f.providers.seen.empty());
  // A token that expires within the minute is passed over.
  f.claudeLogin(kNowMs + 30000);
  EXPECT_TRUE(f.poller.Once());
  EXPECT_TRUE(f.providers.seen.empty());
  // A Codex login without an account id is no login.
  f.codexLogin(kCodexToken, "");
  EXPECT_TRUE(f.poller.Once());
  EXPECT_TRUE(f.providers.seen.empty());

  f.claudeLogin(kNowMs + 3600000);
  f.codexLogin(pollUnsignedToken({{"exp", kNowMs / 1000 + 3600}}), "acct");
  struct Case {
    Providers::Answer claude, codex;
    std::string error;
    std::optional<seconds> after;
  };
  for (const auto& c : std::vector<Case>{
           {{200, "OK", "[]", ""}, {200, "OK", kCodexAnswer, ""}, "claude: no windows in the answer", {}},
           {{200, "OK", "", ""}, {200, "OK", kCodexAnswer, ""}, "claude: no windows in the answer", {}},
           {{200, "OK", kClaudeAnswer, ""}, {200, "OK", R"({"plan_type":"pro"})", ""}, "codex: no windows in the answer", {}},
           {{503, "Service Unavailable", "", ""}, {418, "I'm a teapot", "", ""},
            f.providers.base() + "/api/oauth/usage: 503 Service Unavailable", {}},
           {{429, "Too Many Requests", "", "120"}, {200, "OK", kCodexAnswer, ""}, "rate limited", seconds(120)},
           {{429, "Too Many Requests", "", "Wed, 21 Oct 2015 07:28:00 GMT"}, {200, "OK", kCodexAnswer, ""}, "rate limited",
            seconds(900)},
           {{429, "Too Many Requests", "", "0"}, {200, "OK", kCodexAnswer, ""}, "rate limited", seconds(900)},
       }) {
    f.providers.set("/api/oauth/usage", {c.claude});
    f.providers.set("/backend-api/wham/usage", {c.codex});
    auto r = f.poller.Once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().after, c.after) << c.error;
    EXPECT_EQ(r.error().message().find(kClaudeToken), std::string::npos);
  }
  // Plain http to another host is refused before anything is sent.
  f.poller.ClaudeBase = "http://example.com";
  auto r = f.poller.Once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http://example.com/api/oauth/usage: only https is used");
}

// Run with its waits recorded instead of waited.
struct Timed {
  PollFixture f;
  std::vector<seconds> waits;
  std::stop_source stop;
  std::size_t rounds;
  std::function<void(std::size_t)> between;
  explicit Timed(std::size_t n) : rounds(n) {
    f.poller.Random = [] { return 0.5; };
    f.poller.Sleep = [this](milliseconds d, std::stop_token) {
      waits.push_back(duration_cast<seconds>(d));
      if (between) between(waits.size());
      return waits.size() <= rounds;
    };
  }
  std::vector<long> run() {
    f.poller.Run(stop.get_token());
    std::vector<long> out;
    for (auto w : waits) out.push_back(long(w.count()));
    return out;
  }
};

TEST(PollRun, BacksOffAndHonoursRetryAfter) {
  {
    // No logins: every round succeeds and the next comes 270-330 s later.
    Timed t(2);
    EXPECT_EQ(t.run(), (std::vector<long>{10, 300, 300}));
  }
  {
    Timed t(6);
    t.f.claudeLogin(0);
    t.f.providers.set("/api/oauth/usage", {{500, "Internal Server Error", "", ""}});
    std::vector<std::string> logs;
    t.f.poller.Logf = [&](const std::string& l) { logs.push_back(l); };
    t.between = [&](std::size_t n) {
      if (n == 6) t.f.providers.set("/api/oauth/usage", {{200, "OK", kClaudeAnswer, ""}});
    };
    EXPECT_EQ(t.run(), (std::vector<long>{10, 600, 1200, 2400, 3600, 3600, 300}));
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[0], "usage poll: " + t.f.providers.base() + "/api/oauth/usage: 500 Internal Server Error; next in 10m0s");
    EXPECT_EQ(logs[3], "usage poll: " + t.f.providers.base() + "/api/oauth/usage: 500 Internal Server Error; next in 1h0m0s");
    for (const auto& l : logs) EXPECT_EQ(l.find(kClaudeToken), std::string::npos) << l;
  }
  {
    // 429 after one success: the step is 600 s; a longer Retry-After wins, up to an hour.
    Timed t(5);
    t.f.claudeLogin(0);
    t.f.providers.set("/api/oauth/usage", {{200, "OK", kClaudeAnswer, ""},
                                           {429, "Too Many Requests", "", "120"},
                                           {429, "Too Many Requests", "", "1800"},
                                           {429, "Too Many Requests", "", "7200"},
                                           {429, "Too Many Requests", "", ""}});
    EXPECT_EQ(t.run(), (std::vector<long>{10, 300, 600, 1800, 3600, 3600}));
  }
  {
    Timed t(1);
    t.f.claudeLogin(0);
    t.f.providers.set("/api/oauth/usage", {{429, "Too Many Requests", "", ""}});
    EXPECT_EQ(t.run(), (std::vector<long>{10, 900}));
  }
  {
    // Switched off: nothing asked, the switch looked at every 300 s.
    Timed t(3);
    t.f.claudeLogin(0);
    ASSERT_TRUE(SetPoll(false, t.f.poller.env));
    t.between = [&](std::size_t n) {
      if (n == 3) {
        ASSERT_TRUE(SetPoll(true, t.f.poller.env));
      }
    };
    t.f.providers.set("/api/oauth/usage", {{200, "OK", kClaudeAnswer, ""}});
    EXPECT_EQ(t.run(), (std::vector<long>{10, 300, 300, 300}));
    EXPECT_EQ(t.f.providers.seen.size(), 1u);
  }
}

TEST(PollRun, EndsAtOnceWhenStopped) {
  PollFixture f;
  std::stop_source stop;
  std::thread t([&] { f.poller.Run(stop.get_token()); });
  stop.request_stop();
  t.join();
  EXPECT_TRUE(f.providers.seen.empty());
}

}  // namespace
}  // namespace kelm::usage
