/*
 * Works out why an agent's turn ended and, for a usage limit, when it resets. stopOf gathers the
 * last turn, the source of the state and, if the turn has no answer, the bottom of the pane's
 * screen; JudgeStop weighs them in a fixed order. It looks for limits through LimitIn, which
 * strips each line of its decoration and passes a matching one to resetsOf for the time. Times are
 * Unix milliseconds, with 0 for none or unreadable, and ResetsLine turns them back into text for
 * people. Apart from stopOf, the current time and zone come in as an argument, so results depend
 * on the input alone.
 */
#include "kelm/orch/stops.hpp"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/events.hpp"

namespace kelm::orch {

namespace {

bool blank(std::string_view s) { return trim(s).empty(); }

// The bullets, arrows and bars agents draw in front of a message.
std::string_view undecorated(std::string_view s) {
  static const std::array<std::string_view, 14> marks = {" ",      "\t",     ">",      "\u23BF", "\u25A0",
                                                         "\u25CF", "\u23FA", "\u2022", "\u00B7", "\u2219",
                                                         "*",      "-",      "\u2502", "|"};
  // Passes over the marks until one removes nothing, as they can be stacked in any order: "| > -
  // text" becomes "text". Marks outside ASCII are several bytes long, so they are cut by their
  // full size.
  for (bool cut = true; cut;) {
    cut = false;
    for (auto m : marks)
      if (s.starts_with(m)) {
        s.remove_prefix(m.size());
        cut = true;
      }
  }
  return s;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Expects digits only and has no overflow check; its callers pass captures of at most two digits.
int toInt(const std::string& s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Reads a 12-hour clock time with an optional date before it and zone after it, such as "Jan 5,
// 9am" or "3pm (Europe/Berlin)". Without am or pm nothing matches, so "15:00" gives 0.
int64_t clockReset(const std::string& text, const ZonedTime& now) {
  static const RE2 value(
      R"((?i)^(?:([a-z]{3,9})\.?\s+(\d{1,2}),?\s+(?:at\s+)?)?(\d{1,2})(?::(\d{2}))?\s*([ap]m)\b\s*(?:\(([^)]+)\))?)");
  std::string mon, day, hour, min, ampm, zone;
  if (!RE2::PartialMatch(text, value, &mon, &day, &hour, &min, &ampm, &zone)) return 0;
  std::string z = now.zone;
  if (!zone.empty()) {
    z = std::string(trim(zone));
    // An unknown zone gives no time at all; reading the hour in now.zone instead would show a
    // wrong moment.
    if (z.empty() || !zoneExists(z)) return 0;
  }
  int h = toInt(hour), m = min.empty() ? 0 : toInt(min);
  if (h < 1 || h > 12 || m >= 60) return 0;
  bool pm = to_lower(ampm) == "pm";
  // 12am is hour 0 and 12pm hour 12; other pm hours gain 12, so 3pm is 15.
  if (h == 12) h = pm ? 12 : 0;
  else if (pm) h += 12;
  // Today's date is taken in the zone of the reset, where it may already be another day than in
  // now.zone.
  auto t = localIn(now.ms, z);
  if (!t) return 0;
  LocalTime c{t->year, t->month, t->day, h, m, 0};
  if (mon.empty()) {
    auto at = momentOf(c, z);
    if (!at) return 0;
    // A time without a date means its next occurrence: at 16:00, "3pm" is tomorrow's. The day is
    // stepped and converted anew, not moved by 24 hours, so the hour holds across a clock change.
    if (*at <= now.ms) {
      c.day += 1;
      at = momentOf(c, z);
    }
    return at ? *at : 0;
  }
  auto month = monthOf(mon);
  int d = toInt(day);
  if (!month || d < 1 || d > 31) return 0;
  c.month = *month;
  c.day = d;
  auto at = momentOf(c, z);
  if (!at) return 0;
  // A date carries no year. One up to a day past stays in this year, as the limit may just have
  // reset; an older one means next year, so on 28 December "Jan 5" falls in the year after.
  if (*at < now.ms - 24 * 3600 * 1000LL) {
    c.year += 1;
    at = momentOf(c, z);
  }
  return at ? *at : 0;
}

}  // namespace

std::optional<int> monthOf(std::string_view name) {
  static const char* months[] = {"january", "february", "march",     "april",   "may",      "june",
                                 "july",    "august",   "september", "october", "november", "december"};
  std::string n = to_lower(name);
  // Two letters can fit several months, as "ma" does March and May; three settle it.
  if (n.size() < 3) return std::nullopt;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(months[i]).starts_with(n)) return i + 1;
  return std::nullopt;
}

std::string firstLineOf(std::string_view text) {
  std::string_view t = trim(text);
  return std::string(t.substr(0, t.find('\n')));
}

std::string bottomLines(std::string_view text, int count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string_view> kept;
  // Collected from the bottom up and then put back in order below. The empty piece after a final
  // newline is blank and takes up no place.
  for (auto it = lines.rbegin(); it != lines.rend() && int(kept.size()) < count; ++it)
    if (!blank(*it)) kept.push_back(*it);
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

// Tries three forms in turn: a ten-digit epoch after a bar at the line's end, a span after "try
// again in", and a clock time. A span that cannot be read gives 0 without trying the clock form.
int64_t resetsOf(std::string_view lineView, const ZonedTime& now) {
  static const RE2 epoch(R"(\|(\d{10})\s*$)");
  static const RE2 relative(R"((?i)\btry again in\s+(.+?)\s*\.?\s*$)");
  static const RE2 part(R"((?i)(\d+)\s*(d|days?|h|hours?|hrs?|m|min|mins|minutes?)\b)");
  static const RE2 clock(R"((?i)\b(?:resets?(?: at)?|try again at)\s+(.+?)\s*\.?\s*$)");
  std::string line(lineView), digits, rest;
  if (RE2::PartialMatch(line, epoch, &digits)) return std::stoll(digits) * 1000;
  if (RE2::PartialMatch(line, relative, &rest)) {
    re2::StringPiece in(rest);
    std::string n, unit;
    int64_t secs = 0;
    // Adds up the parts and skips the words between them: "2 hours and 30 minutes" is 7200 + 1800
    // = 9000 s.
    while (RE2::FindAndConsume(&in, part, &n, &unit)) {
      // Nine digits also keep the sum in range: 999999999 days is about 8.6e16 ms, well within 64
      // bits.
      if (n.size() > 9) continue;  // no limit resets in a billion units
      int64_t v = std::stoll(n);
      char u = char(std::tolower(static_cast<unsigned char>(unit[0])));
      secs += v * (u == 'd' ? 86400 : u == 'h' ? 3600 : 60);
    }
    return secs > 0 ? now.ms + secs * 1000 : 0;
  }
  if (RE2::PartialMatch(line, clock, &rest)) return clockReset(std::string(trim(rest)), now);
  return 0;
}

std::optional<LimitLine> LimitIn(std::string_view text, const ZonedTime& now) {
  static const std::array<RE2*, 4> patterns = {
      new RE2(R"((?i)^you(?:'|’)ve hit your\b[^.·]*\blimit\b)"),
      new RE2(R"((?i)^(?:claude (?:ai )?)?(?:usage|weekly|daily|session|opus|\d+-hour) limit reached\b)"),
      new RE2(R"((?i)^(?:you have )?(?:exhausted|reached) your (?:daily |free )?quota\b)"),
      new RE2(R"((?i)^quota exceeded\b)"),
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The patterns are anchored at the start, so the bullet and the space around it must go first.
    // The anchor also keeps a mere mention of a limit in mid-sentence from matching.
    line = trim(undecorated(trim(line)));
    for (RE2* p : patterns)
      if (RE2::PartialMatch(piece(line), *p)) return LimitLine{clip(line, 160), resetsOf(line, now)};
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// The order decides. A limit in the turn's error wins even over an answer; the screen counts only
// when there is no answer, since it may show limit words from other text. Then come other errors,
// an interruption, and last a plain end.
StopJudgement JudgeStop(const std::string& state, const std::string& source, const std::string& screen,
                        const ZonedTime& now, const TurnEnd& turn) {
  if (!turn.Error.empty())
    if (auto l = LimitIn(turn.Error, now)) return {"_limit", l->line, l->resetsAt};
  if (blank(turn.Answer))
    if (auto l = LimitIn(screen, now)) return {"_limit", l->line, l->resetsAt};
  if (!turn.Error.empty()) return {"error", clip(firstLineOf(turn.Error), 160), 0};
  if (state == "error") return {"error", "", 0};
  if (turn.Interrupted || source == "interrupt") return {"cancelled", "", 0};
  return {"end_turn", "", 0};
}

std::string ResetsLine(int64_t resetsAt, const ZonedTime& now) {
  if (resetsAt <= 0) return {};
  auto at = localIn(resetsAt, now.zone), today = localIn(now.ms, now.zone);
  if (!at || !today) return {};
  char buf[32];
  // Compares calendar days in now.zone, not the distance in hours, so a time just after midnight
  // gets its date.
  if (at->year == today->year && at->month == today->month && at->day == today->day) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", at->hour, at->minute);
  } else {
    static const char* abbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s %d %02d:%02d", abbr[at->month - 1], at->day, at->hour, at->minute);
  }
  return buf;
}

StopJudgement Adopter::stopOf(const mux::Ctx& ctx, const std::string& pane, const std::string& state) const {
  TurnEnd turn = o_.LastTurn ? o_.LastTurn(pane) : TurnEnd{};
  std::string source = o_.Source ? o_.Source(pane) : std::string();
  std::string screen;
  // Captured only when JudgeStop would look at it. The -J flag joins wrapped rows, so a limit
  // message broken by a narrow pane is one line again. If the capture fails, the screen stays
  // empty and the turn is judged without it.
  if (blank(turn.Answer) && o_.Tmux) {
    auto out = o_.Tmux->Run(ctx.with_timeout(std::chrono::seconds(5)), {"capture-pane", "-p", "-J", "-t", pane});
    if (out) screen = bottomLines(*out, 15);
  }
  return JudgeStop(state, source, screen, zonedNow(), turn);
}

}  // namespace kelm::orch
