#pragma once
// Which entries of a side view's list stay in it: the documents view's text
// search, the compose picker's filter and the vault switcher's rank. Each
// looks at one entry and one query and keeps nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/core/records/docs.hpp"

namespace varlith {

// A query starting with "#" asks for a tag of the document's front matter
// or blocks (ASCII letters without case); any other query for the text,
// both lower-cased in full.
bool doc_text_matches(std::string_view query, const core::docs::Doc& doc);
// `query` comes already lower-cased in full and untrimmed; empty keeps all.
bool compose_doc_matches(std::string_view query, const core::docs::DocMeta& doc);
// 2s for a name match of score s, 2s + 1 for a path match; none drops it.
std::optional<std::uint64_t> rank_switcher_note(std::string_view query, std::string_view name, std::string_view path);

}  // namespace varlith
