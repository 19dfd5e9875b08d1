#pragma once
// Generated Claude Code transcripts for tests and benchmarks: turns of a
// prompt, a tool call, its result and an answer, each turn closed by a
// turn-duration record (four messages and five lines a turn).

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace kelm::chat::testgen {

// The five lines of turn i, each ending with a line feed; text is the size of
// the prompt's and the answer's text.
inline std::string claudeTurn(int64_t i, std::size_t text = 200) {
  std::string filler(text, 'w');
  return fmt::format(
      R"({{"type":"user","uuid":"u{0}","timestamp":"2026-01-01T00:00:00.000Z","message":{{"role":"user","content":"prompt {0} {1}"}}}})"
      "\n"
      R"({{"type":"assistant","uuid":"a{0}","parentUuid":"u{0}","timestamp":"2026-01-01T00:00:01Z","message":{{"content":[{{"type":"tool_use","id":"t{0}","name":"Bash","input":{{"command":"make test\n-j4","description":"run {0}"}}}}],"stop_reason":"tool_use"}}}})"
      "\n"
      R"({{"type":"user","uuid":"r{0}","parentUuid":"a{0}","timestamp":"2026-01-01T00:00:02Z","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{0}","content":"ok {0}"}}]}}}})"
      "\n"
      R"({{"type":"assistant","uuid":"x{0}","parentUuid":"r{0}","timestamp":"2026-01-01T00:00:03Z","message":{{"content":[{{"type":"text","text":"answer {0} {1}"}}],"stop_reason":"end_turn"}}}})"
      "\n"
      R"({{"type":"system","subtype":"turn_duration","durationMs":3000,"timestamp":"2026-01-01T00:00:04Z"}})"
      "\n",
      i, filler);
}

// Writes turns to path until it holds at least bytes; returns the turn count.
inline int64_t writeClaude(const std::string& path, int64_t bytes, std::size_t text = 200) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  int64_t written = 0, turns = 0;
  while (written < bytes) {
    std::string t = claudeTurn(turns++, text);
    std::fwrite(t.data(), 1, t.size(), f);
    written += static_cast<int64_t>(t.size());
  }
  std::fclose(f);
  return turns;
}

}  // namespace kelm::chat::testgen
