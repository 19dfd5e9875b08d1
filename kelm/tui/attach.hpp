#pragma once
// Attaching from kelm ui: in a full-screen tmux pop-up where tmux allows it,
// by switching the tmux client in an older tmux, or by handing the whole
// terminal to `kelm attach`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class App;

// Whether a tmux of that version (as `#{version}` prints it) shows pop-ups
// that fill the client: 3.3 and later.
bool popupWorks(std::string_view version);
// `tmux display-message -p #{version}`, empty when tmux does not answer.
std::string tmuxVersion();

struct AttachPlan {
  std::string target;              // a session here, or "<slug>/<session>"
  std::vector<std::string> extra;  // --window <n>
};
AttachPlan attachPlan(const std::string& localSlug, const std::string& machineSlug, const std::string& session,
                      int64_t window);

// A view from which the person attaches to a terminal.
bool attaches(const View& v);
// The back key in the short form of the key hints ("C-b d"), described "back".
Hint backHint(const App& app);

// The text in single quotes, each single quote inside written as '\''.
std::string shellQuote(std::string_view s);
// The pop-up's shell line: the message for a second, then the kelm child
// with no tmux of its own and KELM_UI=1.
std::string popupCommand(const std::string& exe, const std::string& message, const std::vector<std::string>& args);

}  // namespace kelm::tui
