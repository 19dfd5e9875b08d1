/*
 * Turns one piece of Markdown into display text plus styled byte ranges, in a single forward scan.
 * Each step tries the markup that can start at the current byte; a failed try changes no output,
 * and the character goes to a buffer of plain text. A successful try first flushes that buffer, so
 * text and spans come out in reading order. Pairs and links parse their inside with a new parser
 * over the inner text, passing the outer kinds down. Remembered searches keep openers without a
 * closer from rescanning the rest of the line.
 */
#include "desktop/vault/md/inline.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The first place of a needle at or after a position, for positions that
// never go back. An occurrence found at q answers every later start up to q,
// and a needle missing after p is missing after any later start, so a line of
// a million openers costs one search, not a million.
class Finder {
 public:
  Finder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}
  std::size_t find(std::size_t start) {
    // With the hay "a*b*" and the needle "*", find(0) gives 1, find(1) reuses it, and find(2)
    // searches again to give 3. A start before from_ is also searched anew, so the answer stays
    // right and only the saving is lost.
    if (cached_ && start >= from_ && (hit_ == npos || start <= hit_)) return hit_;
    cached_ = true;
    from_ = start;
    hit_ = start > hay_.size() ? npos : hay_.find(needle_, start);
    return hit_;
  }

 private:
  std::string_view hay_, needle_;
  bool cached_ = false;
  std::size_t from_ = 0, hit_ = npos;
};

bool ascii_punct(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool fits_pair_inner(std::string_view inner) {
  return !inner.empty() && inner.front() != ' ' && inner.back() != ' ';
}

class Parser {
 public:
  Parser(std::string_view src, InlineText& out, const std::vector<SpanKind>& active)
      : s_(src), out_(out), active_(active) {}

  void run() {
    std::size_t i = 0;
    while (i < s_.size()) i = step(i);
    flush();
  }

 private:
  // The order of the tries matters: an escape wins over everything, "[[" is tried before "[", and
  // "**" before a single star. The result is always above i, which is what ends the loop in run.
  std::size_t step(std::size_t i) {
    char c = s_[i];
    if (c == '\\' && i + 1 < s_.size() && ascii_punct(static_cast<unsigned char>(s_[i + 1]))) {
      pending_.push_back(s_[i + 1]);
      return i + 2;
    }
    if (c == '`') {
      if (auto next = code_span(i)) return *next;
    }
    if ((c == '[' && s_.substr(i).starts_with("[[")) || (c == '!' && s_.substr(i).starts_with("![["))) {
      if (auto next = wiki_link(c == '!' ? i + 3 : i + 2)) return *next;
    }
    if (c == '[') {
      if (auto next = markdown_link(i)) return *next;
    }
    if (i + 2 <= s_.size() && (c == '*' || c == '_' || c == '~' || c == '=')) {
      if (auto next = paired(i)) return *next;
    }
    if (c == '#') {
      if (auto next = tag(i)) return *next;
    }
    if (c == '*') {
      if (auto next = italic(i)) return *next;
    }
    std::size_t n = text::char_at(s_, i).size;
    pending_.append(s_.substr(i, n));
    return i + n;
  }

  void flush() {
    if (pending_.empty()) return;
    std::size_t start = out_.text.size();
    out_.text.append(pending_);
    pending_.clear();
    for (const SpanKind& k : active_) out_.spans.push_back({start, out_.text.size(), k});
  }

  void recurse(std::string_view inner, SpanKind kind) {
    // Outer kinds stay in front, so the b of "**a *b* c**" gets bold and then italic. The nested
    // parser holds this vector by reference, so it has to live until parse_inline returns.
    std::vector<SpanKind> more = active_;
    more.push_back(std::move(kind));
    parse_inline(inner, out_, more);
  }

  // The longest backtick run that starts at or after each position, built on
  // the first backtick so that no closing search runs for a run longer than
  // any that is left.
  std::size_t longest_run_from(std::size_t i) {
    if (longest_.empty()) {
      // The extra zero at the end lets a run that reaches the end of the text ask for index
      // s_.size().
      longest_.assign(s_.size() + 1, 0);
      std::size_t run = 0;
      for (std::size_t k = s_.size(); k-- > 0;) {
        run = s_[k] == '`' ? run + 1 : 0;
        longest_[k] = std::max(run, longest_[k + 1]);
      }
    }
    return longest_[i];
  }

  std::optional<std::size_t> code_span(std::size_t i) {
    // A failed run is tried again one backtick shorter from the next byte: "``a`" fails with two,
    // then matches with one and shows "`a". The end of the run is remembered so that these retries
    // do not count it again.
    if (i < run_start_ || i >= run_end_) {
      run_start_ = i;
      run_end_ = i;
      while (run_end_ < s_.size() && s_[run_end_] == '`') ++run_end_;
    }
    std::size_t n = run_end_ - i;
    if (longest_run_from(run_end_) < n) return std::nullopt;
    std::size_t close = s_.find(std::string(n, '`'), run_end_);
    if (close == npos) return std::nullopt;
    flush();
    std::string_view content = s_.substr(run_end_, close - run_end_);
    if (content.size() > 1 && content.front() == ' ' && content.back() == ' ')
      content = content.substr(1, content.size() - 2);
    std::size_t start = out_.text.size();
    out_.text.append(content);
    // Code gets its own span only, not the active kinds, even inside bold.
    out_.spans.push_back({start, out_.text.size(), SpanKind{SpanKind::Code{}}});
    return close + n;
  }

  std::optional<std::size_t> wiki_link(std::size_t inner) {
    std::size_t close = close_wiki_.find(inner);
    // An empty "[[]]" stays plain text, while "[[ ]]" passes and gives a link with an empty label
    // and a span of no width.
    if (close == npos || close == inner) return std::nullopt;
    if (wiki_bracket_.find(inner) < close || line_feed_.find(inner) < close) return std::nullopt;
    flush();
    WikiTarget t = parse_wiki_target(s_.substr(inner, close - inner));
    std::string label = wiki_link_label(t.target, t.heading, t.alias);
    std::size_t start = out_.text.size();
    out_.text.append(label);
    std::size_t end = out_.text.size();
    out_.spans.push_back({start, end, SpanKind{SpanKind::WikiLink{std::move(t)}}});
    for (const SpanKind& k : active_) out_.spans.push_back({start, end, k});
    return close + 2;
  }

  std::optional<std::size_t> markdown_link(std::size_t i) {
    std::size_t mid = link_mid_.find(i + 1);
    if (mid == npos) return std::nullopt;
    std::size_t close = paren_.find(mid + 2);
    if (close == npos) return std::nullopt;
    // In "[a] b [c](d)" the first "[" finds the "](" after c, but the "[" in between refuses it,
    // so only c becomes the link.
    if (link_bracket_.find(i + 1) < mid) return std::nullopt;
    flush();
    std::string_view url = text::trim(s_.substr(mid + 2, close - mid - 2));
    while (url.starts_with('<')) url.remove_prefix(1);
    while (url.ends_with('>')) url.remove_suffix(1);
    recurse(s_.substr(i + 1, mid - i - 1), SpanKind{SpanKind::Hyperlink{std::string(url)}});
    return close + 1;
  }

  std::optional<std::size_t> paired(std::size_t i) {
    std::string_view two = s_.substr(i, 2);
    int which;
    SpanKind kind;
    if (two == "**") which = 0, kind.v = SpanKind::Bold{};
    else if (two == "__") which = 1, kind.v = SpanKind::Bold{};
    else if (two == "~~") which = 2, kind.v = SpanKind::Strike{};
    else if (two == "==") which = 3, kind.v = SpanKind::Highlight{};
    else return std::nullopt;
    std::size_t close = pairs_[which].find(i + 2);
    if (close == npos) return std::nullopt;
    std::string_view inner = s_.substr(i + 2, close - i - 2);
    if (!fits_pair_inner(inner)) return std::nullopt;
    flush();
    recurse(inner, std::move(kind));
    return close + 2;
  }

  std::optional<std::size_t> tag(std::size_t i) {
    if (i + 1 >= s_.size()) return std::nullopt;
    // The start of the text is as good as a space before the "#". Inside a pair the text is the
    // inner part alone, so "**#t**" holds a tag.
    if (i > 0 && !text::is_space(text::char_at(s_, text::char_before(s_, i)).cp)) return std::nullopt;
    std::size_t end = i + 1;
    // Only ASCII digits count here: "#123" stays plain, while "#1-2" is a tag because of its dash.
    bool digits_only = true;
    while (end < s_.size()) {
      text::Char c = text::char_at(s_, end);
      if (!(text::is_letter_or_digit(c.cp) || c.cp == '-' || c.cp == '/' || c.cp == '_')) break;
      if (c.cp < '0' || c.cp > '9') digits_only = false;
      end += c.size;
    }
    if (end == i + 1 || digits_only) return std::nullopt;
    flush();
    std::size_t start = out_.text.size();
    out_.text.append(s_.substr(i, end - i));
    out_.spans.push_back({start, out_.text.size(), SpanKind{SpanKind::Tag{std::string(s_.substr(i + 1, end - i - 1))}}});
    return end;
  }

  std::optional<std::size_t> italic(std::size_t i) {
    std::size_t close = star_.find(i + 1);
    if (close == npos) return std::nullopt;
    std::string_view inner = s_.substr(i + 1, close - i - 1);
    if (!fits_pair_inner(inner)) return std::nullopt;
    flush();
    recurse(inner, SpanKind{SpanKind::Italic{}});
    return close + 1;
  }

  std::string_view s_;
  InlineText& out_;
  const std::vector<SpanKind>& active_;
  std::string pending_;
  std::vector<std::size_t> longest_;
  std::size_t run_start_ = 0, run_end_ = 0;
  // One finder per use, so that each sees its starts in order.
  Finder close_wiki_{s_, "]]"}, wiki_bracket_{s_, "["}, line_feed_{s_, "\n"};
  // The needle is that of wiki_bracket_, but wiki_link asks from i + 2 or later and markdown_link
  // then asks from i + 1. One shared finder would be sent back and have to search again.
  Finder link_bracket_{s_, "["};
  Finder link_mid_{s_, "]("}, paren_{s_, ")"}, star_{s_, "*"};
  Finder pairs_[4] = {{s_, "**"}, {s_, "__"}, {s_, "~~"}, {s_, "=="}};
};

}  // namespace

void parse_inline(std::string_view source, InlineText& out, const std::vector<SpanKind>& active) {
  Parser(source, out, active).run();
}

namespace {
// Relaxed order is enough for this counter, since no other data is published through it.
std::atomic<std::size_t> note_parses{0};
}  // namespace

std::size_t parse_count() { return note_parses.load(std::memory_order_relaxed); }
void count_parse() { note_parses.fetch_add(1, std::memory_order_relaxed); }

// Counts as one parse however deep the nesting, because nested text goes through parse_inline,
// which does not count.
InlineText inline_text(std::string_view source) {
  count_parse();
  InlineText out;
  parse_inline(source, out);
  return out;
}

}  // namespace vault::md
