#pragma once
// The names kelm ui takes for its views, on its command line and its `:`
// line, and the digit keys that switch to them. Each view kind brings its
// own factory here.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

// A new view of the kind the name names; none for a name that is no view's.
ViewPtr makeView(std::string_view name);
// The windows of a session and the panes of all its windows, as `:windows`
// and `:panes` open them over the sessions view.
ViewPtr windowsView(const std::string& session);
ViewPtr panesView(const std::string& session);
// Every view name, in the order completion offers them.
std::span<const std::string_view> viewNames();
// The digit keys and the view each switches to.
std::span<const std::pair<std::string_view, std::string_view>> viewKeys();

}  // namespace kelm::tui
