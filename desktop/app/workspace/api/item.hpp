#pragma once
// The seam between the workspace and the views it hosts. An item is what a
// tab or a split leaf shows: a view's page, made by the view that registered
// its kind ("settings", "shortcuts", "doc", as tabs.json names the kinds).
// Opening a tab and restoring a saved one both ask the registry; the
// workspace never knows a view's own types.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::workspace::api {

class Services;

// A document an orchestration run sent, as the graph's history names it:
// its id (empty asks for the kept copy alone), the digest taken when it was
// sent (empty when none was), and the copy kelm kept of what was sent.
struct SentDocument {
  struct File {
    std::string path;
  };
  struct RunCopy {
    std::string run, file;
  };
  std::string id, sha256;
  std::variant<std::monostate, File, RunCopy> copy;
};

// What an item draws with: the window it is drawn in and what the
// workspace offers it (none in a workspace of no window of its own).
struct ItemContext {
  ui::AppWindow& window;
  Services* services = nullptr;
};

// What closing an item asks first. The first button closes; any other
// answer, or none, keeps the item.
struct CloseQuestion {
  std::string message, detail;
  std::vector<std::string> buttons;
};

class Item {
 public:
  virtual ~Item() = default;
  // The tab's text; empty leaves it to the workspace, which names a tab by
  // its kind.
  virtual std::string title() const { return {}; }
  virtual ui::FocusHandle focus_handle() const = 0;
  virtual ui::Element render(ItemContext& cx) = 0;
  // The item's own tabs.json entry; none saves the tab as its kind says.
  virtual std::optional<core::state::SavedTab> saved() const { return std::nullopt; }
  // The question to ask before the item goes; none closes it at once.
  virtual std::optional<CloseQuestion> wants_close() const { return std::nullopt; }
  // Told when its tab becomes the active one, and when it stops being it.
  virtual void activated(bool) {}
  // Told to show a file's text the workspace read for it (a terminal's
  // link to a document); an item that shows no files ignores it.
  virtual void show_file(const std::string& /*path*/, const std::string& /*text*/) {}
  // Asked to show one window of its session, or the whole session (none):
  // a graph's scope, when its tab is brought forward for another window.
  virtual void show_window(std::optional<std::int64_t>) {}
  // Told when its kind was asked for again while its tab is open.
  virtual void asked_again() {}
  // Asked to show a document a run sent; an item that shows no documents
  // ignores it.
  virtual void show_sent_document(const SentDocument&) {}
};
using ItemHandle = std::shared_ptr<Item>;

// An item that is a focus handle and a drawing, for pages with no state of
// their own beyond what the drawing holds.
ItemHandle make_item(ui::FocusHandle focus, std::function<ui::Element(ui::AppWindow&)> render);

// What an item is opened with: the kind's text, the window it opens in (none
// in a headless workspace), the kind's machine and its own argument (a
// document's path; empty for kinds that take none), whether that machine is
// this one, what the workspace already holds of it (the text a terminal's
// link just read), and the workspace's services.
struct ItemArgs {
  ui::AppWindow* window = nullptr;
  std::string scope;
  bool local = true;
  std::optional<std::string> content;
  core::state::SavedTarget machine = core::state::LocalTarget{};
  // The folder the kind is rooted at (a vault, a repository's changes).
  std::filesystem::path root;
  Services* services = nullptr;
  // A What's new page's feed as the start-up check read it, and the version
  // seen before; none for a page that reads the feed itself.
  std::optional<std::vector<core::feeds::Release>> releases;
  std::optional<std::string> last_seen;
  // The window of the session a graph shows; none for the whole session.
  std::optional<std::int64_t> graph_window;
  // The multiplexer window the kind is for (a pane's changes).
  std::optional<std::int64_t> window_index;
  // The agent of a terminal pane an item shown over that pane is for (a
  // chat of it): its whole record as the pane's rows last gave it.
  std::optional<core::agents::AgentPane> agent;
};

// Makes the item, or none when it cannot be opened (its file is gone).
using MakeItem = std::function<ItemHandle(ui::App&, const ItemArgs&)>;

// Which tab an item is: its kind's name and the arguments its kind tells
// items apart by (set only for the arguments the kind takes). Asking for a
// key that an open tab has brings that tab forward.
struct ItemKey {
  std::string kind;
  std::optional<core::state::SavedTarget> machine = {};
  std::optional<std::string> scope = {};
  std::optional<std::filesystem::path> root = {};
  std::optional<std::int64_t> window = {};
  bool operator==(const ItemKey&) const = default;
};

// The arguments of ItemArgs a kind tells its items apart by.
enum ItemTakes : std::uint8_t { takes_machine = 1, takes_scope = 2, takes_root = 4, takes_window = 8 };

// A kind of item as its view registers it.
struct ItemKind {
  MakeItem make;
  std::uint8_t takes = 0;
  // One tab of the kind in the whole program: asking for it in a window
  // while another window has it brings that window's tab forward.
  bool one_per_program = false;
  // The saved form of a tab of the kind whose item gives none of its own;
  // none leaves the kind's tabs out of tabs.json.
  std::function<std::optional<core::state::SavedTab>(const ItemKey&)> save = {};
  // What a saved tab of the kind opens with; none when it cannot come back.
  std::function<std::optional<ItemArgs>(const core::state::SavedTab&)> restore = {};
  // The tab's text when its item gives none: from its key, its machine's
  // name as the window shows it (empty for a kind that takes no machine)
  // and the window a graph tab is scoped to.
  std::function<std::string(const ItemKey&, const std::string& machine, std::optional<std::int64_t> window)> title = {};
};

// Arguments that name a machine alone.
ItemArgs machine_args(const core::state::SavedTarget& machine);

// A kind whose items are told apart by their machine alone, saved as the
// record `Saved` of it (its `target`) and titled "{what} · {machine}".
template <class Saved>
ItemKind kind_of_one_machine(MakeItem make, std::string what) {
  return ItemKind{.make = std::move(make),
                  .takes = takes_machine,
                  .save = [](const ItemKey& k) -> std::optional<core::state::SavedTab> {
                    return core::state::saved_tab(Saved{k.machine.value_or(core::state::LocalTarget{})});
                  },
                  .restore = [](const core::state::SavedTab& s) -> std::optional<ItemArgs> {
                    auto t = core::state::saved_tab_as<Saved>(s);
                    if (!t) return std::nullopt;
                    return machine_args(t->target);
                  },
                  .title = [what = std::move(what)](const ItemKey&, const std::string& machine,
                                                    std::optional<std::int64_t>) { return what + " · " + machine; }};
}

// The machine's name as a page titles it: another machine's name (its
// slug when it has none), this machine's host name as its agent last gave
// it, else "This machine".
std::string machine_label_of(const ItemArgs& args, ui::App& app);

// A second registration of a kind replaces the first. A kind registered by
// its maker alone takes no arguments and is never saved.
void register_item_kind(ui::App& app, std::string kind, MakeItem make);
void register_item_kind(ui::App& app, std::string kind, ItemKind registered);
// The maker of a kind; null when no view registered it.
const MakeItem* item_kind(ui::App& app, std::string_view kind);
// The whole registration of a kind; null when no view registered it.
const ItemKind* find_item_kind(ui::App& app, std::string_view kind);
// The kinds registered so far, in the order of their names.
std::vector<std::string> item_kinds(ui::App& app);

// The key of an item of a kind opened with the arguments: what the kind
// takes of them (a window it takes is 0 when none is given).
ItemKey item_key(std::string_view kind, std::uint8_t takes, const ItemArgs& args);
ItemKey item_key(ui::App& app, std::string_view kind, const ItemArgs& args);
// The arguments a key gives its kind's maker.
ItemArgs item_args_of(const ItemKey& key);

}  // namespace varlith::workspace::api
