#include "desktop/app/shell/list_filters.hpp"

#include <string>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/sections.hpp"

namespace varlith {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_tag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

bool doc_text_matches(std::string_view query, const core::docs::Doc& doc) {
  if (!query.empty() && query[0] == '#') {
    std::string_view wanted = query.substr(1);
    auto fm = vault::md::parse_front_matter(doc.content);
    for (auto& tag : vault::md::note_tags(fm.entries, vault::md::note_blocks(fm.body)))
      if (same_tag(tag, wanted)) return true;
    return false;
  }
  return core::records::lowercase_full(doc.content).find(core::records::lowercase_full(query)) != std::string::npos;
}

bool compose_doc_matches(std::string_view query, const core::docs::DocMeta& doc) {
  if (query.empty()) return true;
  return core::records::lowercase_full(doc.title).find(query) != std::string::npos ||
         core::records::lowercase_full(doc.session).find(query) != std::string::npos;
}

std::optional<std::uint64_t> rank_switcher_note(std::string_view query, std::string_view name, std::string_view path) {
  if (auto s = match_score(name, query)) return std::uint64_t(*s) * 2;
  if (auto s = match_score(path, query)) return std::uint64_t(*s) * 2 + 1;
  return std::nullopt;
}

}  // namespace varlith
