#include "desktop/vault/search.hpp"

#include <string.h>

#include <algorithm>
#include <functional>

#include "desktop/vault/files.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/resolve.hpp"

namespace vault {

namespace text = md::text;

namespace {

std::string read_or_empty(const Vault& vault, const std::string& path) {
  auto t = internal::read_regular_file(vault.root / path);
  return t ? std::move(*t) : std::string();
}

std::vector<std::string> split_terms(std::string_view query) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i <= query.size()) {
    bool space = true;
    std::size_t size = 1;
    if (i < query.size()) {
      text::Char c = text::char_at(query, i);
      space = text::is_space(c.cp);
      size = c.size;
    }
    if (space && in) out.push_back(text::lower(query.substr(start, i - start)));
    if (!space && !in) start = i;
    in = !space;
    i += size;
  }
  return out;
}

bool tag_matches(const NoteEntry& e, std::string_view x) {
  for (const std::string& tag : e.tags) {
    std::string t = text::lower(tag);
    if (t == x || (t.size() > x.size() && t.starts_with(x) && t[x.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

namespace {

// A query cut into its terms once for all the notes it is asked of.
struct Query {
  std::vector<std::string> terms, plain;
  explicit Query(std::string_view query) : terms(split_terms(query)) {
    for (const std::string& t : terms)
      if (t.find(':') == std::string::npos && !t.starts_with('#')) plain.push_back(t);
  }
};

// The hits of one note: its lines holding a plain term, or one row for the
// whole note when it matches with none. The lower-cased lines are asked for
// only once the note matches.
// The line as a hit shows it: trimmed, its first 160 characters.
std::string_view snippet_of(std::string_view line) { return text::first_chars(text::trim(line), 160); }

template <class LowerLine, class Snippet>
void note_hits(const Query& q, const std::string& path, const NoteEntry& entry, std::string_view body,
               std::string_view lower_text, std::string_view lower_path, LowerLine lower_line, Snippet snippet,
               std::vector<NoteHit>& hits) {
  bool match = true;
  for (const std::string& t : q.terms) {
    if (t.starts_with("tag:")) match = tag_matches(entry, std::string_view(t).substr(4));
    else if (t.starts_with('#')) match = tag_matches(entry, std::string_view(t).substr(1));
    else if (t.size() >= 5 && t.starts_with("path:")) match = lower_path.find(t.substr(5)) != std::string::npos;
    else match = lower_path.find(t) != std::string::npos || lower_text.find(t) != std::string::npos;
    if (!match) break;
  }
  if (!match) return;
  std::size_t before = hits.size();
  if (!q.plain.empty()) {
    auto lines = text::lines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view lower = lower_line(i, lines[i]);
      bool any = false;
      for (const std::string& t : q.plain) any = any || lower.find(t) != std::string::npos;
      if (any) hits.push_back({path, std::string(snippet(i, lines[i])), i});
    }
  }
  if (hits.size() == before) hits.push_back({path, "", 0});
}

}  // namespace

std::vector<NoteHit> search_vault(const Vault& vault, std::string_view query) {
  Query q(query);
  std::vector<NoteHit> hits;
  if (q.terms.empty()) return hits;
  std::string lower_line;
  for (const auto& [path, entry] : vault.notes) {
    std::string body = read_or_empty(vault, path);
    note_hits(q, path, entry, body, text::lower(body), text::lower(path),
              [&](std::size_t, std::string_view line) -> std::string_view { return lower_line = text::lower(line); },
              [](std::size_t, std::string_view line) { return snippet_of(line); }, hits);
  }
  return hits;
}

namespace {

// Where the needle starts in the haystack at or after `from`, or npos.
std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? std::size_t(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

bool contains(std::string_view hay, std::string_view needle) { return find_from(hay, needle, 0) != std::string_view::npos; }

// A term looked for in many texts: its skip table made once.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle), bmh_(needle.begin(), needle.end()) {}
  std::size_t find(std::string_view hay, std::size_t from) const {
    if (from > hay.size()) return std::string_view::npos;
    if (needle_.empty()) return from;
    auto found = bmh_(hay.begin() + std::ptrdiff_t(from), hay.end()).first;
    return found == hay.end() ? std::string_view::npos : std::size_t(found - hay.begin());
  }

 private:
  std::string_view needle_;
  std::boyer_moore_horspool_searcher<std::string_view::const_iterator> bmh_;
};

bool tag_matches(const std::vector<std::string>& lower_tags, std::string_view x) {
  for (const std::string& t : lower_tags)
    if (t == x || (t.size() > x.size() && t.starts_with(x) && t[x.size()] == '/')) return true;
  return false;
}

}  // namespace

std::shared_ptr<const SearchText> search_text(std::string_view path, std::string body,
                                              const std::vector<std::string>& tags) {
  auto t = std::make_shared<SearchText>();
  t->body = std::move(body);
  // Lower-casing keeps every line feed and carriage return where the lines
  // have them, and no case rule looks across one: the lower-cased text's
  // lines are the lower-cased lines.
  t->lower_text = text::lower(t->body);
  t->lower_path = text::lower(path);
  for (const std::string& tag : tags) t->lower_tags.push_back(text::lower(tag));
  std::string_view lower = t->lower_text;
  for (std::size_t at = 0; at < lower.size();) {
    t->line_starts.push_back(std::uint32_t(at));
    std::size_t nl = lower.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string_view whole = t->body;
  for (std::string_view line : text::lines(whole)) {
    std::string_view shown = snippet_of(line);
    if (shown.empty()) t->snippets.emplace_back(0, 0);
    else t->snippets.emplace_back(std::uint32_t(shown.data() - whole.data()), std::uint32_t(shown.size()));
  }
  return t;
}

SearchAnswer search_scan(const VaultScan& scan, std::string_view query, std::size_t limit) {
  Query q(query);
  SearchAnswer out;
  if (q.terms.empty()) return out;
  auto keep = [&](const std::string& path, std::string_view snippet, std::size_t line) {
    if (out.hits.size() < limit) out.hits.push_back({path, std::string(snippet), line});
    out.rows++;
  };
  std::vector<std::size_t> next(q.plain.size());
  // Memmem is quickest through a long text, the skip table made once
  // quickest for the many short steps from one line to the next.
  std::vector<Finder> plain;
  for (const std::string& t : q.plain) plain.emplace_back(t);
  for (const auto& [path, note] : scan.notes) {
    if (!note.text) continue;
    const SearchText& d = *note.text;
    bool match = true;
    for (const std::string& t : q.terms) {
      if (t.starts_with("tag:")) match = tag_matches(d.lower_tags, std::string_view(t).substr(4));
      else if (t.starts_with('#')) match = tag_matches(d.lower_tags, std::string_view(t).substr(1));
      else if (t.size() >= 5 && t.starts_with("path:")) match = contains(d.lower_path, std::string_view(t).substr(5));
      else match = contains(d.lower_path, t) || contains(d.lower_text, t);
      if (!match) break;
    }
    if (!match) continue;
    out.notes++;
    std::size_t before = out.rows;
    // The lines holding a plain term, found by scanning for the terms
    // rather than line by line: no term holds white space, so each place
    // one is found lies within one line. Lines past the snippets (an empty
    // last line) hold nothing.
    std::string_view lower = d.lower_text;
    std::size_t lines = std::min(d.line_starts.size(), d.snippets.size());
    for (std::size_t k = 0; k < q.plain.size(); k++) next[k] = find_from(lower, q.plain[k], 0);
    std::size_t line = 0;
    for (;;) {
      std::size_t at = std::string_view::npos;
      for (std::size_t n : next) at = std::min(at, n);
      if (at == std::string_view::npos) break;
      if (out.hits.size() >= limit) {
        // Only counted: the line's end is the next line feed, and its
        // number is not needed.
        const void* nl = ::memchr(lower.data() + at, '\n', lower.size() - at);
        std::size_t end = nl ? std::size_t(static_cast<const char*>(nl) - lower.data()) + 1 : lower.size();
        out.rows++;
        for (std::size_t k = 0; k < q.plain.size(); k++)
          if (next[k] < end) next[k] = plain[k].find(lower, end);
        continue;
      }
      auto after = std::upper_bound(d.line_starts.begin() + std::ptrdiff_t(line), d.line_starts.end(),
                                    std::uint32_t(at));
      std::size_t found = std::size_t(after - d.line_starts.begin());
      if (found == 0 || found - 1 < line || found - 1 >= lines) break;
      line = found - 1;
      auto [start, size] = d.snippets[line];
      keep(path, std::string_view(d.body).substr(start, size), line);
      std::size_t end = line + 1 < d.line_starts.size() ? d.line_starts[line + 1] : lower.size();
      for (std::size_t k = 0; k < q.plain.size(); k++)
        if (next[k] < end) next[k] = plain[k].find(lower, end);
      line++;
    }
    if (out.rows == before) keep(path, "", 0);
  }
  return out;
}

std::vector<NoteHit> note_backlinks(const Vault& vault, std::string_view path) {
  std::vector<NoteHit> hits;
  Resolver resolver(vault);
  for (const auto& [from, entry] : vault.notes) {
    if (from == path) continue;
    std::vector<std::size_t> lines;
    for (const NoteLink& link : entry.links) {
      auto to = resolver.resolve(link, from);
      if (!to || *to != path) continue;
      if (lines.empty() || lines.back() != link.line) lines.push_back(link.line);
    }
    if (lines.empty()) continue;
    std::string body = read_or_empty(vault, from);
    auto split = text::lines(body);
    for (std::size_t l : lines) hits.push_back({from, l < split.size() ? std::string(text::trim(split[l])) : "", l});
  }
  return hits;
}

std::vector<OutlineEntry> note_outline(const std::vector<md::NoteBlock>& blocks) {
  std::vector<OutlineEntry> out;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (auto* h = std::get_if<md::NoteBlock::Heading>(&blocks[i].v)) out.push_back({h->text.text, h->level, i});
  return out;
}

}  // namespace vault
