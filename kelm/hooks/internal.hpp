#pragma once
// What the agents' hook sets share inside the package.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelm/hooks/env.hpp"
#include "kelm/hooks/jsonedit.hpp"

namespace kelm::hooks::internal {

// One event's list of groups rebuilt: keep decides for each kelm handler
// whether it stays (and may change it). Groups emptied by this go; a group
// whose handler list was empty to begin with stays.
struct Rebuilt {
  Value list;
  bool dropped = false;
};
Rebuilt rebuildGroups(const Value& list, const std::function<bool(Value& handler)>& keep);

// Calls fn(event, handler, version) for every kelm handler of a hooks object,
// in document order (events, then groups, then handlers); stops when fn
// returns false.
void forEachOurs(const Value& hooks, const std::function<bool(const std::string&, const Value&, int)>& fn);

// Puts a rebuilt list back under its event: deleted when nothing is left of it.
void putBack(Value& hooks, const std::string& event, Rebuilt r);

// A TOML double-quoted string: quotation mark and backslash escaped,
// non-printable characters as backslash escapes.
std::string tomlQuote(std::string_view s);
// Undoes tomlQuote on a whole double-quoted text; none when it is malformed.
std::optional<std::string> tomlUnquote(std::string_view quoted);

// Whether a result of ours still parses as TOML: when the old text parsed and
// the new one does not, nothing may be written.
std::optional<std::string> tomlBreaks(const std::optional<std::string>& old, const std::string& text);

std::vector<std::string> splitLines(const std::string& text);
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace kelm::hooks::internal
