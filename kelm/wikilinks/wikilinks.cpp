/*
 * Cuts wiki links and front matter out of UTF-8 text and maps a link target to a vault path. The
 * text helpers sit at the bottom: trimming, titles and the front matter parser step through
 * characters with char_at and char_before, so malformed bytes are handled alike in each. Front
 * matter gives the aliases and title that a caller can put in a Note. The Resolver constructor
 * indexes the notes and files once under lowercased keys, and resolve then tries exact paths, path
 * tails, aliases and titles in that order, falling through only while nothing has matched.
 */
#include "kelm/wikilinks/wikilinks.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <tuple>

namespace kelm::wikilinks {

namespace {

bool ascii(std::string_view s) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view without_line_feed(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// Lines that keep their line feed.
std::vector<std::string_view> raw_lines(std::string_view s) {
  // The pieces joined give back the input byte for byte, which parse_front_matter relies on to
  // count offsets. "a\nb\n" gives two lines, with no empty third one, and empty text gives none.
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < s.size();) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view folder_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool names_a_file(std::string_view name) {
  static constexpr std::string_view known[] = {
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif",  // pictures
      "mp3", "wav", "m4a", "ogg", "flac", "3gp",                  // sound
      "mp4", "webm", "ogv", "mov", "mkv",                         // video
      "pdf", "canvas",
  };
  std::size_t dot = name.rfind('.');
  // Only the part after the last dot counts, in any case: "Shot.PNG" names a file, while "Release
  // 1.2" has the unknown ending "2" and stays a note name.
  if (dot == std::string_view::npos) return false;
  std::string ext = lower(name.substr(dot + 1));
  return std::find(std::begin(known), std::end(known), ext) != std::end(known);
}

}  // namespace

Char char_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(), as the first byte is read unchecked. Each failure returns size 1, so a
  // caller moves on by one byte and reads the following bytes afresh.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp, min;
  // The lead byte gives the length, its payload bits and the smallest code point that needs that
  // length. C0, C1 and F5 upward can start no valid sequence and fall to the last branch.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0xFFFD, 1};
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    unsigned d = b(i + k);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  // The byte ranges above still let through overlong forms such as E0 80 80, surrogates, and
  // values past U+10FFFF such as F4 90 80 80; they are turned away here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

std::size_t char_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  std::size_t k = start;
  while (k > 0 && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  Char c = char_at(s, k);
  // The sequence found by stepping back over at most three continuation bytes counts only if it
  // ends exactly at end. In C3 A9 A9 with end 3, the character at 0 covers two bytes, so the last
  // A9 stands alone and 2 is returned. This keeps backward reading from swallowing a stray byte.
  return k + c.size == end ? k : start;
}

bool is_space(char32_t cp) {
  // Control characters from tab to carriage return are white space too, so trimming also takes
  // line ends.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Char c = char_at(s, i);
    if (!is_space(c.cp)) break;
    i += c.size;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = char_before(s, end);
    if (!is_space(char_at(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string lower(std::string_view s) {
  // ASCII needs no ICU round trip. Other text can change its byte length, as U+0130 grows from two
  // bytes to three, so offsets into the result don't fit the input.
  if (ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Target parse_target(std::string_view inner) {
  Target t;
  // The alias goes first so that a "#" inside it stays there: "Note#Part|see #2" gives target
  // "Note", heading "Part" and alias "see #2". "#Part" alone leaves an empty target, which resolve
  // reads as the linking note.
  if (auto bar = inner.find('|'); bar != std::string_view::npos) {
    t.alias = trim(inner.substr(bar + 1));
    inner = inner.substr(0, bar);
  }
  if (auto hash = inner.find('#'); hash != std::string_view::npos) {
    t.heading = trim(inner.substr(hash + 1));
    inner = inner.substr(0, hash);
  }
  t.target = trim(inner);
  return t;
}

std::string clean_front_matter_value(std::string_view raw) {
  std::string_view v = trim(raw);
  // The size check stops a lone quote character from matching itself as both ends. Blanks inside
  // the quotes are kept, since trimming came before.
  if (v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"')))
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

FrontMatter parse_front_matter(std::string_view text) {
  // This is also the result when the block is missing or never closed: no entries, and the whole
  // text as body.
  FrontMatter fm{{}, text, 0, false};
  auto raw = raw_lines(text);
  if (raw.empty() || trim_end(without_line_feed(raw[0])) != "---") return fm;
  std::vector<std::string_view> block;
  std::size_t offset = raw[0].size();
  for (std::size_t i = 1; i < raw.size() && !fm.found; ++i) {
    std::string_view marker = trim_end(raw[i]);
    // Counts the raw line with its line feed, and before the marker test, so the closing marker is
    // included. For "---\na: 1\n---\nx" the offset is 4 + 5 + 4 = 13 and the body is "x".
    offset += raw[i].size();
    if (marker == "---" || marker == "...") {
      fm.found = true;
      break;
    }
    std::string_view line = without_line_feed(raw[i]);
    if (line.ends_with('\r') && raw[i].ends_with('\n')) line.remove_suffix(1);
    block.push_back(line);
  }
  if (!fm.found) return fm;
  fm.body_offset = offset;
  fm.body = text.substr(offset);
  for (std::string_view line : block) {
    std::string_view lead = trim_start(line);
    // Tested on the line without its indent and before the skip below, which would otherwise drop
    // items. An item joins the latest entry, and only if that entry is a list; after "title: x" it
    // is ignored.
    if (lead.size() >= 2 && lead.starts_with("- ") && !fm.entries.empty() && fm.entries.back().is_list) {
      fm.entries.back().values.push_back(clean_front_matter_value(lead.substr(2)));
      continue;
    }
    // Indented lines, comments and dash items with no list to join are not read as keys.
    if (!line.empty() && (line[0] == ' ' || line[0] == '#' || line[0] == '-')) continue;
    // The first colon splits the line, so a value may hold more of them: "time: 10:30" gives
    // "10:30".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key.empty()) continue;
    FrontMatterEntry e{std::string(key), {}, false};
    // An empty value opens a list for the dash items that may follow; without any, the entry stays
    // with no values.
    if (value.empty()) {
      e.is_list = true;
    } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      e.is_list = true;
      std::string_view inside = value.substr(1, value.size() - 2);
      for (std::size_t start = 0;;) {
        std::size_t comma = inside.find(',', start);
        // At the last piece comma is npos, and the oversized count is clamped to the end of the
        // text. In "[a, b,]" the piece after the last comma is empty and dropped.
        std::string piece = clean_front_matter_value(inside.substr(start, comma - start));
        if (!piece.empty()) e.values.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      e.values.push_back(clean_front_matter_value(value));
    }
    fm.entries.push_back(std::move(e));
  }
  return fm;
}

std::vector<std::string> note_aliases(const std::vector<FrontMatterEntry>& entries) {
  std::vector<std::string> out;
  for (const FrontMatterEntry& e : entries)
    if (e.key == "alias" || e.key == "aliases") out.insert(out.end(), e.values.begin(), e.values.end());
  return out;
}

namespace {

// White space runs as one space, control characters dropped, trimmed.
std::string clean_title(std::string_view t) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < t.size();) {
    Char c = char_at(t, i);
    std::string_view bytes = t.substr(i, c.size);
    i += c.size;
    if (is_space(c.cp)) {
      // A gap is only remembered here and written before the next kept character, so neither
      // leading nor trailing blanks reach the result. The white space test precedes the control
      // character test, so a tab separates words instead of vanishing.
      gap = !out.empty();
      continue;
    }
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) continue;
    if (gap) out.push_back(' ');
    gap = false;
    out.append(bytes);
  }
  return out;
}

}  // namespace

std::string note_title(const FrontMatter& fm) {
  for (const FrontMatterEntry& e : fm.entries)
    if (e.key == "title")
      for (const std::string& v : e.values)
        if (std::string t = clean_title(v); !t.empty()) return t;
  for (std::string_view line : raw_lines(fm.body)) {
    std::string_view t = trim(line);
    std::size_t level = 0;
    while (level < t.size() && t[level] == '#') level++;
    // A heading, not a tag: one to six "#"s and a blank.
    if (level == 0 || level > 6 || level == t.size() || !is_space(char_at(t, level).cp)) continue;
    // A heading with nothing left after cleaning does not end the search; the next one is tried.
    if (std::string title = clean_title(t.substr(level)); !title.empty()) return title;
  }
  return "";
}

std::optional<std::string> normalize_path(std::string_view path) {
  // "a/./b//../c" becomes "a/c". "a/.." gives an empty path, while "../a" gives none.
  std::vector<std::string_view> stack;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out.push_back('/');
    out.append(stack[i]);
  }
  return out;
}

Resolver::Resolver(std::vector<Note> notes, std::vector<std::string> files)
    : notes_(std::move(notes)), files_(std::move(files)) {
  // An index below notes_.size() is a note and the rest are files, as in path_of. "A/B/c.md" is
  // entered under "a/b/c.md", "b/c.md" and "c.md", so a link may name any tail that starts at a
  // component.
  auto add = [&](std::size_t i) {
    std::string low = lower(path_of(i));
    auto& whole = tails_[low];
    if (whole.empty() || whole.back() != i) whole.push_back(i);
    for (std::size_t slash = low.find('/'); slash != std::string::npos; slash = low.find('/', slash + 1)) {
      auto& list = tails_[low.substr(slash + 1)];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  };
  for (std::size_t i = 0; i < notes_.size() + files_.size(); ++i) add(i);
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    for (const std::string& alias : notes_[i].aliases) {
      auto& list = aliases_[lower(alias)];
      // Notes are taken in index order, so looking at the last element is enough to keep a note
      // with aliases "Plan" and "plan" from being listed twice.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
    if (!notes_[i].title.empty()) titles_[lower(notes_[i].title)].push_back(i);
  }
}

bool Resolver::is_note(std::string_view path) const {
  // The binary search holds only because the notes came in sorted by path bytes; in another order,
  // existing notes could be missed.
  auto it = std::lower_bound(notes_.begin(), notes_.end(), path, [](const Note& n, std::string_view p) { return n.path < p; });
  return it != notes_.end() && it->path == path;
}

bool Resolver::is_file(std::string_view path) const {
  return std::binary_search(files_.begin(), files_.end(), path, std::less<>());
}

std::optional<std::string> Resolver::resolve(std::string_view target, std::string_view from) const {
  std::string_view t = trim(target);
  if (t.empty()) {
    if (is_note(from)) return std::string(from);
    return std::nullopt;
  }
  while (t.starts_with('/')) t.remove_prefix(1);
  std::string_view name = t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1);
  // A note may be linked with or without its extension: "Plan" tries "Plan.md" and then "Plan",
  // and "Plan.md" still matches through its second candidate.
  std::vector<std::string> candidates;
  if (!names_a_file(name))
    candidates = {std::string(t) + ".md", std::string(t)};
  else
    candidates = {std::string(t)};
  if (t.find('/') != std::string_view::npos) {
    for (const std::string& c : candidates) {
      if (is_note(c) || is_file(c)) return c;
      // For a note at the root the folder is empty and the joined path starts with "/", which
      // normalize_path drops. A path climbing above the root gives none and is skipped.
      if (auto p = normalize_path(std::string(folder_of(from)) + "/" + c))
        if (is_note(*p) || is_file(*p)) return *p;
    }
  }
  // Matches for all candidates are gathered before choosing. A target with "/" that failed as an
  // exact path gets here too, so "sub/Plan" can still find "x/sub/Plan.md".
  std::vector<std::size_t> found;
  for (const std::string& c : candidates) {
    auto it = tails_.find(lower(c));
    if (it == tails_.end()) continue;
    for (std::size_t i : it->second)
      if (std::find(found.begin(), found.end(), i) == found.end()) found.push_back(i);
  }
  if (found.empty()) {
    auto it = aliases_.find(lower(t));
    if (it != aliases_.end()) found = it->second;
  }
  if (found.empty() && t.find('/') == std::string_view::npos) {
    std::string_view title = t;
    if (title.ends_with(".md")) title.remove_suffix(3);
    if (title.ends_with(".markdown")) title.remove_suffix(9);
    auto it = titles_.find(lower(title));
    if (it != titles_.end()) found = it->second;
  }
  if (found.empty()) return std::nullopt;
  std::string_view from_folder = folder_of(from);
  // The smallest key wins, and false sorts before true, so a shared folder outweighs length. From
  // "work/log.md", "work/Plan.md" beats "Plan.md"; from "home/x.md", the shorter "Plan.md" wins.
  // The path bytes last make the choice independent of the order in found.
  auto key = [&](std::size_t i) {
    const std::string& p = path_of(i);
    return std::tuple(folder_of(p) != from_folder, p.size(), std::string_view(p));
  };
  return path_of(*std::min_element(found.begin(), found.end(), [&](auto a, auto b) { return key(a) < key(b); }));
}

}  // namespace kelm::wikilinks
