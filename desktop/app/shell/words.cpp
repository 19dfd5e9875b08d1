#include "desktop/app/shell/words.hpp"

#include <fmt/format.h>

namespace varlith {

namespace {
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string agent_role_brief_text(std::string_view role, std::string_view brief, std::string_view state,
                                  std::string_view caption) {
  std::string out;
  auto line = [&](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  if (!role.empty()) line(fmt::format("Role: {}", role));
  if (std::string_view b = trimmed(brief); state == "answered" && !b.empty()) line(fmt::format("Brief:\n{}", b));
  if (!caption.empty()) line(caption);
  return out;
}

}  // namespace varlith
