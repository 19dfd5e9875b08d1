#pragma once
// Display widths as tmux 3.3a lays out a remote screen, so the grid lines
// up with what tmux drew.

namespace term {

// 2 for East Asian wide and full-width characters and emoji presentation,
// 0 for characters that join the cell before them (Mn, Me, Cf and the
// Hangul medial vowels U+1160 to U+11FF), else 1.
int char_width(char32_t c);

}  // namespace term
