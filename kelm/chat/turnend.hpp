#pragma once
// How a pane's last turn ended, for orchestration's stop reasons and reports.

#include <string>

namespace kelm::chat {

struct TurnEnd {
  bool Known = false;  // false only when a transcript was found but could not be read
  std::string Answer;  // the agent's texts of the last turn, oldest first, a blank line between messages
  std::string Error;   // the newest assistant text, when that message is an error
  bool Interrupted = false;
};

}  // namespace kelm::chat
