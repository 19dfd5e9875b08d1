#include "kelm/usage/poller.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/usage/internal.hpp"
#include "kelm/usage/statusline.hpp"

namespace kelm::usage {

using namespace std::chrono;

namespace {

constexpr std::size_t kAnswerLimit = 1 << 20;
constexpr auto kExchange = seconds(20);
constexpr seconds kMaxWait = hours(1);
constexpr seconds kStep = seconds(300);

std::unexpected<PollError> failed(std::string message, std::optional<seconds> after = std::nullopt) {
  return std::unexpected(PollError{Error(std::move(message)), after});
}

// Only a loopback server may be spoken to in the clear: the token must not
// cross a network unencrypted.
bool allowedURL(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

std::optional<seconds> retryAfter(const std::string& header) {
  std::string_view t = trim(header);
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long v = std::stol(std::string(t));
  if (v <= 0) return std::nullopt;
  return seconds(v);
}

std::string strIn(const Json& j, const char* obj, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(obj);
  return it == j.end() ? "" : strOf(*it, key);
}

}  // namespace

// ---- logins ----

bool expired(int64_t expiresAt, Clock::time_point now) {
  if (expiresAt < 1) return false;
  return unix_millis(now) + 60 * 1000 >= expiresAt;
}

std::optional<ClaudeLogin> parseClaudeLogin(std::string_view text) {
  Json j = Json::parse(trim(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto o = j.find("claudeAiOauth");
  if (o == j.end() || !o->is_object()) return std::nullopt;
  ClaudeLogin l{strOf(*o, "accessToken"), 0};
  if (auto e = optNum(*o, "expiresAt"); e && std::isfinite(*e)) l.expiresAt = int64_t(*e);
  if (l.token.empty()) return std::nullopt;
  return l;
}

std::optional<CodexLogin> parseCodexLogin(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("tokens");
  if (t == j.end() || !t->is_object()) return std::nullopt;
  CodexLogin l{strOf(*t, "access_token"), strOf(*t, "account_id"), 0};
  if (l.token.empty()) return std::nullopt;
  if (auto claims = tokenClaims(l.token)) {
    if (auto exp = optNum(*claims, "exp"); exp && *exp > 0 && std::isfinite(*exp)) l.expiresAt = int64_t(*exp * 1000);
    if (l.accountID.empty()) l.accountID = strIn(*claims, kCodexAuthClaim, "chatgpt_account_id");
  }
  if (l.accountID.empty()) return std::nullopt;
  return l;
}

std::optional<ClaudeLogin> claudeLogin(const Env& env) {
  auto text = readBounded(join_path(env.ClaudeDir, ".credentials.json"), kRecordLimit);
  return text ? parseClaudeLogin(*text) : std::nullopt;
}

std::optional<CodexLogin> codexLogin(const Env& env) {
  auto text = readBounded(join_path(env.CodexDir, "auth.json"), kRecordLimit);
  return text ? parseCodexLogin(*text) : std::nullopt;
}

// ---- answers ----

std::vector<Window> ParseClaudeUsage(std::string_view body) {
  std::string_view t = trim(body);
  if (t.empty() || t.front() != '{') return {};
  std::string wrapped = "{\"rate_limits\":";
  wrapped.append(t);
  wrapped.push_back('}');
  return ParseStatusline(wrapped);
}

std::pair<std::vector<Window>, std::string> ParseCodexUsage(std::string_view body, Clock::time_point now) {
  std::vector<Window> out;
  Json j = Json::parse(body, nullptr, false);
  std::string plan = j.is_discarded() ? "" : codexPlan(strOf(j, "plan_type"));
  if (j.is_discarded() || !j.is_object()) return {out, plan};
  auto rl = j.find("rate_limit");
  if (rl == j.end() || !rl->is_object()) return {out, plan};
  for (auto [key, id] : {std::pair{"primary_window", "primary"}, std::pair{"secondary_window", "secondary"}}) {
    auto w = rl->find(key);
    if (w == rl->end() || !w->is_object()) continue;
    auto used = optNum(*w, "used_percent");
    if (!used) continue;
    CodexWindow cw;
    cw.used_percent = used;
    if (auto s = optNum(*w, "limit_window_seconds")) cw.window_minutes = *s / 60;
    cw.resets_at = optNum(*w, "reset_at");
    cw.resets_in_seconds = optNum(*w, "reset_after_seconds");
    if (std::isfinite(*used)) out.push_back(codexWindowOut(id, cw, now));
  }
  return {out, plan};
}

Result<> writePoll(const std::string& path, const PollRecord& rec) {
  if (auto m = make_dirs(dir_name(path), 0700); !m) return m;
  return writeFile(path, toJSON(rec).dump());
}

// ---- the poller ----

Polled<std::string> Poller::get(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::stop_token stop) {
  if (!allowedURL(url)) return failed(url + ": only https is used");
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kExchange;
  req.max_body = kAnswerLimit;
  req.stop = stop;
  req.follow_redirects = false;  // the Authorization header stays with its host
  req.headers.emplace_back("Accept", "application/json");
  if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
  for (const auto& h : headers) req.headers.push_back(h);
  auto res = Client ? Client(req) : http::send(req);
  if (!res) return std::unexpected(PollError{res.error(), std::nullopt});
  if (res->status == 429) return failed("rate limited", retryAfter(res->header("Retry-After")).value_or(seconds(900)));
  if (res->status == 200) return std::move(res->body);
  return failed(url + ": " + res->status_text);
}

Polled<std::vector<Window>> Poller::fetchClaude(const std::string& token, std::stop_token stop) {
  auto body = get(ClaudeBase + "/api/oauth/usage", {{"anthropic-beta", "oauth-2025-04-20"}, {"Authorization", "Bearer " + token}},
                  stop);
  if (!body) return std::unexpected(body.error());
  auto ws = ParseClaudeUsage(*body);
  if (ws.empty()) return failed("claude: no windows in the answer");
  return ws;
}

Polled<std::pair<std::vector<Window>, std::string>> Poller::fetchCodex(const std::string& token,
                                                                        const std::string& accountID,
                                                                        std::stop_token stop) {
  auto body = get(CodexBase + "/backend-api/wham/usage",
                  {{"Authorization", "Bearer " + token}, {"ChatGPT-Account-Id", accountID}}, stop);
  if (!body) return std::unexpected(body.error());
  auto got = ParseCodexUsage(*body, env.now());
  if (got.first.empty()) return failed("codex: no windows in the answer");
  return got;
}

Polled<> Poller::Once(std::stop_token stop) {
  std::optional<PollError> kept;
  auto keep = [&](PollError e) {
    if (!kept) kept = std::move(e);
  };
  auto now = env.now();
  if (auto login = claudeLogin(env); login && !expired(login->expiresAt, now)) {
    auto ws = fetchClaude(login->token, stop);
    if (!ws) {
      keep(ws.error());
    } else {
      const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
      std::string configDir = cfg ? cfg : "";
      PollRecord rec{"claude", configDir, unix_millis(now), "", *ws, ClaudeAccount(env.Home, configDir)};
      if (rec.account) rec.plan = rec.account->plan;
      if (auto w = writePoll(pollFile("claude", configDir, env), rec); !w) keep(PollError{w.error(), std::nullopt});
    }
  }
  if (auto login = codexLogin(env); login && !expired(login->expiresAt, now)) {
    auto got = fetchCodex(login->token, login->accountID, stop);
    if (!got) {
      keep(got.error());
    } else {
      PollRecord rec{"codex", "", unix_millis(now), got->second, got->first, CodexAccount(env.CodexDir)};
      if (rec.plan.empty() && rec.account) rec.plan = rec.account->plan;
      if (auto w = writePoll(pollFile("codex", "", env), rec); !w) keep(PollError{w.error(), std::nullopt});
    }
  }
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

bool Poller::wait(milliseconds d, std::stop_token stop) {
  if (Sleep) return Sleep(d, stop);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

double Poller::random() {
  if (Random) return Random();
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

void Poller::Run(std::stop_token stop) {
  auto jitter = [&](seconds base, seconds span) {
    return duration_cast<milliseconds>(base) + milliseconds(int64_t(random() * double(milliseconds(span).count())));
  };
  milliseconds next = jitter(seconds(5), seconds(10));
  seconds step = kStep;
  while (true) {
    if (!wait(next, stop) || stop.stop_requested()) return;
    next = kStep;
    if (PollOff(env)) continue;
    auto r = Once(stop);
    if (stop.stop_requested()) return;
    if (r) {
      next = jitter(seconds(270), seconds(60));
      step = kStep;
      continue;
    }
    step = std::min(step * 2, kMaxWait);
    next = step;
    if (r.error().after && *r.error().after > step) next = std::min(*r.error().after, kMaxWait);
    if (Logf)
      Logf("usage poll: " + r.error().message() + "; next in " +
           duration_text(std::chrono::round<seconds>(next)));
  }
}

}  // namespace kelm::usage
