#pragma once
// The in-window prompt: a card over a dimmed window that alone gets the
// keys and presses until a button is chosen. The answer is the chosen
// button's index, sent once; Escape, a closed window or a dropped prompt
// send nothing ("sender gone"). A second prompt waits for the first.

#include <string>
#include <vector>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace ui {

enum class PromptLevel : uint8_t { info, warning, critical };

// Buttons are "prompt-button-N"; the first is the primary one (danger at
// critical) and has the focus, except at critical, where none has it, so
// that only a deliberate choice answers.
Receiver<int> prompt(AppWindow& window, Executor& exec, PromptLevel level, std::string message, std::string detail,
                     std::vector<std::string> buttons);

}  // namespace ui
