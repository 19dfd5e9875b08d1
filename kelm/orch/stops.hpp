#pragma once
// Why a worker's agent stopped without reporting done: a plan usage limit
// (with when it resets, when the agent said so), an error, an interruption, or
// a plain end of its turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/chat/turnend.hpp"
#include "kelm/orch/zones.hpp"

namespace kelm::orch {

// How a pane's last turn ended, as the chat service reads its transcript.
using TurnEnd = chat::TurnEnd;

struct StopJudgement {
  std::string reason;  // "_limit", "error", "cancelled" or "end_turn"
  std::string why;
  int64_t resetsAt = 0;  // Unix ms, 0 for none
};

StopJudgement JudgeStop(const std::string& state, const std::string& source, const std::string& screen,
                        const ZonedTime& now, const TurnEnd& turn);

struct LimitLine {
  std::string line;  // clipped to 160 characters
  int64_t resetsAt = 0;
};
// The first line of the text that says a usage limit was reached.
std::optional<LimitLine> LimitIn(std::string_view text, const ZonedTime& now);
// When the limit of that line resets, in Unix ms; 0 when it does not say.
int64_t resetsOf(std::string_view line, const ZonedTime& now);
// 1 to 12 for an English month name or its start of at least 3 letters.
std::optional<int> monthOf(std::string_view name);
std::string firstLineOf(std::string_view text);
// The last count non-blank lines, in order, joined by "\n".
std::string bottomLines(std::string_view text, int count);
// "15:00" on the same day as now, else "Mar 5 09:05"; empty for 0.
std::string ResetsLine(int64_t resetsAt, const ZonedTime& now);

}  // namespace kelm::orch
