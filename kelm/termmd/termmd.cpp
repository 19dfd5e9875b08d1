#include "kelm/termmd/termmd.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelm/base/utf8.hpp"

namespace kelm::termmd {
namespace {

constexpr std::string_view kReset = "\x1b[0m", kBold = "\x1b[1m", kDim = "\x1b[2m", kItalic = "\x1b[3m",
                           kUnderline = "\x1b[4m", kYellow = "\x1b[33m", kCyan = "\x1b[36m";

// The patterns are compiled on first use, never at start-up: the same program
// answers every coding-agent hook and must start in a few milliseconds.
// Latin-1 keeps bytes that are not UTF-8 matchable by "." and copied through.
const RE2::Options& byteOptions() {
  static const RE2::Options o = [] {
    RE2::Options x;
    x.set_encoding(RE2::Options::EncodingLatin1);
    return x;
  }();
  return o;
}
const RE2& headingRe() {
  static const RE2 re(R"(^(#{1,6})\s+(.*?)\s*#*\s*$)", byteOptions());
  return re;
}
const RE2& listRe() {
  static const RE2 re(R"(^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$)", byteOptions());
  return re;
}
const RE2& fenceRe() {
  static const RE2 re(R"(^\s*(```|~~~))", byteOptions());
  return re;
}
const RE2& ruleRe() {
  static const RE2 re(R"(^\s*([-*_])(\s*[-*_]){2,}\s*$)", byteOptions());
  return re;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// The code point at s[i] and its byte length; none for a byte that starts no
// valid sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t& n) {
  n = utf8_step(s, i);
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) {
    if (b >= 0x80) return std::nullopt;
    return b;
  }
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

int runeWidth(char32_t r) {
  if (r == 0x200D || (r >= 0x0300 && r <= 0x036F) || (r >= 0xFE00 && r <= 0xFE0F)) return 0;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const auto& w : kWide)
    if (r >= w.lo && r <= w.hi) return 2;
  return 1;
}

std::size_t skipEscape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return s.size();
  char kind = s[i + 1];
  if (kind == '[') {
    for (std::size_t j = i + 2; j < s.size(); ++j)
      if (s[j] >= 0x40 && s[j] <= 0x7E) return j + 1;
    return s.size();
  }
  if (kind == ']') {
    for (std::size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\x07') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    }
    return s.size();
  }
  return s.size();
}

struct Span {
  std::string text, on;
  bool code = false;
};

struct Seg {
  std::string text, on;
};

struct Word {
  std::vector<Seg> segs;
  int w = 0;
};

constexpr std::string_view kEscapable = "\\`*_[]()#+-.!>:";

std::vector<Span> inlineSpans(std::string_view text) {
  std::vector<Span> spans;
  std::string buf;
  auto plain = [&] {
    if (!buf.empty()) spans.push_back({std::move(buf), "", false});
    buf.clear();
  };
  auto nested = [&](std::string_view inner, std::string_view style) {
    plain();
    for (auto& s : inlineSpans(inner)) {
      s.on = std::string(style) + s.on;
      s.code = false;
      spans.push_back(std::move(s));
    }
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\\' && i + 1 < n && kEscapable.find(text[i + 1]) != std::string_view::npos) {
      buf += text[i + 1];
      i += 2;
      continue;
    }
    if (c == '`') {
      auto j = text.find('`', i + 1);
      if (j != std::string_view::npos) {
        plain();
        spans.push_back({std::string(text.substr(i + 1, j - i - 1)), std::string(kYellow), true});
        i = j + 1;
        continue;
      }
    }
    if ((c == '*' || c == '_') && i + 1 < n && text[i + 1] == c) {
      auto j = text.find(text.substr(i, 2), i + 3);
      if (j != std::string_view::npos) {
        nested(text.substr(i + 2, j - i - 2), kBold);
        i = j + 2;
        continue;
      }
      buf += c;
      ++i;
      continue;
    }
    if ((c == '*' || (c == '_' && (i == 0 || text[i - 1] == ' '))) && i + 1 < n && text[i + 1] != ' ') {
      auto j = text.find(c, i + 2);
      if (j != std::string_view::npos) {
        nested(text.substr(i + 1, j - i - 1), kItalic);
        i = j + 1;
        continue;
      }
    }
    if (c == '[') {
      auto k = text.find("](", i);
      if (k != std::string_view::npos) {
        auto m = text.find(')', k + 2);
        if (m != std::string_view::npos) {
          std::string_view label = text.substr(i + 1, k - i - 1), url = text.substr(k + 2, m - k - 2);
          nested(label, kUnderline);
          if (url != label) spans.push_back({" (" + std::string(url) + ")", std::string(kDim), false});
          i = m + 1;
          continue;
        }
      }
    }
    std::size_t step = utf8_step(text, i);
    buf.append(text.substr(i, step));
    i += step;
  }
  plain();
  return spans;
}

std::vector<Word> words(std::string_view text, std::string_view blockStyle) {
  std::vector<Word> out;
  std::optional<Word> open;
  auto close = [&] {
    if (open) out.push_back(std::move(*open));
    open.reset();
  };
  for (const auto& span : inlineSpans(text)) {
    std::string style = std::string(blockStyle) + span.on;
    std::vector<std::string_view> pieces;
    std::string_view t = span.text;
    if (span.code) {
      pieces.push_back(t);
    } else {
      std::size_t at = 0;
      while (true) {
        auto sp = t.find(' ', at);
        pieces.push_back(t.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
        if (sp == std::string_view::npos) break;
        at = sp + 1;
      }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) close();
      if (pieces[k].empty()) continue;
      if (!open) open.emplace();
      if (!open->segs.empty() && open->segs.back().on == style) open->segs.back().text += pieces[k];
      else open->segs.push_back({std::string(pieces[k]), style});
      open->w += Width(pieces[k]);
    }
  }
  close();
  return out;
}

// One output line as it is built, with the style currently open.
class LineBuilder {
 public:
  explicit LineBuilder(bool color) : color_(color) {}
  void to(const std::string& style) {
    if (!color_ || style == open_) return;
    if (!open_.empty()) buf_ += kReset;
    buf_ += style;
    open_ = style;
  }
  void word(const std::vector<Seg>& segs, bool withSpace) {
    if (withSpace) {
      if (segs.empty() || segs.front().on != open_) to("");
      buf_ += ' ';
    }
    for (const auto& s : segs) {
      to(s.on);
      buf_ += s.text;
    }
  }
  bool empty() const { return buf_.empty(); }
  std::string end() {
    to("");
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

 private:
  bool color_;
  std::string buf_, open_;
};

class Renderer {
 public:
  explicit Renderer(const Options& o) : o_(o) {
    w_ = o.Width - Width(o.Indent);
    if (w_ < 20) w_ = 20;
    std::string_view bar = o.Indent;
    while (!bar.empty() && bar.back() == ' ') bar.remove_suffix(1);
    separator_ = bar;
  }

  std::string run(std::string_view text) {
    std::string normal;
    normal.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      normal += text[i];
    }
    std::vector<std::string_view> lines;
    std::string_view rest = normal;
    while (true) {
      auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    blocks(lines);
    std::string out;
    for (std::size_t i = 0; i < out_.size(); ++i) {
      if (i) out += '\n';
      out += out_[i];
    }
    out += '\n';
    return out;
  }

 private:
  std::string style(std::string_view code, std::string_view text) const {
    if (!o_.Color || text.empty()) return std::string(text);
    return std::string(code) + std::string(text) + std::string(kReset);
  }

  void emit(const std::string& s) {
    if (gap_ && !out_.empty()) out_.push_back(separator_);
    gap_ = false;
    out_.push_back(o_.Indent + s);
  }
  void emitAll(const std::vector<std::string>& lines) {
    for (const auto& l : lines) emit(l);
  }

  std::vector<std::string> lay(const std::vector<Word>& ws, int width, const std::string& first,
                               const std::string& rest) const {
    const int limit = std::max(width, 10);
    int s = 0;
    std::vector<std::string> lines;
    LineBuilder line(o_.Color);
    for (const auto& wd : ws) {
      if (s > 0 && s + wd.w + 1 > limit) {
        lines.push_back(line.end());
        s = 0;
      }
      line.word(wd.segs, s > 0);
      s += wd.w + (s > 0 ? 1 : 0);
    }
    // A word of no width (a lone combining mark) still has bytes to show.
    if (s > 0 || !line.empty() || lines.empty()) lines.push_back(line.end());
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = (i == 0 ? first : rest) + lines[i];
    return lines;
  }
  std::vector<std::string> wrap(std::string_view text, int width, const std::string& first,
                                const std::string& rest) const {
    return lay(words(text, ""), width, first, rest);
  }
  std::vector<std::string> wrapStyled(std::string_view text, int width, const std::string& first,
                                      const std::string& rest, std::string_view blockStyle) const {
    return lay(words(text, blockStyle), width, first, rest);
  }

  void flush() {
    if (para_.empty()) return;
    emitAll(wrap(joined(para_), w_, "", ""));
    para_.clear();
    gap_ = true;
  }

  static bool blank(std::string_view line) { return trimmed(line).empty(); }

  std::size_t list(const std::vector<std::string_view>& lines, std::size_t i) {
    while (true) {
      std::string indent, marker, first;
      if (i >= lines.size() || !RE2::FullMatch(lines[i], listRe(), &indent, &marker, &first)) return i;
      std::size_t n = 0;
      for (char c : indent) n += c == '\t' ? 4 : 1;
      std::vector<std::string> parts{std::string(trimmed(first))};
      ++i;
      while (i < lines.size() && !blank(lines[i]) && !RE2::FullMatch(lines[i], listRe()) &&
             (lines[i].front() == ' ' || lines[i].front() == '\t')) {
        parts.emplace_back(trimmed(lines[i]));
        ++i;
      }
      bool numbered = marker[0] >= '0' && marker[0] <= '9';
      std::string shown = numbered ? marker : "•";
      std::string pad(n - n % 2, ' ');
      std::string firstPrefix = pad + style(kCyan, shown) + " ";
      std::string restPrefix = pad + std::string(std::size_t(Width(shown)) + 1, ' ');
      emitAll(wrap(joined(parts), w_ - Width(restPrefix), firstPrefix, restPrefix));
      std::string nextMarker;
      if (i < lines.size() && blank(lines[i]) && i + 1 < lines.size() &&
          RE2::FullMatch(lines[i + 1], listRe(), nullptr, &nextMarker, nullptr) &&
          numbered == (nextMarker[0] >= '0' && nextMarker[0] <= '9'))
        ++i;
    }
  }

  void blocks(const std::vector<std::string_view>& lines) {
    std::size_t i = 0;
    while (i < lines.size()) {
      std::string_view line = lines[i];
      std::string_view t = trimmed(line);
      std::string fence, hashes, heading;
      if (t.empty()) {
        flush();
        gap_ = !out_.empty();
        ++i;
      } else if (RE2::PartialMatch(line, fenceRe(), &fence)) {
        flush();
        ++i;
        while (i < lines.size()) {
          if (trimmed(lines[i]).starts_with(fence)) {
            ++i;
            break;
          }
          std::string_view code = lines[i];
          while (!code.empty() && (code.back() == ' ' || code.back() == '\t')) code.remove_suffix(1);
          emit("  " + style(kYellow, code));
          ++i;
        }
        gap_ = true;
      } else if (RE2::FullMatch(line, headingRe(), &hashes, &heading)) {
        flush();
        std::string on = hashes.size() <= 2 ? std::string(kBold) + std::string(kCyan) : std::string(kBold);
        emitAll(wrapStyled(heading, w_, "", "", on));
        gap_ = true;
        ++i;
      } else if (para_.empty() && RE2::FullMatch(line, ruleRe())) {
        std::string rule;
        for (int k = 0; k < std::min(w_, 40); ++k) rule += "─";
        emit(style(kDim, rule));
        gap_ = true;
        ++i;
      } else if (t.front() == '>') {
        flush();
        std::vector<std::string> parts;
        while (i < lines.size() && trimmed(lines[i]).starts_with('>')) {
          parts.emplace_back(trimmed(trimmed(lines[i]).substr(1)));
          ++i;
        }
        std::string bar = style(kDim, "│") + " ";
        emitAll(wrapStyled(joined(parts), w_ - 2, bar, bar, kDim));
        gap_ = true;
      } else if (RE2::FullMatch(line, listRe())) {
        flush();
        i = list(lines, i);
        gap_ = true;
      } else {
        para_.emplace_back(t);
        ++i;
      }
    }
    flush();
  }

  const Options& o_;
  int w_ = 20;
  std::string separator_;
  std::vector<std::string> out_;
  std::vector<std::string> para_;
  bool gap_ = false;
};

}  // namespace

std::string Render(std::string_view text, const Options& o) { return Renderer(o).run(text); }

int Width(std::string_view s) {
  int n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i = skipEscape(s, i);
      continue;
    }
    std::size_t step = 1;
    auto cp = decode(s, i, step);
    n += cp ? runeWidth(*cp) : 1;
    i += step;
  }
  return n;
}

}  // namespace kelm::termmd
