/*
 * Answers the pty routes by scanning for ghost ttys and cleaning chosen ones through one shared OS
 * object. Both handlers hold the service's mutex from their first scan to the written answer, and
 * look() relies on them for that. Each scan that look() completes also goes into the cache, which
 * the hook set by RegisterGhostCount reads, so the health snapshot shows ghost counts without
 * scanning again.
 */
#include "kelm/ptys/ptys.hpp"

namespace kelm::ptys {

using httpd::sameOrigin;
using httpd::writeJSON;

namespace {

// Inclusive: a body of exactly 262144 bytes is still parsed, one byte more is refused with 400.
constexpr std::size_t kCleanBody = 262144;

void ptysError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

}  // namespace

Service::Service(std::shared_ptr<ghost::OS> os, std::shared_ptr<ghost::Cache> cache,
                 std::function<std::optional<health::Ptys>()> ptys)
    : OS(std::move(os)), Cache(std::move(cache)), Ptys(std::move(ptys)) {}

void RegisterGhostCount(std::shared_ptr<ghost::Cache> cache) {
  // The hook is global, so a second call replaces the first. It holds its own share of the cache,
  // which therefore lives as long as the hook is set.
  health::GhostCount = [cache] {
    auto c = cache->Count();
    return health::GhostCounts{c.ptys, c.shells, c.at, c.ok};
  };
}

Json Service::look() {
  Json a = Json::object();
  a["supported"] = true;
  // Both keys go in as null first, so a failed scan or absent counts still leave them in the
  // answer, and ptys stays ahead of ghosts although it is filled last.
  a["ptys"] = nullptr;
  a["ghosts"] = nullptr;
  if (auto list = ghost::Scan(*OS)) {
    a["ghosts"] = *list;
    if (Cache) Cache->Put(*list);
  } else {
    a["error"] = list.error().message();
  }
  // After the scan, so that the ghost counts are this scan's.
  if (auto p = Ptys ? Ptys() : health::ReadPtys()) a["ptys"] = p->to_json();
  return a;
}

void Service::routes(Table& t) {
  auto notAllowed = [](ResponseWriter& w) { ptysError(w, 405, "method not allowed"); };
  t.add(httpd::refusing(
      httpd::with(httpd::exact("ptys", "GET", "/api/ptys", KELM_HANDLER(Service::list)), {.jsonRefusal = true}),
      notAllowed));
  t.add(httpd::refusing(
      httpd::with(httpd::exact("ptys", "POST", "/api/ptys/clean", KELM_HANDLER(Service::clean)), {.jsonRefusal = true}),
      notAllowed));
}

void Service::list(ResponseWriter& w, Request&) {
  std::lock_guard lk(mu_);
  writeJSON(w, 200, look(), {{"cache-control", "no-store"}});
}

bool Service::clean(ResponseWriter& w, Request& r) {
  if (!sameOrigin(r)) {
    ptysError(w, 403, "cross-origin request refused");
    return true;
  }
  std::vector<std::string> ttys;
  // The size test comes first, so an oversized body is not parsed at all.
  bool all = false, run = false, good = r.body.size() <= kCleanBody;
  if (good) {
    auto j = parse_json(r.body);
    good = j && j->is_object();
    if (good) {
      // A missing or null key leaves the flag false; any other value that is not a boolean makes
      // the whole request bad.
      auto flag = [&](const char* key, bool& out) {
        auto it = j->find(key);
        if (it == j->end() || it->is_null()) return true;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
      };
      good = flag("all", all) && flag("run", run);
      if (auto it = j->find("ttys"); good && it != j->end() && !it->is_null()) {
        good = it->is_array();
        // A value that is not an array has already cleared good, and the loop then runs over an
        // empty array instead.
        for (const auto& t : good ? *it : Json::array()) {
          if (!t.is_string()) {
            good = false;
            break;
          }
          ttys.push_back(t.get<std::string>());
        }
      }
    }
  }
  if (!good || (!all && ttys.empty())) {
    ptysError(w, 400, "name the ttys, or all");
    return true;
  }
  // Taken only after the checks, so a bad request is refused without waiting for a running scan.
  // The mutex is not recursive: look() below must not lock it again.
  std::lock_guard lk(mu_);
  if (all) {
    auto list = ghost::Scan(*OS);
    if (!list) {
      ptysError(w, 500, list.error().message());
      return true;
    }
    for (const auto& row : list->Rows) ttys.push_back(row.TTY);
  }
  auto res = ghost::Clean(*OS, ttys, run);
  if (!res) {
    ptysError(w, 500, res.error().message());
    return true;
  }
  Json out = *res;
  // Only a real run scans again, which also refreshes the cache. If that scan fails, the answer is
  // still 200 and the error stands inside "after".
  if (run) out["after"] = look();
  writeJSON(w, 200, out, {{"cache-control", "no-store"}});
  return true;
}

}  // namespace kelm::ptys
