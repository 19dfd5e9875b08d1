#pragma once
// The main window's saved tabs (desktop/tabs.json) with their split layouts
// and machine targets, and the window's placement (desktop/window.json).
// Both files are read straight from their text, all or nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/json/reader.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core::state {

// This machine.
struct LocalTarget {
  auto operator<=>(const LocalTarget&) const = default;
};
// Another machine of the account, by its slug and its name when saved.
struct RemoteTarget {
  std::string slug, name;
  auto operator<=>(const RemoteTarget&) const = default;
};
using SavedTarget = std::variant<LocalTarget, RemoteTarget>;

struct SavedNode;
struct SavedLeaf {
  SavedTarget target;
  std::string session;
  bool focused = false;
  bool operator==(const SavedLeaf&) const = default;
};
struct SavedSplit {
  bool row = false;  // kids side by side
  std::vector<float> sizes;
  std::vector<SavedNode> kids;
  bool operator==(const SavedSplit&) const;
};
struct SavedNode {
  std::variant<SavedLeaf, SavedSplit> v;
  const SavedLeaf* leaf() const { return std::get_if<SavedLeaf>(&v); }
  const SavedSplit* split() const { return std::get_if<SavedSplit>(&v); }
  bool operator==(const SavedNode&) const = default;
};

// The records the kinds of tabs that tabs.json holds are saved as, as plain
// data: a kind makes its saved tab from one of them and reads it back.
namespace tab {
struct Term {
  static constexpr std::string_view kind = "term";
  SavedNode root;
  bool operator==(const Term&) const = default;
};
struct Docs {
  static constexpr std::string_view kind = "docs";
  SavedTarget target;
  bool operator==(const Docs&) const = default;
};
struct Metrics {
  static constexpr std::string_view kind = "metrics";
  SavedTarget target;
  bool operator==(const Metrics&) const = default;
};
struct Graph {
  static constexpr std::string_view kind = "graph";
  SavedTarget target;
  std::string session;
  std::optional<std::int64_t> window;
  bool operator==(const Graph&) const = default;
};
struct Settings {
  static constexpr std::string_view kind = "settings";
  bool operator==(const Settings&) const = default;
};
struct Shortcuts {
  static constexpr std::string_view kind = "shortcuts";
  bool operator==(const Shortcuts&) const = default;
};
struct Vault {
  static constexpr std::string_view kind = "vault";
  std::filesystem::path root;
  bool operator==(const Vault&) const = default;
};
struct Doc {
  static constexpr std::string_view kind = "doc";
  SavedTarget target;
  std::string scope;
  bool operator==(const Doc&) const = default;
};
}  // namespace tab

// One saved tab: the name of its kind and the members its kind saved
// besides "kind", in the order the file gives them. The file knows the
// kinds whose records are above; the registry of the views brings a tab
// back by its kind's name.
struct SavedTab {
  std::string kind;
  json::Object fields;
  bool operator==(const SavedTab&) const = default;
};

// Kinds a view brought beyond the file's own, as the reader is told of them:
// a tab of one is kept as the file gives it (its members in their order, any
// JSON), for that view to read back; its array form takes no elements. A
// kind in neither list still fails the whole file, and the error names
// these kinds after the file's own.
using AddedKinds = std::vector<std::string>;

SavedTab saved_tab(const tab::Term& t);
SavedTab saved_tab(const tab::Docs& t);
SavedTab saved_tab(const tab::Metrics& t);
SavedTab saved_tab(const tab::Graph& t);
SavedTab saved_tab(const tab::Settings& t);
SavedTab saved_tab(const tab::Shortcuts& t);
SavedTab saved_tab(const tab::Vault& t);
SavedTab saved_tab(const tab::Doc& t);
// The record of a saved tab of the record's kind; none for a tab of another
// kind or one whose members do not make the record.
template <class T>
std::optional<T> saved_tab_as(const SavedTab& t);

struct SavedTabs {
  std::vector<SavedTab> tabs;
  std::optional<std::uint64_t> active;  // a position in `tabs`
  bool operator==(const SavedTabs&) const = default;
};

struct Placement {
  std::optional<std::string> display;
  bool maximized = false;
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Placement&) const = default;
};

// Readers over the whole text of a file: one record, then only white space.
json::Result<SavedTabs> parse_saved_tabs(std::string_view text, const AddedKinds& added = {});
json::Result<Placement> parse_window_placement(std::string_view text);
// One record at the reader's place; nothing after it is read.
json::Status decode_saved_tabs(json::Reader& r, SavedTabs& out, const AddedKinds& added = {});
json::Status decode_placement(json::Reader& r, Placement& out);
json::Status saved_tab_from_json(json::Reader& r, SavedTab& out, const AddedKinds& added = {});

// Writers. A vault root that is not UTF-8 cannot be written as a string:
// "path contains invalid UTF-8 characters".
Result<void> saved_tab_to_json(JsonWriter& w, const SavedTab& t);
void saved_node_to_json(JsonWriter& w, const SavedNode& n);
void saved_target_to_json(JsonWriter& w, const SavedTarget& t);
Result<void> saved_tabs_to_json(JsonWriter& w, const SavedTabs& s);
void placement_to_json(JsonWriter& w, const Placement& p);

std::filesystem::path tabs_json_path();
std::filesystem::path window_json_path();

// None when tabs.json is missing, unreadable, over 16 MiB or does not decode;
// never logs.
std::optional<SavedTabs> load_saved_tabs(const AddedKinds& added = {});
std::optional<SavedTabs> load_saved_tabs_from(const std::filesystem::path& path, const AddedKinds& added = {});
// Writes tabs.json owner-only through a temporary file. A tab that would not
// read back on its own is left out with a warning, and `active` follows it.
// Failures are silent and leave the previous file.
void save_saved_tabs(const SavedTabs& tabs, const AddedKinds& added = {});
void save_saved_tabs_to(const std::filesystem::path& path, const SavedTabs& tabs, const AddedKinds& added = {});
// What save_saved_tabs would write, after leaving out the tabs that would not
// read back; none when nothing readable can be made.
std::optional<std::string> saved_tabs_file_text(const SavedTabs& tabs, const AddedKinds& added = {});
bool saved_tabs_exist();
// window.json, owner-only through a temporary file; failures are silent.
void save_window_placement_to(const std::filesystem::path& path, const Placement& p);

// The sessions that exist now, per machine.
using LiveSessions = std::map<SavedTarget, std::set<std::string>>;
// A leaf whose machine is known and whose session is gone is dropped; a
// split keeps its survivors with their shares renormalised.
std::optional<SavedNode> prune_saved_node(const SavedNode& node, const LiveSessions& live);
// Every "term" tab pruned, tabs left empty dropped, `active` moved with them.
SavedTabs prune_saved_tabs(SavedTabs saved, const LiveSessions& live);
void collect_layout_targets(const SavedNode& node, std::set<SavedTarget>& out);

}  // namespace varlith::core::state
