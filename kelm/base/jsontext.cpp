#include "kelm/base/jsontext.hpp"

namespace kelm {

bool json_deeper_than(std::string_view s, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string escape_markup(std::string_view s) {
  // Answers carry whole diffs and files: copy the runs between the marks at
  // once rather than byte by byte.
  std::string out;
  out.reserve(s.size() + s.size() / 64);
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* mark;
    switch (s[i]) {
      case '<': mark = "\\u003c"; break;
      case '>': mark = "\\u003e"; break;
      case '&': mark = "\\u0026"; break;
      default: continue;
    }
    out.append(s, from, i - from).append(mark);
    from = i + 1;
  }
  out.append(s, from);
  return out;
}

}  // namespace kelm
