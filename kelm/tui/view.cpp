/*
 * Holds the helpers the views share: labels for agent targets, colours and ranks for agent states,
 * and folding for tree rows. Fold state lives in app.folded, where true means closed, the opposite
 * of Row::open. treeKey() writes that map and isOpen() reads it.
 */
#include "kelm/tui/view.hpp"

#include <fmt/format.h>

#include "kelm/tui/app.hpp"

namespace kelm::tui {

std::string Target::label() const {
  if (!p) return id;
  // The orchestration name wins when it is set and not empty; otherwise the pane title is used.
  std::string name = p->orch && !p->orch->name.empty() ? p->orch->name : p->title;
  return fmt::format("{} {} {} ({}, {}:{})", name, p->agent, id, machine.empty() ? "this machine" : machine, p->session,
                     p->window);
}

bool Target::worker() const { return p && p->orch && !p->orch->parent.empty(); }

int stateColor(std::string_view state) {
  if (state == "done") return 245;
  if (state == "error") return 203;
  if (state == "waiting") return 214;
  if (state == "working") return 116;
  if (state == "delegated") return 213;
  return 51;
}

// A higher rank asks for more attention; an unknown state gets 0, below idle.
int stateRank(std::string_view state) {
  if (state == "waiting") return 5;
  if (state == "error") return 4;
  if (state == "working") return 3;
  if (state == "delegated") return 2;
  if (state == "idle") return 1;
  return 0;
}

bool isOpen(const std::map<std::string, bool>& folded, const std::string& id, bool byDefault) {
  auto it = folded.find(id);
  return it == folded.end() ? byDefault : !it->second;
}

bool treeKey(App& app, const std::string& key, const Row& row) {
  if (key == " ") {
    // Storing the current open flag as the folded flag toggles the row: an open row stores true
    // and so closes.
    if (row.kids) app.folded[row.id] = row.open;
    return true;
  }
  if (key == "l" || key == "right") {
    if (row.kids) app.folded[row.id] = false;
    return true;
  }
  if (key == "h" || key == "left") {
    // Left first closes an open row; on a closed row or a leaf it moves the cursor to the parent,
    // if there is one.
    if (row.kids && row.open)
      app.folded[row.id] = true;
    else if (!row.parent.empty())
      app.cursorTo(row.parent);
    return true;
  }
  return false;
}

std::string plural(long long n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + std::string(noun) + "s";
}

}  // namespace kelm::tui
