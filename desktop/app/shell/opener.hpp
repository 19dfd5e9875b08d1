#pragma once
// The one way the app opens a link with the desktop's default handler:
// xdg-open with the link as its only argument (no shell), reaped, at most
// 10 s. A file:// link names a folder or a regular file that is neither
// executable nor a .desktop entry; anything else is refused unrun.

#include <optional>
#include <string>
#include <string_view>

namespace varlith {

// The text to flash when the link is not opened ("not opened: {} is a
// program"); none when xdg-open was started.
std::optional<std::string> open_url(std::string_view url);

}  // namespace varlith
