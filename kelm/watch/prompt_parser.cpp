/*
 * Reads the text of a terminal screen for a prompt that waits on an answer, and gives its kind,
 * wording, options and the keys that pick each option. ParseScreen cuts the screen into lines and
 * tries a numbered list, then a cursor menu, then a yes/no line; the first that fits wins. The
 * readers look from the bottom up, since the live prompt is the lowest, and fill a Parsed whose
 * fingerprint and choices are made last, from the final fields. Same compares two results by kind,
 * choices and squeezed body. No state is kept between calls.
 */
#include "kelm/watch/prompt_parser.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>

#include "kelm/base/format.hpp"

namespace kelm::watch {

namespace {

// Lengths count code points and white space is Unicode's, as a terminal
// screen holds both wide markers and no-break spaces.

// The code point at s[i] and its length in bytes; a bad byte counts as one
// code point of its own.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // A stray continuation byte gives n = 0. Each failure returns length 1, so loops that step by
  // the length always move on.
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0f.
  char32_t c = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  return {c, n};
}

bool isSpace(char32_t c) {
  static constexpr std::u32string_view spaces = U"\t\n\v\f\r \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000";
  return (c >= 0x2000 && c <= 0x200a) || spaces.find(c) != std::u32string_view::npos;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).second) ++n;
  return n;
}

// Leading white space: its length in code points and in bytes.
std::pair<std::size_t, std::size_t> leading(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    auto [c, len] = decode(s, i);
    if (!isSpace(c)) break;
    ++n;
    i += len;
  }
  return {n, i};
}

std::size_t indentation(std::string_view s) { return leading(s).first; }

std::string_view trimLeft(std::string_view s) { return s.substr(leading(s).second); }

// Goes forward and remembers the end of the last code point that is not white space, as UTF-8 is
// decoded here only from the front.
std::string_view trimRight(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = decode(s, i);
    i += len;
    if (!isSpace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRight(trimLeft(s)); }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Groups are the indent, the cursor marker with its spaces, the number and the label. White space
// must follow the dot, so "1.5 GB" is no option.
const RE2& optionRe() {
  static const RE2 re(R"(^(\s*)([❯›▶●>]\s*)?(\d{1,2})\.\s+(\S.*?)\s*$)");
  return re;
}
// Leaves out the ">" that optionRe takes, so a quoted "> 1. text" line can be read as an option
// but not as the cursor.
const RE2& cursorRe() {
  static const RE2 re(R"(^\s*[❯›▶●])");
  return re;
}
const RE2& keySuffixRe() {
  static const RE2 re(R"((\s*\((esc|[a-z])\))$)");
  return re;
}
const RE2& hintRe() {
  static const RE2 re(
      R"((?i)esc to (cancel|interrupt|exit)|enter to (select|confirm)|to navigate|press enter|ctrl\+g to edit|tab to amend)");
  return re;
}
// Anchored at the end, so a marker with more text after it, as in output already answered, does
// not match.
const RE2& ynRe() {
  static const RE2 re(R"((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\))\s*[:?]?\s*$)");
  return re;
}
const RE2& freeTextRe() {
  static const RE2 re(R"((?i)type something|tell (claude|codex|gemini)|what to (do|change)|suggest changes|^other\b)");
  return re;
}

const RE2& checkboxRe() {
  static const RE2 re(R"(^[☐☒☑✔✓□■]\s*)");
  return re;
}
// Anchored at the start, so it must be given a trimmed question.
const RE2& permissionRe() {
  static const RE2 re(R"((?i)^(do you want|would you like to (run|make|apply|allow)|allow |approve|apply this|proceed\?))");
  return re;
}

bool endsWithQ(std::string_view s) { return trimSpace(s).ends_with("?"); }

void cutFields(Parsed& p) {
  p.Title = cutText(p.Title, 120);
  p.Question = cutText(p.Question, 500);
  p.Detail = cutText(p.Detail, 4000);
}

// Call this after the labels, title and question have their final form; the fingerprint hashes
// them as they stand.
void finish(Parsed& p, std::string_view extra) {
  p.Fingerprint = internal::fingerprint(p, extra);
  p.Choices = internal::choices(p.Options);
}

struct OptionLine {
  std::size_t column = 0;  // code points before the number
  std::string marker;      // group 2, with its spaces
  int number = 0;
  std::string label;
};

std::optional<OptionLine> optionLine(std::string_view line) {
  std::string space, marker, label;
  int number = 0;
  // The column is where the number starts, so "  ❯ 2. No" and "    1. Yes" both give 4 and line up
  // as one list.
  if (!RE2::PartialMatch(line, optionRe(), &space, &marker, &number, &label)) return std::nullopt;
  return OptionLine{chars(space) + chars(marker), marker, number, label};
}

}  // namespace

// At most n code points, the ellipsis included: "abcdefg" cut to 5 gives "abcd…". The cut falls
// between code points, never inside one.
std::string cutText(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0, keep = 0;
  while (i < s.size()) {
    if (count == n - 1) keep = i;
    i += decode(s, i).second;
    if (++count > n) return std::string(s.substr(0, keep)) + "…";
  }
  return std::string(s);
}

// Joins the texts without any white space, so a prompt wrapped at another width gives the same
// string.
std::string squeeze(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts)
    for (std::size_t i = 0; i < t.size();) {
      auto [c, len] = decode(t, i);
      if (!isSpace(c)) out.append(t, i, len);
      i += len;
    }
  return out;
}

// Two missing prompts are not the same.
bool Same(const std::optional<Parsed>& a, const std::optional<Parsed>& b) {
  if (!a || !b || a->Kind != b->Kind || a->Choices != b->Choices) return false;
  if (a->Body == b->Body) return true;
  const std::string& shorter = a->Body.size() < b->Body.size() ? a->Body : b->Body;
  const std::string& longer = a->Body.size() < b->Body.size() ? b->Body : a->Body;
  // One body may be the tail of the other, as when the top of the prompt is off the screen. The
  // tail needs 16 bytes: "Doyouwanttoproceed?" has 19 and may match, "Proceed?" has 8 and may not.
  return shorter.size() >= 16 && longer.ends_with(shorter);
}

std::vector<std::string> screenLines(std::string_view screen) {
  std::vector<std::string> out;
  while (true) {
    auto nl = screen.find('\n');
    std::string line(screen.substr(0, nl));
    std::erase(line, '\r');
    std::string_view l = trimRight(line);
    std::string_view body = trimLeft(l);
    constexpr std::string_view bar = "│";
    // Takes off the sides of a box but keeps the spaces after the left one, since the readers
    // compare columns.
    if (l.size() > 6 && body.size() >= 2 * bar.size() && body.starts_with(bar) && body.ends_with(bar))
      l = trimRight(body.substr(bar.size(), body.size() - 2 * bar.size()));
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    screen.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

namespace internal {

// Eight or more rule characters and nothing else but outer white space, so a short "---" stays
// text.
bool isRule(std::string_view line) {
  static constexpr std::u32string_view kRule = U"-=─━┄┈╌╍═▁▔";
  std::string_view t = trimSpace(line);
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto [c, len] = decode(t, i);
    i += len;
    if (kRule.find(c) == std::u32string_view::npos) return false;
    ++n;
  }
  return n >= 8;
}

// Dashed rules do not count: header and parseMenu stop at hard rules only.
bool isHardRule(std::string_view line) {
  if (!isRule(line)) return false;
  for (std::string_view d : {"╌", "╍", "┄", "┈"})
    if (line.find(d) != std::string_view::npos) return false;
  return true;
}

std::string trimGutter(std::string_view line) {
  std::string_view t = trimSpace(line);
  for (std::string_view g : {"│ ", "┃ ", "| ", "│", "┃"})
    if (t.starts_with(g)) return std::string(trimSpace(t.substr(g.size())));
  return std::string(t);
}

bool onlyQuestion(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines)
    if (!blank(l) && !isRule(l)) ++n;
  return n < 2;
}

// The order decides. A plan's wording wins over a permission question, and a "Type something"
// option makes a question even when the first option starts with "Yes".
std::string classify(const Parsed& p) {
  std::string all = p.Title + "\n" + p.Question + "\n" + p.Detail;
  if (all.find("Ready to code") != std::string::npos || all.find("written up a plan") != std::string::npos ||
      p.Detail.find("Here is Claude's plan") != std::string::npos)
    return "plan";
  if (RE2::PartialMatch(p.Question, permissionRe()) || p.Question.find("Allow execution") != std::string::npos ||
      p.Question.find("run the following command") != std::string::npos)
    return "permission";
  for (const auto& o : p.Options)
    if (o.Label.starts_with("Type something")) return "question";
  if (!p.Options.empty() && p.Options[0].Label.starts_with("Yes")) return "confirm";
  return "question";
}

std::string fingerprint(const Parsed& p, std::string_view extra) {
  std::string in;
  for (std::string_view part : {std::string_view(p.Kind), std::string_view(p.Title), std::string_view(p.Question), extra}) {
    // The NUL keeps parts apart, so "ab" with "c" hashes unlike "a" with "bc".
    in.append(part);
    in.push_back('\0');
  }
  for (const auto& o : p.Options) {
    in.append(o.Label);
    in.push_back('\0');
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The first 12 bytes of the digest, as 24 hex digits.
  for (int i = 0; i < 12; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Label and description are squeezed together, so text moved from one to the other, as
// parseNumbered does for permissions, leaves the result unchanged.
std::string choices(const std::vector<Option>& options) {
  std::string out;
  for (const auto& o : options) {
    out += squeeze({o.Label, o.Description});
    out.push_back('\0');
  }
  return out;
}

// Fills Body, Question, Title and Detail from the text above the option at first. They stay empty
// when there is none.
void header(const std::vector<std::string>& lines, std::size_t first, Parsed& p) {
  const std::size_t low = first > 60 ? first - 60 : 0;
  std::optional<std::size_t> boundary;
  int rules = 0;
  for (std::size_t i = first; i-- > low;) {
    if (!isHardRule(lines[i])) continue;
    ++rules;
    bool textBelow = false;
    for (std::size_t k = i + 1; k < first && !textBelow; ++k) textBelow = !blank(lines[k]) && !isRule(lines[k]);
    boundary = i;
    // The nearest rule may part only the question from the details above it. With rule, "Bash
    // command", rule, "Proceed?", the lower rule has one text line below, so the search goes on
    // and the upper one becomes the boundary.
    if (textBelow &&
        (rules > 1 || !onlyQuestion(std::vector<std::string>(lines.begin() + long(i) + 1, lines.begin() + long(first)))))
      break;
  }
  std::vector<std::string> head;
  if (boundary) {
    for (std::size_t k = *boundary + 1; k < first; ++k)
      if (!blank(lines[k]) && !isRule(lines[k])) head.push_back(lines[k]);
  } else if (first > 0) {
    // With no rule in reach, the text is taken from the nearest line ending in "?" within 12
    // lines, extended up to the start of its paragraph; failing that, from the last paragraph.
    std::size_t at = first;
    while (at > 0 && blank(lines[at - 1])) --at;
    if (at > 0) {
      std::size_t start = at - 1;
      const std::size_t qlow = first > 12 ? first - 12 : 0;
      for (std::size_t k = start + 1; k-- > qlow;)
        if (endsWithQ(lines[k])) {
          start = k;
          break;
        }
      while (start > 0 && !blank(lines[start - 1]) && !isRule(lines[start - 1])) --start;
      for (std::size_t k = start; k < first; ++k)
        if (!blank(lines[k]) && !isRule(lines[k])) head.push_back(lines[k]);
    }
  }
  if (head.empty()) return;
  std::vector<std::string> gut;
  for (const auto& h : head) gut.push_back(trimGutter(h));
  p.Body = squeeze(gut);
  // The question is the lowest line that ends in "?", or else the line nearest the options.
  std::size_t q = head.size() - 1;
  for (std::size_t k = head.size(); k-- > 0;)
    if (endsWithQ(head[k])) {
      q = k;
      break;
    }
  p.Question = std::string(trimSpace(head[q]));
  std::string titleCandidate;
  std::vector<std::string> detail;
  for (std::size_t k = 0; k < head.size(); ++k) {
    if (k == q) continue;
    // Only below a rule is the first line taken as a title; otherwise the question serves as the
    // title too.
    if (k == 0 && boundary) {
      titleCandidate = std::string(trimSpace(head[0]));
      RE2::Replace(&titleCandidate, checkboxRe(), "");
      continue;
    }
    detail.push_back(gut[k]);
  }
  for (std::size_t k = 0; k < detail.size(); ++k) p.Detail += (k ? "\n" : "") + detail[k];
  p.Title = titleCandidate.empty() ? p.Question : titleCandidate;
}

std::optional<Parsed> parseNumbered(const std::vector<std::string>& lines, std::string_view agent) {
  const std::size_t n = lines.size();
  std::optional<std::size_t> cursor;
  std::string marker;
  // The lowest marked option within the last 60 lines, so an older list further up does not win.
  for (std::size_t i = n; i-- > (n > 60 ? n - 60 : 0);) {
    auto o = optionLine(lines[i]);
    if (o && !o->marker.empty() && RE2::PartialMatch(lines[i], cursorRe())) {
      cursor = i;
      marker = o->marker;
      break;
    }
  }
  if (!cursor) return std::nullopt;
  const std::size_t column = indentation(lines[*cursor]) + chars(marker);
  auto atColumn = [&](std::size_t i) {
    auto o = optionLine(lines[i]);
    return o && o->column == column ? o : std::nullopt;
  };
  auto deeper = [&](std::size_t i) { return !blank(lines[i]) && !isRule(lines[i]) && indentation(lines[i]) > column; };

  // Only option lines move first, never the deeper lines between them. The collecting loop below
  // thus starts on an option, and options.back() has something to return.
  std::size_t first = *cursor;
  for (std::size_t i = *cursor; i-- > 0;) {
    if (atColumn(i))
      first = i;
    else if (!deeper(i))
      break;
  }

  struct Collected {
    OptionLine line;
    std::vector<std::string> description;
  };
  std::vector<Collected> options;
  std::size_t last = first;
  for (std::size_t i = first; i < n; ++i) {
    if (auto o = atColumn(i)) {
      options.push_back({*o, {}});
      last = i;
    } else if (deeper(i)) {
      options.back().description.emplace_back(trimSpace(lines[i]));
      // A rule is passed over only when an option follows it directly; a blank line ends the list.
      last = i;
    } else if (!(isRule(lines[i]) && i + 1 < n && atColumn(i + 1))) {
      break;
    }
  }
  if (options.size() < 2) return std::nullopt;
  // Numbers must run 1, 2, 3 without gaps, so a list whose top has scrolled away is refused.
  for (std::size_t k = 0; k < options.size(); ++k)
    if (options[k].line.number != int(k + 1)) return std::nullopt;

  // The first text below the list must be a key hint, lie deeper than the numbers or be the bottom
  // of a box. Anything else means that output went on after the list.
  for (std::size_t i = last + 1; i < n; ++i) {
    if (blank(lines[i])) continue;
    if (!RE2::PartialMatch(lines[i], hintRe()) && indentation(lines[i]) <= column &&
        !trimSpace(lines[i]).starts_with("╰"))
      return std::nullopt;
    break;
  }

  Parsed p;
  for (auto& c : options) {
    Option o;
    o.Keys = {std::to_string(c.line.number)};
    std::string label = c.line.label, suffix, key;
    if (RE2::PartialMatch(label, keySuffixRe(), &suffix, &key)) {
      label = std::string(trimSpace(std::string_view(label).substr(0, label.size() - suffix.size())));
      // "Yes (y)" becomes the label "Yes" for every agent, but only codex gets the key "y"; the
      // others are answered by number.
      if (agent == "codex") o.Keys = {key == "esc" ? std::string("Escape") : key};
    }
    o.Label = std::move(label);
    o.Input = RE2::PartialMatch(o.Label, freeTextRe());
    for (std::size_t k = 0; k < c.description.size(); ++k) o.Description += (k ? " " : "") + c.description[k];
    p.AllowText = p.AllowText || o.Input;
    p.Options.push_back(std::move(o));
  }
  header(lines, first, p);
  // Needs the options and header's fields, and runs before cutFields so that wording past the cuts
  // still counts.
  p.Kind = classify(p);
  if (p.Kind == "permission")
    for (auto& o : p.Options)
      if (!o.Description.empty()) {
        // For a permission the deeper lines are read as the rest of a wrapped label. This must
        // come before finish, which hashes the labels.
        o.Label += " " + o.Description;
        o.Description.clear();
      }
  cutFields(p);
  finish(p, "");
  return p;
}

std::optional<Parsed> parseMenu(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  std::optional<std::size_t> cursor;
  for (std::size_t i = n; i-- > (n > 30 ? n - 30 : 0);)
    if (RE2::PartialMatch(lines[i], cursorRe())) {
      cursor = i;
      break;
    }
  if (!cursor) return std::nullopt;
  std::string_view body = trimLeft(lines[*cursor]);
  std::string_view afterMarker = body.substr(decode(body, 0).second);
  // The column of the text after the marker: "❯ Yes" gives 0 + 1 + 1 = 2, which matches "  No".
  const std::size_t column =
      indentation(lines[*cursor]) + 1 +
      (afterMarker.find_first_not_of(' ') == std::string_view::npos ? afterMarker.size()
                                                                    : afterMarker.find_first_not_of(' '));
  auto row = [&](std::size_t i) {
    return !blank(lines[i]) && !isRule(lines[i]) && !RE2::PartialMatch(lines[i], cursorRe()) &&
           indentation(lines[i]) == column;
  };
  std::size_t top = *cursor, bottom = *cursor;
  while (top > 0 && row(top - 1)) --top;
  while (bottom + 1 < n && row(bottom + 1)) ++bottom;
  if (bottom - top + 1 < 2) return std::nullopt;
  // A key hint within three lines below is required; without it, bulleted output would pass for a
  // menu.
  bool hint = false;
  for (std::size_t i = bottom + 1; i < n && i <= bottom + 3; ++i)
    if (!blank(lines[i]) && RE2::PartialMatch(lines[i], hintRe())) hint = true;
  if (!hint) return std::nullopt;

  Parsed p;
  for (std::size_t i = top; i <= bottom; ++i) {
    Option o;
    if (i == *cursor) {
      o.Label = std::string(trimSpace(afterMarker));
    } else {
      o.Label = std::string(trimSpace(lines[i]));
      // Keys are relative to the cursor: from row 1, row 3 takes Down, Down, Enter.
      for (std::size_t k = 0; k < (i < *cursor ? *cursor - i : i - *cursor); ++k)
        o.Keys.emplace_back(i < *cursor ? "Up" : "Down");
    }
    o.Keys.emplace_back("Enter");
    p.Options.push_back(std::move(o));
  }
  std::vector<std::string> head;
  for (std::size_t i = top; i-- > 0 && head.size() < 8;) {
    if (isHardRule(lines[i])) break;
    if (!blank(lines[i])) head.emplace_back(trimSpace(lines[i]));
  }
  std::reverse(head.begin(), head.end());
  p.Kind = "confirm";
  if (!head.empty()) {
    p.Title = head.front();
    p.Question = head.back();
    for (const auto& h : head)
      if (h.find('?') != std::string::npos) {
        p.Question = h;
        break;
      }
    for (std::size_t k = 0; k < head.size(); ++k) p.Detail += (k ? "\n" : "") + head[k];
    p.Body = squeeze(head);
  }
  cutFields(p);
  // The cursor's row goes into the fingerprint because the keys hold only for that row. Moving the
  // cursor gives a new one.
  finish(p, std::to_string(*cursor - top));
  return p;
}

std::optional<Parsed> parseYN(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string marker;
  std::string_view line = trimSpace(lines.back());
  if (!RE2::PartialMatch(line, ynRe(), &marker)) return std::nullopt;
  // The answer follows the marker's form: "[yes/no]" is sent "yes" or "no", "[y/N]" is sent "y" or
  // "n".
  bool words = to_lower(marker).find("yes") != std::string::npos;
  Parsed p;
  p.Kind = "confirm";
  p.Title = cutText(line, 120);
  p.Question = cutText(line, 500);
  p.Options.push_back({"Yes", "", {words ? "yes" : "y", "Enter"}, false});
  p.Options.push_back({"No", "", {words ? "no" : "n", "Enter"}, false});
  p.Body = squeeze({std::string(line)});
  finish(p, "");
  return p;
}

}  // namespace internal

std::optional<Parsed> ParseScreen(std::string_view screen, std::string_view agent) {
  auto lines = screenLines(screen);
  // Goes first because a numbered list with a hint can also fit parseMenu, which would answer with
  // arrow keys and leave the numbers in the labels.
  if (auto p = internal::parseNumbered(lines, agent)) return p;
  if (auto p = internal::parseMenu(lines)) return p;
  return internal::parseYN(lines);
}

}  // namespace kelm::watch
