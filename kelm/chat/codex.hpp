#pragma once
// The Codex transcript decoder: rollout lines (envelopes of task events and
// response items) turned into chat records.

#include <string>
#include <string_view>
#include <unordered_map>

#include "kelm/chat/records.hpp"

namespace kelm::chat {

class CodexDecoder : public Decoder {
 public:
  Decoded decode(std::string_view line, int64_t offset) override;
  std::unique_ptr<Decoder> fresh() const override { return std::make_unique<CodexDecoder>(); }
  bool promptsJoinAWorkingTurn() const override { return true; }

 private:
  void remember(const std::string& callId, const std::string& name);

  std::string turn_;
  std::unordered_map<std::string, std::string> names_;
  TurnReporter reporter_;
};

// The functions of the decoder, open for their tests.
namespace codex {
std::vector<Block> content(const Json& content);
bool context(std::string_view text);
std::string summary(std::string_view name, const Json& input);
struct Output {
  std::string text;
  bool error = false;
};
Output output(const Json& output);
}  // namespace codex

}  // namespace kelm::chat
