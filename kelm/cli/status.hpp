#pragma once
// `kelm status`: this machine's ptys, memory, the share's multiplexer and the
// uploads folder.

#include <cstdint>
#include <string>

#include "kelm/cli/words.hpp"
#include "kelm/health/health.hpp"
#include "kelm/upload/upload.hpp"

namespace kelm::cli {

int statusCommand(const Args& args);
// The terminals, memory and multiplexer lines.
std::string statusLines(const std::string& muxWord, const health::Snapshot& s);
// One line ending with a newline.
std::string uploadsLine(const upload::Usage& u, int keepDays);
// "999 B", "1.5 KB", "2.1 GB".
std::string byteSize(uint64_t n);
// The level as a coloured word; empty for an unknown level.
std::string levelWord(const std::string& level);

}  // namespace kelm::cli
