#pragma once
// The chat view's requests, each a job for the background runtime that
// holds its own copies and ends with one result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/core/chat.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/agents.hpp"

namespace varlith::chat {

inline constexpr std::uint32_t kTail = 60;

namespace prompt_answer {
struct Choice {
  std::size_t index = 0;
};
struct ChoiceWithText {
  std::size_t index = 0;
  std::string text;
};
struct Text {
  std::string text;
};
}  // namespace prompt_answer
using PromptAnswer = std::variant<prompt_answer::Choice, prompt_answer::ChoiceWithText, prompt_answer::Text>;
// The request body of an answer: `option`, then `text`.
std::string prompt_answer_body(const PromptAnswer& a);
// The body of POST /api/chat/send: `text`, `mode`, `force`, in that order.
std::string send_body(std::string_view text, bool force);

core::Task<core::Result<core::Receiver<core::ChatEvent>>> stream_job(core::Connector c, core::ChatRef ref, bool fresh);
core::Task<core::Result<core::chat::Snapshot>> snapshot_job(core::Connector c, core::ChatRef ref,
                                                            std::optional<std::int64_t> before);
core::Task<core::Result<core::agents::Agents>> agents_job(core::Connector c);
core::Task<core::Result<core::SendOutcome>> send_job(core::Connector c, std::string pane, std::string text, bool force);
core::Task<core::Result<void>> stop_job(core::Connector c, std::string pane);
core::Task<core::Result<void>> answer_job(core::Connector c, std::string prompt_id, std::string body);
core::Task<core::Result<core::chat::Block>> block_job(core::Connector c, core::ChatRef ref, std::string id,
                                                      std::size_t index);

}  // namespace varlith::chat
