/*
 * Turns a job's raw log into terminal lines. SplitLog sorts the started steps by time and gives
 * each log line to the last step begun by the line's stamp. RenderLog then writes a header for
 * each group that has a step and passes the chosen lines through TermLine, which cleans them with
 * Printable before it looks for a marker. Colours of its own are added only after that cleaning,
 * so they are not filtered. No state is kept between calls.
 */
#include "kelm/actions/joblog.hpp"

#include <algorithm>
#include <cstdint>

#include "kelm/base/rfc3339.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::actions {

namespace {

using Seconds = std::chrono::sys_seconds;

// A range that runs past the end gives false, so callers may ask before they have checked the
// length.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The time stamp GitHub puts before each line ("2024-05-01T12:00:00.1234567Z "):
// its length (0 when the line has none) and its time cut to the second, when
// it names a real time with at most nine fraction digits.
struct Stamp {
  // Set even when the time is impossible: such a stamp is still cut from the line, but it does not
  // move the log to another step.
  std::size_t length = 0;
  std::optional<Seconds> at;
};
Stamp stampOf(std::string_view l) {
  Stamp st;
  // The length test comes before the first plain index: 19 characters of date and time plus the
  // "Z" make 20.
  if (!digits(l, 0, 4) || l.size() < 20 || l[4] != '-' || !digits(l, 5, 2) || l[7] != '-' || !digits(l, 8, 2) ||
      l[10] != 'T' || !digits(l, 11, 2) || l[13] != ':' || !digits(l, 14, 2) || l[16] != ':' || !digits(l, 17, 2))
    return st;
  std::size_t i = 19, fraction = 0;
  if (i < l.size() && l[i] == '.') {
    std::size_t j = i + 1;
    while (j < l.size() && l[j] >= '0' && l[j] <= '9') ++j;
    // A point without digits is no stamp, so the line keeps its whole text.
    if (j == i + 1) return st;
    fraction = j - i - 1;
    i = j;
  }
  if (i >= l.size() || l[i] != 'Z') return st;
  // Takes one space at most, which keeps the indentation of the text. In "2024-05-01T12:00:00Z a"
  // the "Z" is at 19 and the length is 21.
  st.length = i + 1 < l.size() && l[i + 1] == ' ' ? i + 2 : i + 1;
  using namespace std::chrono;
  year_month_day day{year(num(l, 0, 4)), month(unsigned(num(l, 5, 2))), std::chrono::day(unsigned(num(l, 8, 2)))};
  int h = num(l, 11, 2), m = num(l, 14, 2), s = num(l, 17, 2);
  if (fraction <= 9 && day.ok() && h < 24 && m < 60 && s < 60)
    st.at = sys_days(day) + hours(h) + minutes(m) + seconds(s);
  return st;
}

void appendStyled(std::string& out, std::string_view style, std::string_view text) {
  out += style;
  out += text;
  out += "\x1b[0m";
}

std::string mark(const actions::Step& s) {
  if (s.Status == "in_progress") return "⟳";
  if (s.Status == "completed") {
    if (s.Conclusion == "success") return "\x1b[32m✓\x1b[0m";
    if (Failed(s.Conclusion)) return "\x1b[31m✗\x1b[0m";
    return "\x1b[2m–\x1b[0m";
  }
  return "\x1b[2m·\x1b[0m";
}

}  // namespace

std::vector<StepLog> SplitLog(std::string_view log, const std::vector<actions::Step>& steps) {
  // The byte order mark must go first, or the first line's stamp would not be at position 0.
  if (log.starts_with("\xEF\xBB\xBF")) log.remove_prefix(3);
  while (!log.empty() && log.back() == '\n') {
    log.remove_suffix(1);
    if (!log.empty() && log.back() == '\r') log.remove_suffix(1);
  }

  struct Starting {
    std::chrono::system_clock::time_point at;
    std::size_t index;
  };
  std::vector<Starting> starting;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (auto t = parse_rfc3339(steps[i].StartedAt)) starting.push_back({*t, i});
  // Stable, so steps that start in the same second keep their order and the later one is found
  // last.
  std::stable_sort(starting.begin(), starting.end(), [](const Starting& a, const Starting& b) { return a.at < b.at; });

  std::vector<StepLog> out;
  // Keeps at least one group in out, so out[current] below is valid. Otherwise out and starting
  // run in parallel and share their indexes.
  if (starting.empty()) out.emplace_back();
  for (const auto& s : starting) out.push_back(StepLog{steps[s.index], {}});
  if (log.empty()) return out;

  // Lives outside the loop: a line without a usable time stays with the step of the line before
  // it.
  std::size_t current = 0;
  for (std::string_view rest = log;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    Stamp st = stampOf(line);
    if (st.at && !starting.empty()) {
      // Finds the first step that starts after the stamp and steps back one. With starts at :00,
      // :05, :05 and :10, a stamp of :05 finds index 3 and gives 2. A stamp before every start
      // goes to group 0.
      auto after = std::upper_bound(starting.begin(), starting.end(), *st.at,
                                    [](const Seconds& t, const Starting& s) { return t < s.at; });
      current = after == starting.begin() ? 0 : std::size_t(after - starting.begin()) - 1;
    }
    out[current].Lines.emplace_back(line.substr(st.length));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      std::size_t j = i + 1;
      if (j >= s.size()) break;
      unsigned char k = static_cast<unsigned char>(s[j]);
      if (k == '[') {
        // A control sequence has parameter bytes, then intermediate bytes, then one final byte.
        std::size_t p = j + 1;
        while (p < s.size() && s[p] >= 0x30 && s[p] <= 0x3f) ++p;
        std::size_t params = p;
        while (p < s.size() && s[p] >= 0x20 && s[p] <= 0x2f) ++p;
        if (p >= s.size()) break;  // unfinished: nothing after it can be trusted
        // Ending in "m" is not enough: "\x1b[>5m" has a ">" among its parameters and is dropped.
        bool sgr = s[p] == 'm' && params == p &&
                   std::all_of(s.begin() + std::ptrdiff_t(j + 1), s.begin() + std::ptrdiff_t(params),
                               [](char ch) { return (ch >= '0' && ch <= '9') || ch == ';' || ch == ':'; });
        if (sgr) out.append(s.substr(i, p + 1 - i));
        // A byte that cannot end the sequence is not consumed; the loop looks at it again as
        // ordinary input.
        i = (s[p] >= 0x40 && s[p] <= 0x7e) ? p + 1 : p;
        continue;
      }
      if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        // A string sequence runs to BEL (OSC) or to ESC "\".
        std::size_t p = j + 1;
        while (p < s.size() && !(s[p] == '\x07' || (s[p] == '\x1b' && p + 1 < s.size() && s[p + 1] == '\\'))) ++p;
        // Without a terminator the rest of the text belongs to the sequence and is dropped.
        i = p >= s.size() ? p : (s[p] == '\x07' ? p + 1 : p + 2);
        continue;
      }
      std::size_t p = j;
      while (p < s.size() && s[p] >= 0x20 && s[p] <= 0x2f) ++p;
      i = p < s.size() ? p + 1 : p;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // U+009B does the work of ESC "[" on terminals that honour C1, so it goes and the characters
    // after it stay as plain text.
    std::size_t n = utf8_step(s, i);
    // C1 controls, written in UTF-8 or as bare bytes.
    bool c1 = (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) || (n == 1 && c < 0xa0);
    if (!c1) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> TermLine(std::string_view raw) {
  // Cleaned first, so a marker behind an escape sequence still stands at the start.
  std::string line = Printable(raw);
  if (!line.starts_with("##[")) return line;
  auto close = line.find(']');
  if (close == std::string::npos) return line;
  std::string_view name = std::string_view(line).substr(3, close - 3);
  std::string_view rest = std::string_view(line).substr(close + 1);
  std::string out;
  if (name == "debug") appendStyled(out, "\x1b[2m", rest);
  else if (name == "error") appendStyled(out, "\x1b[31m", rest);
  else if (name == "warning") appendStyled(out, "\x1b[33m", rest);
  else if (name == "group") appendStyled(out, "\x1b[2m", "▸ " + std::string(rest));
  else if (name == "command") out = "$ " + std::string(rest);
  else if (name == "endgroup") return std::nullopt;
  else return line;
  return out;
}

std::string StepHeader(int position, int count, const actions::Step& step) {
  std::string out = "── " + std::to_string(position) + "/" + std::to_string(count) + " " + Printable(step.Name) + " " +
                    mark(step);
  if (std::string d = Took(step.StartedAt, step.CompletedAt); !d.empty()) {
    out += " ";
    appendStyled(out, "\x1b[2m", d);
  }
  return out;
}

std::vector<std::string> RenderLog(const std::vector<StepLog>& logs, bool all) {
  std::vector<std::string> out;
  const int count = int(logs.size());
  for (int i = 0; i < count; ++i) {
    const StepLog& l = logs[std::size_t(i)];
    if (l.Step) out.push_back(StepHeader(i + 1, count, *l.Step));
    // Comes after the header, so a step that did not fail still shows its header.
    if (!all && l.Step && !Failed(l.Step->Conclusion)) continue;
    for (const auto& line : l.Lines)
      if (auto t = TermLine(line)) out.push_back(std::move(*t));
  }
  return out;
}

std::string Took(std::string_view start, std::string_view end) {
  auto a = parse_rfc3339(start), b = parse_rfc3339(end);
  if (!a || !b || *b < *a) return {};
  return Duration(*b - *a);
}

std::string Duration(std::chrono::nanoseconds d) {
  // Halves round away from zero.
  const int64_t ns = d.count(), half = 500'000'000;
  // Division cuts toward zero, so half a second is added on the side of the sign. Rounding before
  // the unit is chosen turns 59.5 s into 60 and "1m 0s", not "60s".
  int64_t secs = (ns >= 0 ? ns + half : ns - half) / 1'000'000'000;
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m " + std::to_string(secs % 60) + "s";
  return std::to_string(secs / 3600) + "h " + std::to_string(secs % 3600 / 60) + "m";
}

}  // namespace kelm::actions
