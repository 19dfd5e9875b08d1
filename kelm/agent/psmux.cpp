/*
 * Turns pane ids into a form that names one pane across all psmux sessions, and turns keys back
 * into ids. Commands leave through run_, the runner given at construction. Whatever must resolve a
 * bare id first calls sessions, which lists all panes and stores the result in known_ under mu_.
 * Tmux and display work from that fresh listing, while bare reads the stored copy, so its answers
 * are as old as the last successful listing.
 */
#include "kelm/agent/psmux.hpp"

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::agent {

namespace {

constexpr std::chrono::milliseconds kPsmuxLimit{10000};

const char* kNoWorkers =
    "kelm does not start workers on psmux yet (a session of their own would number its panes from %1 again): "
    "adopt an agent that runs here";

// Text that ends in a newline yields a final empty element: "a\nb\n" gives "a", "b" and "".
// Joining the parts with "\n" therefore restores the text exactly, which Tmux relies on when it
// filters a listing.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// session and bare pane id of "session:%N" (split at the first colon); none
// for anything else.
std::optional<std::pair<std::string, std::string>> sessionPane(const std::string& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string session = key.substr(0, colon), pane = key.substr(colon + 1);
  // Both halves must hold: ":%2" has no session, "a:x" no pane id, and "a:b:%2" leaves "b:%2"
  // after the first colon, so all three give none.
  if (session.empty() || !BarePane(pane)) return std::nullopt;
  return std::make_pair(session, pane);
}

// The output stays empty, so PsmuxTmux::Run finds no program text to quote and passes this error
// on as it is.
PsmuxRan failed(Error e) { return {"", std::move(e)}; }

}  // namespace

bool BarePane(std::string_view id) {
  // The size test comes first, so id[0] exists and a lone "%" is refused; "%12" passes, "%1a" does
  // not.
  return id.size() >= 2 && id[0] == '%' && id.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

PsmuxRun ExecPsmux(std::string bin) {
  // bin is captured by copy because the runner outlives this call.
  return [bin](const mux::Ctx& ctx, const std::vector<std::string>& args) -> PsmuxRan {
    auto limit = ctx.bound(kPsmuxLimit);
    // With no time left, no process is started.
    if (limit.count() <= 0) return failed(Error("context deadline exceeded"));
    RunOptions o;
    o.argv.push_back(bin);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = limit;
    o.max_output = 1 << 20;
    auto r = kelm::run(o);
    if (!r) return failed(r.error());
    if (r->ok()) return {std::move(r->out), std::nullopt};
    // Both streams go back with the error, so callers can quote what psmux printed instead of a
    // bare exit status. On success the error stream is dropped.
    return {r->out + r->err, Error(status_text(*r))};
  };
}

Result<std::map<std::string, std::vector<std::string>>> PsmuxOrch::sessions(const mux::Ctx& ctx) {
  auto r = run_(ctx, {"list-panes", "-a", "-F", "#{pane_id}\t#{session_name}"});
  // A failed listing returns before known_ is touched, so the previous one stays in use.
  if (r.err) return fail(*r.err);
  std::map<std::string, std::vector<std::string>> by;
  for (const auto& raw : splitLines(r.out)) {
    std::string line(trim(raw));
    auto tab = line.find('\t');
    // Skips the empty piece after the last newline and any row that does not begin with a pane id
    // and a tab.
    if (tab == std::string::npos || !BarePane(line.substr(0, tab))) continue;
    by[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  // Locked only after psmux has answered, so a concurrent bare never waits for the process.
  std::lock_guard lk(mu_);
  known_ = by;
  return by;
}

Result<std::string> PsmuxOrch::qualify(const mux::Ctx& ctx, const std::string& pane) {
  auto by = sessions(ctx);
  if (!by) return fail(by.error());
  // With %1 in sessions a and b and %2 in a, "%2" becomes "a:%2", while "%1" fails with both names
  // in the message.
  auto it = by->find(pane);
  if (it == by->end() || it->second.empty()) return fail("can't find pane: " + pane);
  if (it->second.size() > 1)
    return fail(fmt::format("pane {} is in more than one psmux session ({}): kelm cannot tell which is meant", pane,
                            join(it->second, ", ")));
  return it->second[0] + ":" + pane;
}

PsmuxRan PsmuxOrch::Tmux(const mux::Ctx& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return run_(ctx, args);
  const std::string& cmd = args[0];
  if (cmd == "list-panes") {
    auto r = run_(ctx, args);
    if (r.err) return r;
    auto by = sessions(ctx);
    if (!by) return r;
    // Callers put the pane id first in their format.
    std::vector<std::string> kept;
    for (const auto& line : splitLines(r.out)) {
      // A row without a tab is taken whole as the id. Rows whose id the listing does not know are
      // kept, among them the empty last one that preserves the trailing newline.
      std::string id = line.substr(0, line.find('\t'));
      auto it = by->find(id);
      if (it == by->end() || it->second.size() < 2) kept.push_back(line);
    }
    return {join(kept, "\n"), std::nullopt};
  }
  if (cmd == "new-window" || cmd == "has-session" || cmd == "new-session") return failed(Error(kNoWorkers));
  if (cmd == "display-message") return display(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  std::vector<std::string> line = args;
  // Rewrites a copy of the arguments: {"send-keys", "-t", "%2", "x"} becomes {"send-keys", "-t",
  // "a:%2", "x"}. One target that cannot be resolved stops the whole command before it runs.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != "-t" || !BarePane(line[i + 1])) continue;
    auto q = qualify(ctx, line[i + 1]);
    if (!q) return failed(q.error());
    line[++i] = *q;
  }
  return run_(ctx, line);
}

// Lists the panes of one session with the id and a tab put before the caller's format, then
// returns the rest of the row whose id matches. For %2 in session a and "#{session_name}", the row
// "%2\ta" gives "a", without a newline.
PsmuxRan PsmuxOrch::display(const mux::Ctx& ctx, const std::vector<std::string>& args) {
  std::string target, format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-t" && i + 1 < args.size()) {
      target = args[++i];
    } else if (args[i] != "-p") {
      format = args[i];
    }
  }
  std::string session, pane;
  if (auto sp = sessionPane(target)) {
    std::tie(session, pane) = *sp;
  } else if (!BarePane(target)) {
    // A target that names no pane id, or no target at all, goes to psmux with its arguments
    // unchanged.
    std::vector<std::string> line{"display-message"};
    line.insert(line.end(), args.begin(), args.end());
    return run_(ctx, line);
  } else {
    auto q = qualify(ctx, target);
    if (!q) return failed(q.error());
    pane = target;
    // Cuts the colon and the id off again: "a:%2" has 4 characters, less 2 and 1 leaves "a".
    session = q->substr(0, q->size() - target.size() - 1);
  }
  auto r = run_(ctx, {"list-panes", "-s", "-t", session, "-F", "#{pane_id}\t" + format});
  if (r.err) return failed(*r.err);
  for (const auto& raw : splitLines(r.out)) {
    std::string line = raw;
    // Removes just the carriage return; trimming would also eat blanks that belong to the
    // formatted value.
    if (line.ends_with('\r')) line.pop_back();
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == pane) return {line.substr(tab + 1), std::nullopt};
  }
  return failed(Error("can't find pane: " + pane));
}

std::string PsmuxOrch::bare(const std::string& key) {
  auto sp = sessionPane(key);
  if (!sp) return key;
  std::lock_guard lk(mu_);
  auto it = known_.find(sp->second);
  // An id absent from the last listing is accepted without its session being checked.
  if (it == known_.end() || it->second.empty()) return sp->second;
  if (it->second.size() == 1 && it->second[0] == sp->first) return sp->second;
  return "";
}

// Refreshes the listing for bare; if that fails, the previous one decides. mu_ is not recursive,
// so it must not be held around either call.
std::map<std::string, std::string> PsmuxOrch::agents(const mux::Ctx& ctx,
                                                     const std::map<std::string, std::string>& byKey) {
  (void)sessions(ctx);
  std::map<std::string, std::string> out;
  for (const auto& [key, kind] : byKey)
    if (std::string id = bare(key); !id.empty()) out[id] = kind;
  return out;
}

std::string watched(const std::map<std::string, std::string>& byKey, const std::string& pane) {
  if (!BarePane(pane)) return pane;
  const std::string tail = ":" + pane;
  std::string found;
  int n = 0;
  for (const auto& [key, kind] : byKey)
    if (key.ends_with(tail)) found = key, ++n;
  // With "a:%7" and "b:%7" in the map, n is 2 for "%7" and the answer is empty, although found
  // holds a key.
  return n == 1 ? found : "";
}

std::string watchedOf(const std::function<std::map<std::string, std::string>()>& byKey, const std::string& pane) {
  // Calling an empty std::function throws, so a missing source counts as an empty map.
  std::string w = watched(byKey ? byKey() : std::map<std::string, std::string>{}, pane);
  return w.empty() ? pane : w;
}

// Sets an option on a real pane, reads it back and unsets it. run does no rewriting of targets, so
// the pane must be qualified here. The version serves the messages alone.
std::pair<bool, std::string> psmuxProbe(const mux::Ctx& ctx, PsmuxOrch& o) {
  std::string version = "a version that does not say";
  auto v = o.run(ctx, {"-V"});
  for (const auto& line : splitLines(v.out)) {
    auto f = line.find_first_not_of(" \t\r");
    if (f == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(f);
    auto sp = rest.find_first_of(" \t\r");
    // The npos test must precede rest.substr(sp), which would throw for a line holding just
    // "psmux". From "psmux 3.3.1", sp is 5 and the second word is "3.3.1".
    if (rest.substr(0, sp) != "psmux" || sp == std::string_view::npos) continue;
    std::string_view second = trim(rest.substr(sp));
    second = second.substr(0, second.find_first_of(" \t\r"));
    if (!second.empty()) version = std::string(second);
  }
  auto by = o.sessions(ctx);
  if (!by || by->empty()) return {false, fmt::format("psmux {} has no pane to try a pane option on", version)};
  std::string pane;
  for (const auto& [id, sessions] : *by)
    if (sessions.size() == 1) {
      pane = sessions[0] + ":" + id;
      break;
    }
  if (pane.empty()) return {false, fmt::format("psmux {}: every pane id is in more than one session", version)};
  auto set = o.run(ctx, {"set-option", "-p", "-t", pane, "@kelm-probe", "1"});
  if (set.err) {
    std::string said(trim(set.out));
    return {false, fmt::format("psmux {} does not keep pane options (set-option -p @kelm-probe: {})", version,
                               said.empty() ? set.err->message() : said)};
  }
  // The option is unset before the value is judged, so it does not linger on the pane when the
  // comparison fails.
  auto shown = o.run(ctx, {"show-options", "-pqv", "-t", pane, "@kelm-probe"});
  (void)o.run(ctx, {"set-option", "-pu", "-t", pane, "@kelm-probe"});
  std::string value(trim(shown.out));
  if (value == "1") return {true, ""};
  return {false, fmt::format("psmux {} took a pane option but gave back {}", version, quote(value))};
}

Result<std::string> PsmuxTmux::Run(const mux::Ctx& ctx, const std::vector<std::string>& args) const {
  PsmuxRan r = !args.empty() && args[0] == "display-message"
                   ? o_->display(ctx, std::vector<std::string>(args.begin() + 1, args.end()))
                   : o_->run(ctx, args);
  if (!r.err) return std::move(r.out);
  std::string said(trim(r.out));
  if (said.empty()) return fail(*r.err);
  std::string what;
  // Names the command by its first two arguments, as in "set-option -p: unknown option".
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) what += (i ? " " : "") + args[i];
  return fail(what + ": " + said);
}

}  // namespace kelm::agent
