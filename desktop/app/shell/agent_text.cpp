/*
 * Prepares foreign text for display. strip_controls walks whole UTF-8 sequences, so a continuation
 * byte is not mistaken for a control; shown_text then limits the length, and split_lines works on
 * its own.
 */
#include "desktop/app/shell/agent_text.hpp"

namespace varlith {

namespace {

// The length of the UTF-8 sequence starting at s[i], 1 for a stray byte.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as a stray byte, which keeps the reads below
  // in range.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string strip_controls(std::string_view s, bool keep_tab) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = sequence_length(s, i);
    // C1 controls are two bytes in UTF-8: C2 85 is dropped, C2 A0 stays.
    bool control = (c < 0x20 && !(keep_tab && c == '\t')) || c == 0x7F ||
                   (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
    if (!control) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string shown_text(std::string_view s) {
  std::string out = strip_controls(s, true);
  if (out.size() <= kShownLineBytes) return out;
  // If a three-byte character starts at 4095, byte 4096 is a continuation and the cut moves back
  // to 4095.
  std::size_t cut = kShownLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out + "…";
}

std::string without_controls(std::string_view s) { return strip_controls(s, false); }

std::vector<std::string_view> split_lines(std::string_view text, std::size_t limit) {
  // Views into text, valid while its storage lasts.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size() && out.size() < limit) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace varlith
