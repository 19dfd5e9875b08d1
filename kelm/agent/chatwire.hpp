#pragma once
// The chat service as the background agent builds it: its view of a pane's
// conversation comes from the watch engine, and it types through the watch
// engine's multiplexer runner when the session runs tmux or psmux.

#include <memory>

#include "kelm/chat/service.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::agent {

std::shared_ptr<chat::Service> NewChat(std::shared_ptr<watch::Watcher> w, const mux::Multiplexer& m);

}  // namespace kelm::agent
