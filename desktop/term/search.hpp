#pragma once
// Find in a terminal: a regular expression over its logical lines (soft
// wraps joined, spacers skipped), from an origin towards older or newer
// text, wrapping round the whole buffer.

#include <optional>
#include <string_view>

#include "desktop/term/terminal.hpp"

namespace term {

enum class Direction { Older, Newer };

struct Match {
  Point start, end;  // the first and the last cell, inclusive
};

// Older finds the nearest match that starts before the origin, newer the
// nearest that starts after it. A pattern RE2 refuses gives none.
std::optional<Match> find(const Terminal& t, std::string_view pattern, Direction dir, Point origin);

}  // namespace term
