// Reading a pane's screen for the watch engine.
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

std::optional<bool> Watcher::screenBusy(const std::string&, const std::string&, const std::string&) {
  // No capture yet: read as a failed capture, which counts as quiet.
  return std::nullopt;
}

void Watcher::scheduleCaptureLocked(paneState&) {}

void Watcher::captureNow(const std::string&) {}

std::optional<std::string> Watcher::psmuxPane(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace kelm::watch
