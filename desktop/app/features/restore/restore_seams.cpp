/*
 * Adds a `restore` entry to the workspace's state read: the card on show, or null, and the queue
 * behind it, each with its machine and pending id. The entry is built from the window's flow at
 * the time of each read, so nothing is cached here. When no flow can be reached the key is left
 * out altogether.
 */
#include "desktop/app/features/restore/restore_seams.hpp"

#include "desktop/app/features/restore/restore_flow.hpp"

namespace varlith::restores {

using nlohmann::ordered_json;

namespace {

// Gives two JSON shapes, so a reader has to test the type first: the plain string "local", or an
// object with slug and name.
ordered_json prompt_machine(const PromptMachine& m) {
  if (std::holds_alternative<LocalPrompt>(m)) return "local";
  auto& r = std::get<RemotePrompt>(m).machine;
  return {{"slug", r.slug}, {"name", r.name}};
}

}  // namespace

void add_restore_seams(workspace::api::seams::Host& s) {
  s.state.push_back([&s](ordered_json& state) {
    ordered_json card = nullptr, queue = ordered_json::array();
    if (!s.with_flow<RestoreHost>([&](Host& h) {
          if (const auto& rc = h.flow().card()) {
            std::string status = std::holds_alternative<prompt_status::Idle>(rc->status)   ? "idle"
                                 : std::holds_alternative<prompt_status::Busy>(rc->status) ? "busy"
                                                                                           : "failed";
            card = {{"machine", prompt_machine(rc->machine)},
                    {"id", rc->pending.id},
                    {"status", status},
                    {"notice", rc->notice ? ordered_json(*rc->notice) : ordered_json(nullptr)}};
          }
          for (auto& q : h.flow().queue()) queue.push_back({{"machine", prompt_machine(q.machine)}, {"id", q.pending.id}});
        }))
      return;
    // Written even with nothing to restore, as {"card": null, "queue": []}, which keeps an idle
    // window apart from one that could not be reached.
    state["restore"] = {{"card", card}, {"queue", queue}};
  });
}

}  // namespace varlith::restores
