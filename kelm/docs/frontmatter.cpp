/*
 * Adds, reads and removes the kelm-* lines in a note's leading "---" block while leaving the other
 * lines byte for byte as they were. splitFrontmatter cuts the text into block, closing line and
 * body, and cutStKeys sorts the block's lines into kelm-* values and the rest. withFrontmatter and
 * stripFrontmatter are built on these two and glue the pieces together again.
 */
#include "kelm/docs/frontmatter.hpp"

#include <array>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/docs/text.hpp"

namespace kelm::docs {

namespace {

// kelm-key is recognised and cut, though stLines does not write it.
constexpr std::array<std::string_view, 5> kStKeys = {"kelm-id", "kelm-key", "kelm-session", "kelm-window",
                                                     "kelm-pane"};

// A JSON string also reads as a double-quoted YAML value. The replace handler turns invalid UTF-8
// into U+FFFD where dump would otherwise throw.
std::string quoted(std::string_view v) {
  return Json(std::string(v)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each line with its line feed (the last one may have none).
template <class F>
void frontmatterEachLine(std::string_view text, F f) {
  // For "a\nb" the calls are ("a\n", 0) and ("b", 2); empty text makes none.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    f(text.substr(at, end - at), at);
    at = end;
  }
}

}  // namespace

std::optional<Frontmatter> splitFrontmatter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  std::string_view rest = text.substr(4);
  std::optional<Frontmatter> out;
  bool first = true, done = false;
  frontmatterEachLine(rest, [&](std::string_view line, std::size_t at) {
    if (done) return;
    std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    if (bare == "---") {
      done = true;
      if (first) return;  // "---" right after the opening line: no block at all
      // For "---\na: 1\n---\nHi", at is 5: block "a: 1\n", closing "---\n", body "Hi". Without a
      // closing line, out stays empty.
      out = Frontmatter{std::string(rest.substr(0, at)), std::string(line), std::string(rest.substr(at + line.size()))};
      return;
    }
    first = false;
  });
  return out;
}

std::string yamlValue(std::string_view v) {
  // YAML readers may take these words, in any case, as booleans or null.
  static const std::array<std::string_view, 9> kWords = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  std::string low = text::lower(v);
  for (auto w : kWords)
    if (low == w) return quoted(v);
  static const RE2 plain(R"(^[\p{L}\p{N}_][\p{L}\p{N} ._-]*$)");
  static const RE2 letter(R"(\p{L})");
  re2::StringPiece sp(v.data(), v.size());
  // Requiring a letter gets "42" and "2024-01-02" quoted, while "note 7" stays plain.
  if (RE2::PartialMatch(sp, letter) && RE2::FullMatch(sp, plain) && text::trim(v).size() == v.size())
    return std::string(v);
  return quoted(v);
}

std::string stLines(const Meta& m) {
  std::string out = "kelm-id: " + yamlValue(m.id) + "\n";
  if (!m.session.empty()) out += "kelm-session: " + yamlValue(m.session) + "\n";
  // A window name wins over the number, as both share one key.
  if (!m.windowName.empty()) out += "kelm-window: " + yamlValue(m.windowName) + "\n";
  else if (m.window) out += "kelm-window: " + std::to_string(*m.window) + "\n";
  if (m.pane) out += "kelm-pane: " + std::to_string(*m.pane) + "\n";
  return out;
}

// Matches only at the line's very start, so indented keys are left alone. The result points into
// kStKeys and outlives the line.
std::string_view stKeyOf(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view key = line.substr(0, colon);
  for (auto k : kStKeys)
    if (key == k) return k;
  return {};
}

StCut cutStKeys(std::string_view block) {
  StCut out;
  frontmatterEachLine(block, [&](std::string_view line, std::size_t) {
    std::string_view key = stKeyOf(line);
    if (key.empty()) {
      out.kept += line;
      return;
    }
    out.any = true;
    std::string_view v = line;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    v = text::trim(v.substr(key.size() + 1));
    std::string value(v);
    if (v.starts_with('"')) {
      // Parsing without exceptions: a malformed string keeps its raw text. If a key repeats, the
      // last value wins.
      Json j = Json::parse(v, nullptr, false);
      if (j.is_string()) value = j.get<std::string>();
    }
    out.values[std::string(key)] = std::move(value);
  });
  return out;
}

std::string withFrontmatter(std::string_view text, const Meta& m) {
  auto fm = splitFrontmatter(text);
  if (!fm) return "---\n" + stLines(m) + "---\n" + std::string(text);
  // Older kelm-* lines are cut first, so saving repeatedly does not pile them up.
  return "---\n" + stLines(m) + cutStKeys(fm->block).kept + fm->closing + fm->body;
}

Stripped stripFrontmatter(std::string_view text) {
  auto fm = splitFrontmatter(text);
  if (!fm) return {std::string(text), {}};
  StCut cut = cutStKeys(fm->block);
  if (!cut.any) return {std::string(text), {}};
  // Only kelm-* lines were there, so the fences go too, which undoes what withFrontmatter added to
  // a note without a block.
  if (cut.kept.empty()) return {std::move(fm->body), std::move(cut.values)};
  return {"---\n" + cut.kept + fm->closing + fm->body, std::move(cut.values)};
}

}  // namespace kelm::docs
