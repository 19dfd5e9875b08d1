/*
 * Builds the user-facing sentences, folder groups and labels from terminal counts, ghost rows and
 * clean-up results; it does no I/O and keeps no state between calls. Small private helpers handle
 * plurals, ages, word splitting and UTF-8 positions, and the public functions assemble their text
 * from them. A clean-up passes through here twice: the dry-run outcomes become a confirmation with
 * the ttys to act on, then the real answer becomes a summary and a list of ttys still running.
 * Behaviour hangs on plain state and level strings, so a value that is not matched here is skipped
 * or gets the default wording.
 */
#include "desktop/core/ghosts.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

namespace varlith::core {

namespace {

// Only exactly 1 is singular, so 0 takes the ending too; "process" passes "es" to read
// "processes".
std::string plural(std::uint64_t n, std::string_view ending = "s") { return n == 1 ? "" : std::string(ending); }
std::string is_are(std::uint64_t n) { return n == 1 ? "is" : "are"; }

// Starts in lower case so it can stand in mid-sentence; callers that open a sentence with it pass
// it through capitalize_first, which leaves a plain number as it is.
std::string count_text(const ptys::Ptys& p) {
  return p.approx ? "about " + std::to_string(p.used) : std::to_string(p.used);
}
std::string short_count(const ptys::Ptys& p) { return (p.approx ? "~" : "") + std::to_string(p.used); }

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool no_folder_cwd(std::string_view cwd) { return cwd.empty() || cwd == "/"; }

// Byte offsets of each scalar value's start; the text is taken as UTF-8,
// a stray byte counting as one.
std::vector<std::size_t> scalar_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  // U8_NEXT moves i past at least one byte, which is what ends the loop. Indexes are 32-bit
  // because the macro works on int32_t, so the text must be shorter than 2 GiB.
  for (std::int32_t i = 0, n = std::int32_t(s.size()); i < n;) {
    starts.push_back(std::size_t(i));
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
  }
  return starts;
}

// The returned views point into the caller's text, which must outlive them. Runs of ASCII
// whitespace separate words and never yield an empty one.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto w = words(s);
  if (w.empty()) return {};
  // Spans from the first word's start to the last word's end. The pointer subtraction is valid
  // because both views lie in the same text, and the spacing between words is kept.
  return std::string_view(w.front().data(), std::size_t(w.back().data() + w.back().size() - w.front().data()));
}

std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

// Rounds down to one unit, but never below "1m": 30 gives "1m", 3599 gives "59m" and 7200 gives
// "2h".
std::string short_age(std::int64_t s) {
  if (s < 3600) return std::to_string(std::max<std::int64_t>(1, s / 60)) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string long_age(std::int64_t s) {
  std::int64_t n;
  std::string unit;
  if (s < 3600) n = std::max<std::int64_t>(1, s / 60), unit = "minute";
  else if (s < 86400) n = s / 3600, unit = "hour";
  else n = s / 86400, unit = "day";
  return std::to_string(n) + " " + unit + plural(std::uint64_t(n));
}

}  // namespace

std::string capitalize_first(std::string_view s) {
  if (s.empty()) return {};
  std::int32_t i = 0, n = std::int32_t(s.size());
  UChar32 c;
  U8_NEXT(s.data(), i, n, c);
  // U8_NEXT reports an ill-formed sequence as a negative value; the text then comes back byte for
  // byte instead of being partly replaced.
  if (c < 0) return std::string(s);
  std::string first;
  // The mapping works on a whole string, not a single code point, because upper-casing can
  // lengthen the text. After U8_NEXT, i already points at the first byte to keep unchanged.
  icu::UnicodeString(c).toUpper(icu::Locale::getRoot()).toUTF8String(first);
  return first + std::string(s.substr(std::size_t(i)));
}

// Trailing slashes go first, so "a//b//" gives "b", while "/" strips down to nothing and gives an
// empty string.
std::string path_last_component(std::string_view path) {
  auto stripped = strip_trailing_slashes(path);
  auto slash = stripped.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == stripped.size()) return std::string(stripped);
  return std::string(stripped.substr(slash + 1));
}

std::pair<std::string, bool> pty_usage_line(const ptys::Ptys& p) {
  std::string base = "PTY " + short_count(p) + " of " + std::to_string(p.max);
  // An unset ghost count means "not counted yet" and must stay distinct from a counted zero, which
  // adds nothing to the line.
  if (!p.ghosts) return {base + " · ghost shells not counted yet", true};
  if (*p.ghosts == 0) return {base, false};
  return {base + " · " + std::to_string(*p.ghosts) + " ghost shell" + plural(*p.ghosts), true};
}

std::string pty_warning_text(const ptys::Ptys& p) {
  std::string t = capitalize_first(count_text(p)) + " of " + std::to_string(p.max) + " terminals in use";
  if (p.ghosts && *p.ghosts > 0) t += ", " + std::to_string(*p.ghosts) + " by ghost shells";
  return t + " (" + (p.level == "critical" ? "critical" : "warning") + "). Click to review.";
}

std::string pty_short_label(const ptys::Ptys& p) { return "PTY " + short_count(p) + "/" + std::to_string(p.max); }

// The review is offered while ghosts are known or still possible. Only a counted zero withdraws
// it, and the advice then turns to closing windows, since there is nothing to clean up.
PtyNotice no_free_pty_notice(std::string_view machine, const std::optional<ptys::Ptys>& p) {
  PtyNotice n;
  n.title = std::string(machine) + " is out of terminals";
  const std::string cannot = "New windows can't open until some are freed.";
  n.offer_review = true;
  if (!p) {
    n.body = "No terminal is free on this computer. " + cannot;
    return n;
  }
  std::string u = capitalize_first(count_text(*p)) + " of " + std::to_string(p->max) + " in use";
  if (!p->ghosts) n.body = u + ". " + cannot;
  else if (*p->ghosts > 0) n.body = u + ", " + std::to_string(*p->ghosts) + " by ghost shells. " + cannot;
  else {
    n.body = u + ". Close some windows to free them.";
    n.offer_review = false;
  }
  return n;
}

std::string no_ghosts_text(const std::optional<ptys::Ptys>& p) {
  if (!p) return "No ghost shells.";
  if (p->level == "critical" || p->level == "warn")
    return "No ghost shells. Open windows are using " + count_text(*p) + " of " + std::to_string(p->max) +
           " terminals; closing some frees them.";
  return "No ghost shells. " + capitalize_first(count_text(*p)) + " of " + std::to_string(p->max) +
         " terminals in use.";
}

std::vector<GhostGroup> group_ghosts_by_folder(const std::vector<ptys::Ghost>& rows) {
  std::vector<GhostGroup> groups;
  // Keys are views into the cwd strings of rows, which stay put during the call. Matching is on
  // the exact string, so "/a" and "/a/" form two groups.
  std::map<std::string_view, std::size_t> index;
  GhostGroup none{"/", {}, true};
  for (const auto& r : rows) {
    if (no_folder_cwd(r.cwd)) {
      none.rows.push_back(r);
      continue;
    }
    // The stored value is the position the new group is about to take, so the push_back must
    // follow directly and groups must only grow at its end while the map is in use.
    auto [it, fresh] = index.try_emplace(r.cwd, groups.size());
    if (fresh) groups.push_back(GhostGroup{r.cwd, {}, false});
    groups[it->second].rows.push_back(r);
  }
  std::vector<std::pair<std::string, std::size_t>> keyed;  // last components, computed once
  for (std::size_t i = 0; i < groups.size(); ++i) keyed.emplace_back(path_last_component(groups[i].path), i);
  // Larger groups come first, then the last component, then the full path. With two rows each,
  // "/z/api" precedes "/a/web" because "api" sorts before "web". The comparator reads groups
  // through indexes, so nothing may be moved out of groups until the sort is done.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const auto &ga = groups[a.second], &gb = groups[b.second];
    if (ga.rows.size() != gb.rows.size()) return ga.rows.size() > gb.rows.size();
    if (a.first != b.first) return a.first < b.first;
    return ga.path < gb.path;
  });
  std::vector<GhostGroup> out;
  out.reserve(groups.size() + 1);
  for (auto& [_, i] : keyed) out.push_back(std::move(groups[i]));
  if (!none.rows.empty()) out.push_back(std::move(none));
  return out;
}

// Each row votes for the home folder its path lies in, and the folder with the highest count is
// returned. Paths outside "/home" and "/Users" cast no vote, and without votes the result is
// unset.
std::optional<std::string> common_home_folder(const std::vector<ptys::Ghost>& rows) {
  std::map<std::string, std::size_t> votes;
  for (const auto& r : rows) {
    std::string_view cwd = r.cwd;
    auto a = cwd.find('/');
    if (a == std::string_view::npos) continue;
    auto b = cwd.find('/', a + 1);
    if (b == std::string_view::npos) continue;
    auto second = cwd.substr(a + 1, b - a - 1);
    // For "/home/a" there is no further slash: find returns npos, the length becomes huge and
    // substr clamps it to the end, so the home folder itself still votes for "/home/a".
    auto third = cwd.substr(b + 1, cwd.find('/', b + 1) - b - 1);
    if ((second == "home" || second == "Users") && !third.empty())
      ++votes["/" + std::string(second) + "/" + std::string(third)];
  }
  std::optional<std::string> best;
  std::size_t most = 0;
  for (const auto& [home, n] : votes)  // sorted, so the first of equal counts wins
    if (n > most) best = home, most = n;
  return best;
}

std::string ghost_folder_label(const GhostGroup& g, std::string_view home) {
  // Both sides lose their trailing slashes before the comparison, so "/home/a" matches a home
  // given as "/home/a/".
  if (!home.empty() && !g.no_folder && strip_trailing_slashes(g.path) == strip_trailing_slashes(home)) return "~";
  if (g.no_folder) return "No folder (/)";
  return path_last_component(g.path);
}

std::string ghost_folder_parent(const GhostGroup& g, std::string_view home, std::size_t max_chars) {
  if (g.no_folder || ghost_folder_label(g, home) == "~") return {};
  auto path = strip_trailing_slashes(g.path);
  auto slash = path.rfind('/');
  // A slash at position 0 needs its own case: the parent of "/x" is "/", where the plain substring
  // would be empty.
  std::string_view parent = slash == std::string_view::npos ? std::string_view{} : slash == 0 ? "/" : path.substr(0, slash);
  auto h = strip_trailing_slashes(home);
  std::string text;
  // Home is abbreviated only at a component boundary. With home "/home/a", the parent
  // "/home/a/src" becomes "~/src", but "/home/ab" stays whole because the character after the
  // prefix is not a slash.
  if (h.empty()) text = parent;
  else if (parent == h) text = "~";
  else if (parent.size() < h.size()) text = parent;
  else if (parent.starts_with(h) && parent.size() > h.size() && parent[h.size()] == '/')
    text = "~" + std::string(parent.substr(h.size()));
  else text = parent;
  // A limit of 4 or less turns shortening off; above that, head and tail both keep at least one
  // character, so the indexes below stay in range.
  if (max_chars > 4) {
    auto starts = scalar_starts(text);
    if (starts.size() > max_chars) {
      // One place goes to the ellipsis and the tail gets the odd one: a limit of 10 keeps 4 in
      // front and 5 behind. Cutting at scalar starts keeps multi-byte characters whole.
      std::size_t head = (max_chars - 1) / 2, tail = max_chars - 1 - head;
      text = text.substr(0, starts[head]) + "…" + text.substr(starts[starts.size() - tail]);
    }
  }
  return text;
}

std::string ghost_age_range(const std::vector<ptys::Ghost>& rows) {
  if (rows.empty()) return {};
  std::int64_t lo = non_negative(rows[0].ageSec), hi = lo;
  for (const auto& r : rows) lo = std::min(lo, non_negative(r.ageSec)), hi = std::max(hi, non_negative(r.ageSec));
  // The youngest age picks the style for both ends: 30 and 259200 give "1m–3d", while 86400 and
  // 259200 give "1–3 days". Equal labels collapse into one.
  if (lo < 86400) {
    auto a = short_age(lo), b = short_age(hi);
    return a == b ? a : a + "–" + b;
  }
  auto dlo = lo / 86400, dhi = hi / 86400;
  if (dlo == dhi) return std::to_string(dlo) + " day" + plural(std::uint64_t(dlo));
  return std::to_string(dlo) + "–" + std::to_string(dhi) + " days";
}

// A leading dash on the command name is the Unix convention for a login shell. It becomes
// "(login)" and the path is cut, so "-/bin/bash --login -i" reads "bash (login) -i"; other
// commands are only trimmed.
std::string describe_shell_command(std::string_view argv) {
  auto t = trim_ws(argv);
  if (!(t.starts_with('-') && t.size() > 1)) return std::string(t);
  auto w = words(t.substr(1));
  if (w.empty()) return std::string(t);
  std::string out = path_last_component(w[0]) + " (login)";
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] != "--login" && w[i] != "-l") out += " " + std::string(w[i]);
  return out;
}

std::vector<std::string> ghost_ttys(const std::vector<ptys::Ghost>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.tty);
  return out;
}

Result<CleanConfirmation> ghost_clean_confirmation(const CleanScope& scope, const std::vector<ptys::Outcome>& dry,
                                                   std::string_view machine) {
  CleanConfirmation c;
  std::uint64_t procs = 0, changed = 0;
  for (const auto& o : dry) {
    if (o.state == "would-clean") {
      c.ttys.push_back(o.tty);
      // An outcome that lists no pids still counts as one process, so the text never announces
      // ending 0 processes.
      procs += o.pids.empty() ? 1 : o.pids.size();
    } else if (o.state == "not-a-ghost" || o.state == "changed") {
      ++changed;
    }
  }
  // Past this point at least one tty is to be cleaned and procs is at least 1, which the wording
  // below relies on.
  if (c.ttys.empty()) return fail(std::string(kNothingToClean));
  const auto n = c.ttys.size();
  const std::string shells = std::to_string(n) + " ghost shell" + plural(n);
  const std::string ends = "Ends " + std::to_string(procs) + " process" + plural(procs, "es") + " and frees " +
                           std::to_string(n) + " terminal" + plural(n);
  const std::string untouched = "Windows you can see are not touched.";
  if (const auto* f = std::get_if<clean_scope::Folder>(&scope)) {
    c.title = f->no_folder ? "Clean up " + shells + " with no folder?"
                           : "Clean up " + shells + " in " + path_last_component(f->path) + "?";
    c.body = ends + ". " + untouched;
    c.button = "Clean up " + std::to_string(n);
  } else if (std::holds_alternative<clean_scope::All>(scope)) {
    c.title = "Clean up all " + shells + "?";
    c.body = ends + " on " + std::string(machine) + ". " + untouched;
    c.button = "Clean up all " + std::to_string(n);
  } else {
    // One is the only alternative left after the two tests above, so std::get cannot throw here.
    const auto& g = std::get<clean_scope::One>(scope).ghost;
    auto d = describe_shell_command(g.argv);
    std::string f = no_folder_cwd(g.cwd) ? "" : " in " + path_last_component(g.cwd);
    std::string s = "started " + long_age(non_negative(g.ageSec)) + " ago" + f;
    c.title = "Clean up this ghost shell?";
    c.body = procs < 2 ? "Ends " + d + " on " + g.tty + ", " + s + "."
                       : "Ends " + std::to_string(procs) + " processes on " + g.tty + " (" + d + " and " +
                             std::to_string(procs - 1) + " more), " + s + ".";
    c.button = "Clean up";
  }
  if (changed > 0) c.body += "\n\n" + std::to_string(changed) + " changed since the list was read and will be left alone.";
  return c;
}

CleanSummary ghost_clean_summary(const ptys::CleanAnswer& a) {
  std::uint64_t cleaned = 0, left = 0, changed = 0, gone = 0;
  for (const auto& o : a.ttys) {
    if (o.state == "cleaned") ++cleaned;
    else if (o.state == "left") ++left;
    else if (o.state == "changed") ++changed;
    else if (o.state == "not-a-ghost") ++gone;
  }
  CleanSummary s;
  // Shells still running take priority over the freed count, which is then not mentioned. The
  // total is cleaned plus left; changed and vanished ones appear only in the details.
  if (left > 0)
    s.summary = "Cleaned up " + std::to_string(cleaned) + " of " + std::to_string(cleaned + left) + ". " +
                std::to_string(left) + " " + is_are(left) + " still running.";
  else if (a.freed != 0)
    s.summary = "Cleaned up " + std::to_string(cleaned) + " · " + std::to_string(a.freed) + " terminal" +
                plural(a.freed) + " freed";
  else s.summary = "Cleaned up " + std::to_string(cleaned);
  std::string details;
  if (changed > 0)
    details = std::to_string(changed) + " changed since the list was read and " + (changed == 1 ? "was" : "were") +
              " left alone.";
  if (gone > 0)
    details += (details.empty() ? "" : " ") + std::to_string(gone) + " " + is_are(gone) + " no longer a ghost shell.";
  if (!details.empty()) s.details = std::move(details);
  return s;
}

std::vector<std::string> left_running_ttys(const ptys::CleanAnswer& a) {
  std::vector<std::string> out;
  for (const auto& o : a.ttys)
    if (o.state == "left") out.push_back(o.tty);
  return out;
}

bool never_reached(const Error& e) {
  // Looks through the whole cause chain, so an error wrapped in a more general message is still
  // recognised.
  for (const Error* at = &e; at; at = at->cause.get())
    if (at->kind == HttpKind::Connect || at->kind == HttpKind::Build || at->kind == HttpKind::Send) return true;
  return false;
}

}  // namespace varlith::core
