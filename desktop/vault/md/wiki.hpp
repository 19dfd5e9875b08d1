#pragma once
// The inside of a wiki link or embed, and callout headers. One inner text
// always means the same link, wherever it is read.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/wikilinks/wikilinks.hpp"

namespace vault::md {

// Cut as the documents service cuts it (kelm::wikilinks): target, heading
// after the first "#", alias after the first "|".
using WikiTarget = kelm::wikilinks::Target;

struct CalloutHeader {
  std::string kind;  // the type word lower-cased, never empty
  char fold = ' ';   // ' ', '-' or '+'
  std::string title;
  bool operator==(const CalloutHeader&) const = default;
};

WikiTarget parse_wiki_target(std::string_view inner);
// `line` is a quote line after its ">" and at most one following space.
std::optional<CalloutHeader> parse_callout_header(std::string_view line);
// One of "note", "tip", "quote", "ok", "warn", "bad".
std::string_view callout_class(std::string_view kind);

}  // namespace vault::md

namespace vault::md {
// What a wiki link or embed shows: the alias, else the heading when there is
// no target, else the target, else "target › heading".
std::string wiki_link_label(std::string_view target, std::string_view heading, std::string_view alias);
}  // namespace vault::md
