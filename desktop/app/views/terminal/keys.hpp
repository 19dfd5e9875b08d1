#pragma once
// What the user types, as the bytes a terminal program expects: special
// keys with the xterm modifier parameter, Ctrl and Alt combinations (a
// Korean 2-set layout read as its Latin letters), pasted text and dropped
// file names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/platform/platform.hpp"

namespace varlith::terminal {

// The Latin letter on the key of a Korean 2-set layout that types this one
// compatibility jamo; none for compound jamo and anything else.
std::optional<char> hangul_key_letter(std::string_view key);

// 1 + 1 for Shift + 2 for Alt + 4 for Ctrl; Super is never encoded.
int modifier_parameter(std::uint8_t mods);

// The bytes of a key press, none when the encoder does not handle it (plain
// text comes through the input method; Super combinations produce nothing).
std::optional<std::string> encode_key(const ui::KeyEvent& e, bool app_cursor);

// Pasted text for the terminal: CR LF and LF become CR; in bracketed paste
// mode ESC is removed and the text wrapped in the paste markers.
std::string prepare_paste(std::string_view text, bool bracketed);

// Dropped names as one shell line: each in single quotes (a quote inside
// as '\''), each followed by a space.
std::string quote_dropped_paths(const std::vector<std::string>& paths);
// Whether a name holds a C0 or C1 control character or DEL, which would
// type keys into the shell.
bool has_control_characters(std::string_view text);

}  // namespace varlith::terminal
