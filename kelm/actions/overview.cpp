// The overview reads behind the boards of many checkouts: one cache entry per
// group, refreshed in the background once older than the group's period,
// asked with the last entity tag, at most two at a time, and a back-off per
// host whenever GitHub answers with a rate limit.
#include <algorithm>
#include <charconv>

#include "kelm/actions/actions.hpp"
#include "kelm/base/format.hpp"

namespace kelm::actions {

namespace {

// Handed to the command as its output limit and compared with the size of the answer in
// fetchGroup.
constexpr std::size_t kOverviewCap = 4194304;
constexpr int kOverviewPlaces = 2;
// Age after which startGroup drops the entries of other groups that are not being read.
constexpr auto kOverviewLife = std::chrono::seconds(300);
constexpr auto kReadLimit = std::chrono::seconds(30);
// First and longest wait when GitHub names none: 60, 120, 240, 480, then 900 seconds.
constexpr auto kFirstStep = std::chrono::seconds(60);
constexpr auto kLongestStep = std::chrono::seconds(900);

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// none.
template <typename T>
std::optional<T> wholeNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

const Error& internal::HeldBack() {
  static const Error e = Error::sentinel("held back by a rate limit");
  return e;
}

bool isRateLimit(std::string_view text) { return to_lower(text).find("rate limit") != std::string::npos; }

// Splits output that starts with a status line into status, headers and body. Text without such a
// line comes back whole as the body with status 0, which fetchGroup takes as no HTTP answer.
HTTPParts splitHTTP(std::string_view out) {
  HTTPParts p;
  auto whole = [&] {
    p = {};
    p.body = std::string(out);
    return p;
  };
  if (!out.starts_with("HTTP/") || out.size() <= 4) return whole();
  std::string_view rest = out;
  auto takeLine = [&] {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
  };
  std::string_view status = takeLine();
  std::vector<std::string_view> fields;
  for (std::string_view s = status;;) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    auto e = s.find_first_of(" \t");
    fields.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  if (fields.size() < 2) return whole();
  // A status that is not a number also becomes 0, though headers and body are still split.
  p.status = wholeNumber<int>(fields[1]).value_or(0);
  while (!rest.empty()) {
    std::string_view line = takeLine();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, so lookups such as "etag" work however the server writes
    // them. Of repeated headers the last one stays.
    p.headers[to_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  p.body = std::string(rest);
  return p;
}

// Looks for the most exact answer first: a wait in seconds, then a used-up quota with its reset
// time, then the wording of the body. The last gives neither wait nor reset, which makes backOff
// choose its own step.
RateLimit rateLimited(const std::map<std::string, std::string>& headers, std::string_view body) {
  RateLimit r;
  if (auto it = headers.find("retry-after"); it != headers.end())
    if (auto n = wholeNumber<int64_t>(it->second); n && *n > 0) {
      r.limited = true;
      r.wait = std::chrono::seconds(*n);
      return r;
    }
  if (auto it = headers.find("x-ratelimit-remaining"); it != headers.end() && it->second.starts_with("0")) {
    r.limited = true;
    if (auto h = headers.find("x-ratelimit-reset"); h != headers.end())
      if (auto n = wholeNumber<int64_t>(h->second))
        r.reset = std::chrono::system_clock::time_point(std::chrono::seconds(*n));
    return r;
  }
  r.limited = isRateLimit(body);
  return r;
}

// The caller must hold mu_. A reset time goes before a wait, and only without both does the host's
// own step double.
void Actions::backOff(const std::string& host, std::chrono::seconds wait, std::optional<Time> reset) {
  backoff& b = limited_[host];
  // Numbers each limit, so that lift can tell whether it came before or after a read began.
  b.made = ++limits_;
  if (reset) {
    b.until = *reset;
  } else if (wait.count() > 0) {
    b.until = clock->now() + wait;
  } else {
    b.step = b.step.count() == 0 ? kFirstStep : std::min(b.step * 2, std::chrono::seconds(kLongestStep));
    b.until = clock->now() + b.step;
  }
}

// Erasing the entry also forgets its step, so the next limit without a stated wait starts at 60
// seconds again. With seen at 4, a limit numbered 5 stays.
void Actions::lift(const std::string& host, uint64_t seen) {
  auto it = limited_.find(host);
  if (it != limited_.end() && it->second.made <= seen) limited_.erase(it);
}

bool Actions::heldBack(const std::string& host) {
  auto it = limited_.find(host);
  return it != limited_.end() && it->second.until > clock->now();
}

Fetched Actions::fetchGroup(const mux::Ctx& ctx, const std::string& sha, const std::string& tag, const Where& where) {
  std::vector<std::string> args = {"api", "--hostname", where.repo->Host, "-i", "-X", "GET",
                                   "repos/" + where.repo->Slug() + "/actions/runs", "-F", "per_page=50"};
  // A branch takes precedence over the commit; with neither, the runs are not narrowed.
  if (!where.Branch.empty()) args.insert(args.end(), {"-f", "branch=" + where.Branch});
  else if (!sha.empty()) args.insert(args.end(), {"-f", "head_sha=" + sha});
  if (!tag.empty()) args.insert(args.end(), {"-H", "If-None-Match: " + tag});
  Output o = gho(ctx, kOverviewCap, args, where);
  HTTPParts p = splitHTTP(o.out);
  Fetched f;
  auto failed = [&] {
    f.err.emplace(o.err ? *o.err : Failure(Error("HTTP " + std::to_string(p.status))));
  };
  // Tested without o.ok(), so an unchanged answer counts even when the command reports an error.
  if (p.status == 304) {
    f.notModified = true;
  } else if (p.status == 200 && o.ok()) {
    // A cut answer may still decode: it is never taken for the list.
    if (o.out.size() >= kOverviewCap) {
      f.err = internal::somethingElse("the answer passed 4 MiB");
      return f;
    }
    auto runs = internal::restRunsOf(p.body);
    if (!runs) f.err = runs.error();
    else f.runs = std::move(*runs);
    if (auto it = p.headers.find("etag"); it != p.headers.end()) f.etag = it->second;
  } else if (p.status == 403 || p.status == 429) {
    RateLimit rl = rateLimited(p.headers, p.body);
    if (rl.limited) {
      f.limited = true;
      f.wait = rl.wait;
      f.reset = rl.reset;
    } else {
      failed();
    }
  } else if (p.status == 0 && o.err && isRateLimit(o.err->message())) {
    f.limited = true;
  } else {
    failed();
  }
  return f;
}

// Gives the signal of a running or new read, or null when none is needed or allowed, and whether
// the entry holds a good earlier result. A second caller during a read gets the same signal, so a
// group is not read twice at once.
std::pair<std::shared_ptr<Signal>, bool> Actions::startGroup(const OvGroup& g) {
  std::lock_guard lock(mu_);
  auto now = clock->now();
  ovEntry& e = overview_[g.key];
  bool good = e.at && !e.err;
  if (e.reading) return {e.reading, good};
  if (e.at && now - *e.at < g.ttl) return {nullptr, good};
  if (heldBack(g.where.repo->Host)) return {nullptr, good};
  // Spares the group being asked for, as e still refers to it, and entries whose read has yet to
  // finish.
  std::erase_if(overview_, [&](const auto& x) {
    return x.first != g.key && !x.second.reading && x.second.at && now - *x.second.at > kOverviewLife;
  });
  auto sig = std::make_shared<Signal>();
  e.reading = sig;
  // After an error no tag is sent, so GitHub returns the list in full and not a 304.
  std::string tag = e.err ? "" : e.etag;
  task([this, g, tag, sig](std::stop_token stop) {
    readOverview(mux::Ctx(stop).with_timeout(kReadLimit), g, tag, sig);
  });
  return {sig, good};
}

// Runs in the background: waits for a place, asks without holding mu_, then stores the result
// under the lock. One deadline covers both the wait and the request.
void Actions::readOverview(const mux::Ctx& ctx, OvGroup g, std::string tag, std::shared_ptr<Signal> sig) {
  const std::string& host = g.where.repo->Host;
  Fetched f;
  bool skipped = false, placed = false;
  uint64_t seen = 0;
  {
    std::unique_lock lock(mu_);
    auto free = [&] { return ovUsed_ < kOverviewPlaces; };
    bool got = ctx.deadline() ? ovFreed_.wait_until(lock, ctx.stop(), *ctx.deadline(), free)
                              : ovFreed_.wait(lock, ctx.stop(), free);
    // Stopped before it could ask, or another read of the host met a limit
    // while this one waited: nothing was asked, so nothing changes.
    placed = got;
    if (placed) ++ovUsed_;
    // Checked again after the wait, because the host may have met a limit since startGroup looked.
    skipped = !placed || heldBack(host);
    // Taken under the same lock as the check, so a limit recorded from here on has a higher
    // number.
    seen = limits_;
  }
  if (placed) {
    if (!skipped) f = fetchGroup(ctx, g.sha, tag, g.where);
    {
      std::lock_guard lock(mu_);
      // Only a read that got a place gives one back, or the count would fall below the places in
      // use.
      --ovUsed_;
      // At once, before the workflow files are read: every read that has
      // not asked yet is held back from here on.
      if (f.limited) backOff(host, f.wait, f.reset);
    }
    ovFreed_.notify_one();
  }
  std::vector<Workflow> workflows;
  if (!g.up) workflows = ReadWorkflows(g.where.Root);

  std::lock_guard lock(mu_);
  ovEntry& e = overview_[g.key];
  // Cleared on each path, also when nothing was asked; otherwise startGroup would hand out this
  // signal for good. The lock is held to the end, so whoever wakes and takes it finds the entry
  // finished.
  e.reading = nullptr;
  sig->fire();
  if (skipped) return;
  // Leaves the time, runs and error as they were. The entry stays due, and heldBack stops new
  // reads until the wait is over.
  if (f.limited) return;
  // A read that was already asking when another met a limit does not lift it.
  lift(host, seen);
  e.at = clock->now();
  if (!g.up) e.workflows = std::move(workflows);
  // The runs of the last good read stay beside the error.
  if (f.err) {
    e.err = f.err;
  } else if (f.notModified) {
    // The stored runs are still current; only the time and the error change.
    e.err.reset();
  } else {
    e.runs = std::move(f.runs);
    e.etag = f.etag;
    e.err.reset();
  }
}

}  // namespace kelm::actions
