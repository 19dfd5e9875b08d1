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

std::string state_label(std::string_view state) {
  if (state.empty()) return "unknown";
  if (state == "waiting") return "needs input";
  if (state == "running") return "working";
  return std::string(state);
}

ui::Element window_glyph(Hsla colour, float s) {
  ui::Color c = color_of(colour);
  return ui::div()
      .flex_col()
      .grow(0)
      .shrink(0)
      .items(ui::Align::center)
      .gap(s)
      .child(ui::div().w(ui::px(11 * s)).h(ui::px(8 * s)).border(1, c).rounded(1.5f * s))
      .child(ui::div().w(ui::px(6 * s)).h(ui::px(1.2f * s)).rounded(0.6f * s).bg(c));
}

}  // namespace varlith
