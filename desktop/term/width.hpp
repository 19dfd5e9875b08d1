#pragma once
// Display widths as tmux 3.3a lays out a screen: the C library's wcwidth
// of Debian 12 (glibc 2.36) under a UTF-8 locale, which is also what
// programs in a local shell count. The table is data generated from it
// (scripts/term-widths); a test holds it against wcwidth.

namespace term {

// 0 for characters that join the cell before them, 2 for those that take
// two cells, else 1 (also for what wcwidth calls unprintable: such a
// character still shows, in one cell).
int char_width(char32_t c);

}  // namespace term
