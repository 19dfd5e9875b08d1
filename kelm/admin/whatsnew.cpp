#include <future>
#include <thread>

#include "kelm/admin/admin.hpp"

namespace kelm::admin {
using namespace std::chrono_literals;

namespace {

constexpr auto kHold = 600s;
constexpr auto kFetchLimit = 8s;
// A request waits for the fetch's own limit and a little more.
constexpr auto kWait = 10s;

void answer(httpd::ResponseWriter& w, const std::string& version, const Result<WhatsNew::Releases>& got) {
  if (!got) {
    httpd::writeJSON(w, 502, Json{{"error", "could not read the changelog: " + got.error().message()},
                                  {"version", version}});
    return;
  }
  Json list = Json::array();
  for (const auto& r : *got) list.push_back(r.to_json());
  httpd::writeJSON(w, 200, Json{{"version", version}, {"releases", list}}, {{"cache-control", "no-store"}});
}

}  // namespace

WhatsNew::WhatsNew(std::string version, FetchFn fetch, Clock now)
    : version_(std::move(version)), fetch_(std::move(fetch)), now_(std::move(now)) {
  if (!fetch_)
    fetch_ = [v = version_](std::chrono::milliseconds limit) { return upgrade::FetchChangelog(limit, v); };
  if (!now_) now_ = std::chrono::steady_clock::now;
}

void WhatsNew::get(std::function<void(const Result<Releases>&)> done) {
  auto s = s_;
  std::optional<Releases> held;
  {
    std::lock_guard lk(s->mu);
    if (s->releases && now_() - s->at < kHold) {
      held = *s->releases;
    } else {
      s->waiting.push_back(std::move(done));
      if (s->fetching) return;
      s->fetching = true;
    }
  }
  if (held) return done(*held);
  std::thread([s, fetch = fetch_, now = now_] {
    Result<Releases> got = fetch(kFetchLimit);
    std::vector<std::function<void(const Result<Releases>&)>> waiting;
    Result<Releases> out = got;
    {
      std::lock_guard lk(s->mu);
      s->fetching = false;
      if (got) {
        s->releases = *got;
        s->at = now();
      } else if (s->releases) {
        // An earlier list is better than none while the server is away.
        out = *s->releases;
      }
      waiting.swap(s->waiting);
    }
    for (auto& w : waiting) w(out);
  }).detach();
}

Result<WhatsNew::Releases> WhatsNew::get() {
  auto p = std::make_shared<std::promise<Result<Releases>>>();
  auto f = p->get_future();
  get([p](const Result<Releases>& r) { p->set_value(r); });
  return f.get();
}

void WhatsNew::routes(httpd::Table& t) {
  t.add(httpd::exact("admin", "GET", "/api/whatsnew", KELM_HANDLER(WhatsNew::changes)));
}

void WhatsNew::changes(httpd::ResponseWriter& w, httpd::Request&) {
  // The download server may be slow: the request waits without a thread.
  auto later = w.later(kWait, [version = version_](httpd::ResponseWriter& lw) {
    httpd::writeJSON(lw, 502, Json{{"error", "could not read the changelog: timed out"}, {"version", version}});
  });
  if (!later) {
    answer(w, version_, get());
    return;
  }
  get([later, version = version_](const Result<Releases>& got) {
    later->answer([&](httpd::ResponseWriter& lw) { answer(lw, version, got); });
  });
}

}  // namespace kelm::admin
