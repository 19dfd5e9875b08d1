#pragma once
// The Claude Code transcript decoder: one JSON record a line, turned into
// chat records. It tells what the person typed from what Claude Code injects.

#include <string>
#include <string_view>
#include <unordered_map>

#include "kelm/chat/records.hpp"

namespace kelm::chat {

class ClaudeDecoder : public Decoder {
 public:
  explicit ClaudeDecoder(bool sidechain) : sidechain_(sidechain) {}
  Decoded decode(std::string_view line, int64_t offset) override;
  std::unique_ptr<Decoder> fresh() const override { return std::make_unique<ClaudeDecoder>(sidechain_); }

 private:
  struct Blocks {
    std::vector<Block> blocks;
    std::optional<Subagent> subagent;
  };
  Blocks blocks(const Json& content);
  std::vector<Block> results(const Json& record, std::vector<Block> blocks) const;
  std::optional<Turn> assistantTurn(const Json& message, int64_t at);
  void remember(const std::string& callId, const std::string& name);

  bool sidechain_;
  std::string turn_;
  std::unordered_map<std::string, std::string> names_;
  std::unordered_map<std::string, Subagent> subs_;
  TurnReporter reporter_;
};

// The text functions of the decoder, open for their tests.
namespace claude {
std::string userText(const Json& content);
std::optional<Block> commandOutput(std::string_view text);
bool harnessText(std::string_view text);
std::optional<std::string> tagBody(std::string_view text, std::string_view tag);
std::string plain(std::string_view text);
std::string unwrapPasted(std::string_view text);
}  // namespace claude

}  // namespace kelm::chat
