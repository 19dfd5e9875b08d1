#pragma once
// The kelm-* keys a vault note carries in its front matter: written in front
// of what the person keeps there, and cut again before anyone reads the note.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/docs/meta.hpp"

namespace kelm::docs {

// The block between an opening "---" line at the very start and the next
// "---" line, the closing line itself, and the body after it.
struct Frontmatter {
  std::string block, closing, body;
};
std::optional<Frontmatter> splitFrontmatter(std::string_view text);

// How a value is written after "key: ": plain when YAML reads it back as the
// same text, else as a JSON string.
std::string yamlValue(std::string_view v);
// The kelm-* lines of the record, in their order, each with its line feed.
std::string stLines(const Meta& m);
// The note's text: the kelm-* lines first in its front matter, any older
// kelm-* lines gone; a block of its own when it had none.
std::string withFrontmatter(std::string_view text, const Meta& m);
// The kelm-* key a front matter line holds, or empty.
std::string_view stKeyOf(std::string_view line);

struct StCut {
  std::string kept;                           // the other lines, unchanged
  std::map<std::string, std::string> values;  // kelm-* key to its value
  bool any = false;                           // some kelm-* line was there
};
StCut cutStKeys(std::string_view block);

// The text a reader sees: without the kelm-* keys, and without the block
// when nothing else was in it.
struct Stripped {
  std::string text;
  std::map<std::string, std::string> values;
};
Stripped stripFrontmatter(std::string_view text);

}  // namespace kelm::docs
