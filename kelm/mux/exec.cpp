/*
 * Starts the multiplexer program and turns what came of it into text the backends can use. sh and
 * shErr go through runEnv, which reports a failure inside Ran; answer makes a Result of that,
 * preferring the program's own message to the reason runEnv noted. The rest are stateless helpers
 * for text, numbers, program paths and the environment.
 */
#include "kelm/mux/exec.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

extern char** environ;

namespace kelm::mux::internal {

Ran runEnv(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& env,
           const std::string& bin, const std::vector<std::string>& args) {
  Ran r;
  auto limit = ctx.bound(timeout);
  if (bin.empty() || limit.count() <= 0) {
    // The stop signal is looked at first, so a context both stopped and past its deadline reads as
    // canceled.
    r.why = bin.empty() ? "no tmux" : ctx.stop().stop_requested() ? "context canceled" : "context deadline exceeded";
    return r;
  }
  RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(bin);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = limit;
  if (!env.empty()) {
    o.clear_env = true;
    for (const auto& kv : env) {
      // Cut at the first "=", so "A=b=c" sets A to "b=c"; an entry with no "=" is skipped.
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  auto res = kelm::run(o);
  if (!res) {
    r.why = res.error().message();
    return r;
  }
  r.out = std::move(res->out);
  r.ok = res->ok();
  if (!res->timed_out && res->exit_code > 0) r.err = std::move(res->err);
  if (!r.ok) r.why = status_text(*res);
  return r;
}

Result<std::string> answer(const std::vector<std::string>& args, Ran r) {
  if (r.ok) return std::move(r.out);
  std::string_view err = trim(r.err);
  if (err.empty()) return fail(r.why.empty() ? std::string("tmux failed") : r.why);
  std::string what;
  // The arguments "rename-window", "-t", "=v:" give "rename-window -t: " and then the message.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) what += (i ? " " : "") + args[i];
  return fail(what + ": " + std::string(err));
}

Ran sh(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& args) {
  Ran r = runEnv(ctx, kRunTimeout, {}, bin, args);
  r.err.clear();
  return r;
}

Ran shErr(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& args) {
  return runEnv(ctx, kRunTimeout, {}, bin, args);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool installed(const std::string& bin) {
  if (bin.empty()) return false;
  if (bin.find('/') == std::string::npos && bin.find('\\') == std::string::npos) return look_path(bin).has_value();
  struct stat st {};
  // Only ENOENT means missing: a path that stat can't reach for another reason, such as a folder
  // without search permission, counts as installed.
  return ::stat(bin.c_str(), &st) == 0 || errno != ENOENT;
}

std::vector<std::string> splitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string> out;
  // With sep ":" and n 2, "a:b:c" gives "a" and "b:c"; n of 0 or 1 gives the whole text as one
  // field, and empty text one empty field.
  while (out.size() + 1 < n) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  out.emplace_back(s);
  return out;
}

std::optional<long long> parseInt(std::string_view s) {
  if (s.starts_with('+')) {
    // from_chars takes a "-" but no "+", so the plus is cut off here and "+-5" has to be refused
    // by hand.
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

long long atoiOr0(std::string_view s) { return parseInt(s).value_or(0); }

std::vector<std::string> environWithout(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    // The "=" check keeps longer names: dropping "TMUX" leaves "TMUX_PANE=%1" in place.
    for (const auto& n : names)
      if (kv.size() > n.size() && kv.starts_with(n) && kv[n.size()] == '=') drop = true;
    if (!drop) out.emplace_back(kv);
  }
  return out;
}

}  // namespace kelm::mux::internal
