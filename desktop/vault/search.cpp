#include "desktop/vault/search.hpp"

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

void SearchIndex::update(const Vault& vault) {
  std::erase_if(docs_, [&](const auto& d) { return !vault.notes.contains(d.first); });
  for (const auto& [path, entry] : vault.notes) {
    auto it = docs_.find(path);
    if (it != docs_.end() && it->second.mtime && it->second.mtime == entry.mtime) continue;
    Doc d;
    d.mtime = entry.mtime;
    d.body = read_or_empty(vault, path);
    d.lower_text = text::lower(d.body);
    d.lower_path = text::lower(path);
    for (std::string_view line : text::lines(d.body)) {
      d.lower_lines.push_back(text::lower(line));
      std::string_view shown = snippet_of(line);
      // A view into the body, or an empty one that may point anywhere.
      if (shown.empty()) d.snippets.emplace_back(0, 0);
      else d.snippets.emplace_back(std::size_t(shown.data() - d.body.data()), shown.size());
    }
    reads_++;
    docs_.insert_or_assign(path, std::move(d));
  }
}

std::vector<NoteHit> SearchIndex::search(const Vault& vault, std::string_view query) const {
  Query q(query);
  std::vector<NoteHit> hits;
  if (q.terms.empty()) return hits;
  for (const auto& [path, entry] : vault.notes) {
    auto it = docs_.find(path);
    if (it == docs_.end()) continue;
    const Doc& d = it->second;
    note_hits(q, path, entry, d.body, d.lower_text, d.lower_path,
              [&](std::size_t i, std::string_view) -> std::string_view {
                return i < d.lower_lines.size() ? std::string_view(d.lower_lines[i]) : std::string_view();
              },
              [&](std::size_t i, std::string_view line) {
                return i < d.snippets.size() ? std::string_view(d.body).substr(d.snippets[i].first, d.snippets[i].second)
                                             : snippet_of(line);
              },
              hits);
  }
  return hits;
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
