#include "kelm/wordmark/wordmark.hpp"

#include <array>
#include <string_view>

namespace kelm::wordmark {
namespace {

using Glyph = std::array<std::string_view, 9>;

// Rows 1-2 ascenders, 3-7 the body, 8-9 descenders; every row of a glyph is
// as wide as the others.
constexpr Glyph kK = {"██     ", "██     ", "██  ▄█▀", "██▄█▀  ", "███▄   ", "██ ▀█▄ ", "██   ▀█", "       ",
                      "       "};
constexpr Glyph kE = {"       ", "       ", "▄█▀▀▀█▄", "██   ██", "███████", "██     ", "▀█▄▄▄▄ ", "       ",
                      "       "};
constexpr Glyph kL = {"██", "██", "██", "██", "██", "██", "▀█", "  ", "  "};
constexpr Glyph kM = {"          ", "          ", "██▀█▄▄▀█▄ ", "██  ██  ██", "██  ██  ██", "██  ██  ██",
                      "██  ██  ██", "          ", "          "};
constexpr Glyph kPrompt = {"         ", "         ", "▀█▄      ", "  ▀█▄    ", "    ▀██  ", "  ▄█▀    ",
                           "▄█▀      ", "         ", "         "};

constexpr std::string_view kPromptColour = "\x1b[38;5;117m", kReset = "\x1b[0m";

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ') return false;
  return true;
}

}  // namespace

std::vector<std::string> Lines() {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < 9; ++r) {
    std::string drawn = std::string(kK[r]) + " " + std::string(kE[r]) + " " + std::string(kL[r]) + " " +
                        std::string(kM[r]) + " ";
    if (blank(drawn) && blank(kPrompt[r])) {
      out.emplace_back();
      continue;
    }
    out.push_back("  " + drawn + std::string(kPromptColour) + std::string(kPrompt[r]) + std::string(kReset));
  }
  return out;
}

}  // namespace kelm::wordmark
