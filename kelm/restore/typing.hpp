#pragma once
// Typing lines into panes only once their terminal shows that a line editor
// waits for input: a line typed while a shell is still starting can be lost
// or run in the wrong place. After the typing limit the lines go in anyway.

#include <chrono>
#include <string>
#include <vector>

#include "kelm/base/clock.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::restore {

// One line to type.
struct Typed {
  std::string pane;    // tmux pane id
  std::string line;    // typed literally, never read as key names
  bool enter = false;  // press Enter after it
};

// How long typeWhenReady waits for a line editor before it types anyway.
inline constexpr std::chrono::seconds TypingLimit{15};

// What a terminal's modes say.
struct TtyMode {
  bool editing = false;  // neither canonical input nor echo is on
  bool known = false;    // the modes could be read
};

// Reads the modes of a terminal device without becoming its controlling
// process; unknown for an empty path or a device that cannot be read.
TtyMode ttyEditing(const std::string& tty);
// The readiness test typing uses (ttyEditing).
TtyMode Editing(const std::string& tty);

// Types each line into its pane once the pane is ready, the rest when the
// typing limit has passed or the context has ended. Reports nothing.
void typeWhenReady(const Ctx& ctx, const Tmux& tmux, const std::vector<Typed>& lines);
// One line into one pane, with Enter after it.
void TypeWhenReady(const Ctx& ctx, const Tmux& tmux, const std::string& pane, const std::string& line);

namespace internal {
// typeWhenReady with another limit, counted on the clock given, for tests.
void typeWhenReadyWithin(const Ctx& ctx, const Tmux& tmux, const std::vector<Typed>& lines,
                         std::chrono::milliseconds limit, Clock& clock = *realClock());
}  // namespace internal

}  // namespace kelm::restore
