#pragma once
// What every table page of kelm ui is: a view that turns the snapshot into
// rows under a header, names its keys, and handles the keys that are its own.
// Views are immutable values; cursor, filter and selection belong to the page,
// fold state to the app, data to the snapshot.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/tui/data.hpp"

namespace kelm::tui {

class App;

struct Row {
  // Stable across snapshots and unique within the view.
  std::string id;
  // One per header column; missing ones print blank.
  std::vector<std::string> cells;
  // A foreground colour sequence, or empty for the terminal's default.
  std::string color;
  // In a tree: the id of the row this one hangs under.
  std::string parent;
  bool kids = false;
  bool open = false;
};

inline Row makeRow(std::string id, std::vector<std::string> cells, std::string color) {
  Row r;
  r.id = std::move(id);
  r.cells = std::move(cells);
  r.color = std::move(color);
  return r;
}

struct Hint {
  std::string key, desc;
};

class View {
 public:
  virtual ~View() = default;
  virtual std::vector<std::string> header() const = 0;
  virtual std::vector<Hint> hints() const = 0;
  // True when the key was taken; row is the one under the cursor, if any.
  virtual bool key(App& app, const std::string& key, const Row* row) const = 0;
  // Built afresh from the app's snapshot and fold state; never waits.
  virtual std::vector<Row> rows(App& app) const = 0;
  virtual std::string scope() const = 0;
  virtual std::string title() const = 0;
};

using ViewPtr = std::shared_ptr<const View>;

// The coding agent that adopt and release act on.
struct Target {
  // The pane id here (%12), or "<slug>/<pane id>" on another machine.
  std::string id;
  // The other machine's display name; empty for this machine.
  std::string machine;
  // The agent's record in the snapshot, kept alive with it.
  SnapPtr snap;
  const AgentPane* p = nullptr;

  // "reviewer claude %12 (this machine, main:2)".
  std::string label() const;
  // The agent already works for a coordinator.
  bool worker() const;
};

// A view whose rows stand for coding-agent panes, which o and R then adopt
// and release.
class PaneTargeter {
 public:
  virtual ~PaneTargeter() = default;
  virtual std::optional<Target> paneTarget(App& app, const Row& row) const = 0;
};

// Colour sequences.
std::string fg(int n);
inline constexpr std::string_view kReset = "\x1b[0m", kBold = "\x1b[1m";
// The colour number of an agent state, and how much it asks for attention.
int stateColor(std::string_view state);
int stateRank(std::string_view state);

// Tree glyphs, with their trailing blanks.
inline constexpr std::string_view kBranch = "├─ ", kLastBranch = "└─ ", kContinue = "│  ", kLastContinue = "   ",
                                  kOpenMark = "▾ ", kClosedMark = "▸ ", kLeafMark = "● ";

// Whether a tree row shows its children: the fold map's entry when it has
// one, else the view's default for that kind of row.
bool isOpen(const std::map<std::string, bool>& folded, const std::string& id, bool byDefault);
// Space, l/right and h/left on a tree row.
bool treeKey(App& app, const std::string& key, const Row& row);
// "1 session", "0 sessions".
std::string plural(long long n, std::string_view noun);

}  // namespace kelm::tui
