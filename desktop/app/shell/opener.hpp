#pragma once
// The one way the app opens a link with the desktop's default handler:
// xdg-open with the link as its only argument (no shell), reaped, at most
// 10 s. A file:// link names a folder or a regular file that is neither
// executable nor a .desktop entry; anything else is refused unrun.

#include <optional>
#include <string>
#include <string_view>

namespace ui {
class App;
}

namespace varlith {

// The text to flash when the link is not opened ("not opened: {} is a
// program"); none when xdg-open was started.
std::optional<std::string> open_url(std::string_view url);

// The product's download page, opened by the app's link opener (the
// settings page's and the What's new page's links).
std::string_view download_page_url();
void open_download_page(ui::App& app);

}  // namespace varlith
