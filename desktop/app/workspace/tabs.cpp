// Tabs and views: activation with its history walk on close, views with
// their client names, focus, cycling and closing, splits and drops.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/kit/prompt.hpp"

namespace varlith::workspace {

api::ItemArgs item_args_of(const Workspace& ws, const api::ItemKey& key) {
  api::ItemArgs args = api::item_args_of(key);
  args.window = ws.window;
  args.services = ws.services.get();
  return args;
}

api::ItemArgs folder_args(const std::filesystem::path& root) {
  api::ItemArgs args;
  args.root = root;
  return args;
}

namespace {
void focus(Workspace& ws, ui::FocusHandle h) {
  if (ws.window) ws.window->focus(h);
}
}  // namespace

// Gives the keyboard to the focused view of a terminal tab, or else to the tab's side item. An
// index past the end, or a focused id without a view, leaves the focus where it is.
void focus_tab_content(Workspace& ws, std::size_t tab, Cx&) {
  if (tab >= ws.group.tabs.size()) return;
  Tab& t = ws.group.tabs[tab];
  if (auto* term = t.term()) {
    if (auto* v = term->view(term->focused); v && v->view) focus(ws, v->view->focus);
  } else {
    focus(ws, std::get<SideItem>(t.content).focus());
  }
}

namespace {
// Runs on after close_tab_at has returned, so it holds the workspace and the item weakly and keeps
// neither alive while the question stands. It finds the tab by its item, because an index may
// point at another tab by the time the answer comes.
ui::Task close_after_question(ui::Receiver<int> answer_rx, ui::App& app, ui::WeakEntity<Workspace> weak,
                              std::weak_ptr<api::Item> asked) {
  auto answer = co_await answer_rx;
  // Answer 0, the first button, closes; another button or no answer leaves the tab open.
  if (!answer || *answer != 0) co_return;
  // The tab that was asked about, wherever it is now; none when it went.
  weak.update(app, [&](Workspace& w, Cx& c) {
    auto item = asked.lock();
    if (!item) return;
    for (std::size_t i = 0; i < w.group.tabs.size(); i++)
      if (auto* side = std::get_if<SideItem>(&w.group.tabs[i].content); side && side->item == item) {
        // Not close_tab_at, which would ask the item again.
        close_tab_now(w, i, c);
        return;
      }
  });
}
}  // namespace

// Brings a tab to the front. The active index is set before the status pieces, the terminals, the
// pane refresh and the save get their turn, as they follow the new tab. An index past the end just
// closes the tab list.
void activate_tab_at(Workspace& ws, std::size_t index, Cx& cx) {
  ws.group.tab_list_open = false;
  if (index >= ws.group.tabs.size()) return;
  ws.group.active = index;
  ws.status_bar.active_item_changed(ws.group.note_active_item());
  Tab& t = ws.group.tabs[index];
  // Erased before it is added, so the id is in the history once, as the latest: with A, B, C in
  // it, activating A leaves B, C, A. close_tab_now walks it from the back.
  std::erase(ws.group.tab_history, t.id);
  ws.group.tab_history.push_back(t.id);
  if (auto* term = t.term())
    for (auto& v : term->views) v.unseen_activity = false;
  sync_tab_terminals(ws.group, index, true, cx);
  focus_tab_content(ws, index, cx);
  refresh_active_tab_panes(ws, cx);
  save_tabs(ws, cx);
  cx.notify();
}

// Asks before closing when the item wants that, and returns with the tab still open;
// close_after_question does the closing. Without a window or an executor the question cannot be
// put, and the tab stays.
void close_tab_at(Workspace& ws, std::size_t index, Cx& cx) {
  if (index >= ws.group.tabs.size()) return;
  if (auto* side = std::get_if<SideItem>(&ws.group.tabs[index].content); side && side->item)
    if (auto q = side->item->wants_close()) {
      if (!ws.window || !ws.exec) return;
      auto rx = ui::prompt(*ws.window, *ws.exec, ui::PromptLevel::warning, q->message, q->detail, q->buttons);
      ws.loops.tasks.push_back(ws.exec->spawn(close_after_question(std::move(rx), cx.app(), cx.weak_entity(), side->item)));
      return;
    }
  close_tab_now(ws, index, cx);
}

void close_tab_now(Workspace& ws, std::size_t index, Cx& cx) {
  if (index >= ws.group.tabs.size()) return;
  if (auto saved = saved_tab_of(cx.app(), ws.group.tabs[index])) {
    // At most 20 are kept; the oldest, at the front, makes room.
    if (ws.group.closed_tabs.size() >= 20) ws.group.closed_tabs.erase(ws.group.closed_tabs.begin());
    ws.group.closed_tabs.push_back(std::move(*saved));
  }
  TabId closed = ws.group.tabs[index].id;
  ws.group.tabs.erase(ws.group.tabs.begin() + static_cast<std::ptrdiff_t>(index));
  std::erase(ws.group.tab_history, closed);
  if (ws.group.tabs.empty()) {
    ws.group.active.reset();
    ws.status_bar.active_item_changed(ws.group.note_active_item());
    focus(ws, ws.focus_handle);
    // The window goes once this update is over: closing it from inside
    // would drop the workspace while it is being updated.
    if (ws.extra_window && ws.window) {
      ui::AppWindow* w = ws.window;
      cx.app().defer([w](ui::App& app) {
        window_closing(app, w);
        app.close_window(w);
      });
    }
  } else if (ws.group.active) {
    std::size_t a = *ws.group.active;
    if (a == index) {
      // The tab shown last before this one comes forward. With no history to go by, it is the tab
      // that slid into the closed one's place, or the last tab: closing index 2 of three gives
      // min(2, 1) = 1.
      std::optional<std::size_t> next;
      for (auto it = ws.group.tab_history.rbegin(); it != ws.group.tab_history.rend() && !next; ++it)
        for (std::size_t i = 0; i < ws.group.tabs.size(); i++)
          if (ws.group.tabs[i].id == *it) {
            next = i;
            break;
          }
      if (!next) next = std::min(index, ws.group.tabs.size() - 1);
      activate_tab_at(ws, *next, cx);
    } else if (index < a) {
      // A tab to the left went, so the active one moved down a place: with 3 active, closing 0
      // makes it 2. Closing one to the right needs no change.
      ws.group.active = a - 1;
    }
  }
  save_tabs(ws, cx);
  cx.notify();
}

// Shows the tab of a key, making it when there is none. This window is searched first, so asking
// twice gives one tab; kinds marked one_per_program are looked for in the other windows too.
void open_tab_for(Workspace& ws, const api::ItemKey& key, Cx& cx) {
  const TabId id{key};
  for (std::size_t i = 0; i < ws.group.tabs.size(); i++)
    if (ws.group.tabs[i].id == id) {
      if (auto* side = std::get_if<SideItem>(&ws.group.tabs[i].content); side && side->item) side->item->asked_again();
      activate_tab_at(ws, i, cx);
      return;
    }
  const api::ItemKind* registered = api::find_item_kind(cx.app(), key.kind);
  if (registered && registered->one_per_program)
    for (ui::AppWindow* other : cx.app().windows()) {
      if (other == ws.window) continue;
      auto e = workspace_of(cx.app(), other);
      if (!e) continue;
      const Workspace& ow = e->read(cx.app());
      for (std::size_t i = 0; i < ow.group.tabs.size(); i++)
        if (ow.group.tabs[i].id == id) {
          auto weak = e->downgrade();
          // Deferred so that the other workspace is updated once this one's update is over, not
          // from inside it.
          cx.app().defer([weak, i](ui::App& app) {
            weak.update(app, [&](Workspace& w, Cx& c) {
              activate_tab_at(w, i, c);
              app.platform().activate(true);
            });
          });
          return;
        }
    }
  std::optional<SideItem> view = make_side_item(ws, cx, key, std::nullopt);
  if (!view) return;
  ws.group.tabs.push_back(Tab{id, std::move(*view)});
  activate_tab_at(ws, ws.group.tabs.size() - 1, cx);
}

void open_tab(Workspace& ws, std::string_view kind, const api::ItemArgs& args, Cx& cx) {
  open_tab_for(ws, api::item_key(cx.app(), kind, args), cx);
}

// Shows the graph of a session, optionally narrowed to one window. The key is made from the
// machine and the session alone, so asking for another window of the same session finds the open
// tab.
void show_agent_graph(Workspace& ws, const SavedTarget& machine, const std::string& session,
                      std::optional<std::int64_t> window, Cx& cx) {
  api::ItemArgs args = machine_args(machine);
  args.scope = session;
  const api::ItemKey key = api::item_key(cx.app(), "graph", args);
  for (std::size_t i = 0; i < ws.group.tabs.size(); i++)
    if (ws.group.tabs[i].id == TabId{key}) {
      // The open graph of the session is scoped again, never a second one.
      if (auto* side = std::get_if<SideItem>(&ws.group.tabs[i].content); side && side->item && side->window != window) {
        side->window = window;
        side->item->show_window(window);
      }
      activate_tab_at(ws, i, cx);
      return;
    }
  std::optional<SideItem> view = make_side_item(ws, cx, key, window);
  if (!view) return;
  ws.group.tabs.push_back(Tab{TabId{key}, std::move(*view)});
  activate_tab_at(ws, ws.group.tabs.size() - 1, cx);
  save_tabs(ws, cx);
}

void warn_unregistered_kind(std::string_view kind) {
  static std::set<std::string, std::less<>> told;
  if (told.insert(std::string(kind)).second) log_warn(kTarget, fmt::format("no view opens tabs of kind {}", kind));
}

// Makes the item but adds no tab. It gives nullopt for a kind nobody registered and for a maker
// that returns nothing; the callers then leave the tabs as they were.
std::optional<SideItem> make_side_item(Workspace& ws, Cx& cx, const api::ItemKey& key,
                                       std::optional<std::int64_t> window) {
  const std::string_view name = key.kind;
  const api::MakeItem* make = api::item_kind(cx.app(), name);
  if (!make) {
    warn_unregistered_kind(name);
    return std::nullopt;
  }
  api::ItemArgs args = item_args_of(ws, key);
  args.graph_window = window;
  auto item = (*make)(cx.app(), args);
  if (!item) return std::nullopt;
  return SideItem{std::move(item), window};
}

// Focuses a view of the active tab. An unknown id leaves the focused view as it was, and the
// keyboard then goes to that one.
void focus_tab_view(Workspace& ws, std::uint32_t id, Cx& cx) {
  if (auto* t = ws.group.active_term()) {
    if (t->focused != id && t->view(id)) {
      t->focused = id;
      cx.notify();
    }
    if (t->views.size() >= 2) {
      ws.group.focus_flash = id;
      cx.notify();
      if (ws.exec) {
        auto weak = cx.weak_entity();
        ui::App* app = &cx.app();
        ws.group.flash_timer = ws.exec->after(std::chrono::milliseconds(450), [weak, app, id] {
          weak.update(*app, [&](Workspace& w, Cx& c) {
            // A later call may have started a flash for another view; this timer clears the mark
            // of its own view alone.
            if (w.group.focus_flash == id) {
              w.group.focus_flash.reset();
              c.notify();
            }
          });
        });
      }
    }
    if (auto* v = t->view(t->focused); v && v->view) focus(ws, v->view->focus);
  }
  refresh_active_tab_panes(ws, cx);
}

void cycle_view(Workspace& ws, int step, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  auto ids = layout_view_ids(t->layout);
  if (ids.size() < 2) return;
  auto it = std::find(ids.begin(), ids.end(), t->focused);
  long pos = it == ids.end() ? 0 : it - ids.begin(), n = static_cast<long>(ids.size());
  // C++ keeps the sign of a remainder, so n is added before the second one: from place 0 of 3 with
  // step -1, -1 % 3 is -1, then (-1 + 3) % 3 is 2.
  long next = ((pos + step) % n + n) % n;
  focus_tab_view(ws, ids[static_cast<std::size_t>(next)], cx);
}

void close_view(Workspace& ws, std::uint32_t id, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  if (t->views.size() <= 1) {
    close_tab_at(ws, *ws.group.active, cx);
    return;
  }
  // Read before the leaf goes, as the neighbours of the closed view can be found only while it is
  // still in the order.
  auto ids = layout_view_ids(t->layout);
  remove_view_leaf(t->layout, id);
  auto removed = std::find_if(t->views.begin(), t->views.end(), [&](auto& v) { return v.id == id; });
  if (removed != t->views.end()) t->views.erase(removed);
  if (t->focused == id) {
    auto at = std::find(ids.begin(), ids.end(), id);
    std::optional<std::uint32_t> next;
    // The view before it, or the one after when it was first: of 4, 7, 9, closing 7 focuses 4 and
    // closing 4 focuses 7.
    if (at != ids.end()) {
      if (at != ids.begin()) next = *(at - 1);
      else if (at + 1 != ids.end()) next = *(at + 1);
    }
    if (!next || !t->view(*next)) next = t->views.empty() ? 0 : t->views[0].id;
    t->focused = *next;
  }
  focus_tab_view(ws, t->focused, cx);
  save_tabs(ws, cx);
  cx.notify();
}

void set_view_chat_pane(PaneGroup& group, std::uint32_t id, std::string pane, Cx& cx) {
  auto* t = group.active_term();
  TabView* v = t ? t->view(id) : nullptr;
  if (!v) return;
  v->agent_pane = pane;
  group.chat_panes.insert({v->machine, std::move(pane)});
  cx.notify();
}

// Goes to a view that already shows the session, or opens one in a new tab. The active tab is
// searched first and, within a tab, its focused view, so a session shown in several places is
// found nearest to the user.
void focus_session(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx) {
  std::vector<std::size_t> order;
  if (ws.group.active && *ws.group.active < ws.group.tabs.size()) order.push_back(*ws.group.active);
  for (std::size_t i = 0; i < ws.group.tabs.size(); i++)
    if (!ws.group.active || i != *ws.group.active) order.push_back(i);
  for (std::size_t i : order) {
    auto* t = ws.group.tabs[i].term();
    if (!t || t->views.empty()) continue;
    std::vector<TabView*> tries{t->focused_view()};
    for (auto& v : t->views) tries.push_back(&v);
    for (TabView* v : tries)
      if (v->machine == machine && v->session == session) {
        std::uint32_t id = v->id;
        activate_tab_at(ws, i, cx);
        focus_tab_view(ws, id, cx);
        return;
      }
  }
  TabView v = new_terminal_view(ws, machine, session, cx);
  std::uint32_t id = v.id;
  TermContent content;
  content.views.push_back(std::move(v));
  content.layout = SplitNode::of(id);
  content.focused = id;
  ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(content)});
  activate_tab_at(ws, ws.group.tabs.size() - 1, cx);
}

// Builds a view and attaches it to its session; the caller has to put it into a tab and its
// layout. The view id is used up even if the view is then dropped.
TabView new_terminal_view(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx) {
  TabView v;
  v.id = ws.group.next_view_id++;
  v.machine = machine;
  v.session = session;
  // Views of one session need client names of their own, so the names it already has in this
  // window's tabs are passed as taken. Views of other sessions or machines do not count.
  std::set<std::string> taken;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& other : t->views)
        if (other.machine == machine && other.session == session) taken.insert(other.client);
  v.client = next_client_name(ws.machine.client_id, taken);
  auto slot = std::make_shared<TerminalItem>();
  slot->machine = machine;
  slot->machine_name =
      is_local(machine) ? this_machine_name(ws) : std::get<RemoteTarget>(machine).name;
  slot->session = session;
  slot->client = v.client;
  slot->focus = cx.app().focus_handle();
  v.view = std::move(slot);
  attach_session_view(ws, v, cx);
  return v;
}

// Retries views whose connection is down. One that gave up is retried on each call, one still
// reconnecting only when its tab comes to the front.
void sync_tab_terminals(PaneGroup& group, std::size_t tab, bool becoming_active, Cx&) {
  if (tab >= group.tabs.size()) return;
  auto* t = group.tabs[tab].term();
  if (!t) return;
  namespace ss = varlith::core::session_status;
  for (auto& v : t->views) {
    if (!v.view) continue;
    bool gave_up = std::holds_alternative<ss::Failed>(v.view->status);
    bool waiting = std::holds_alternative<ss::Reconnecting>(v.view->status);
    if (gave_up || (becoming_active && waiting)) v.view->retry();
  }
}

namespace {
// The view joins the tab next to `beside`; without that leaf the whole
// layout and the new view become the two halves of a new root. A split that
// would nest the layout too deep is refused.
void add_view_beside(Workspace& ws, TermContent& t, TabView v, std::uint32_t beside, bool vertical, bool before,
                     Cx& cx) {
  std::uint32_t id = v.id;
  // Worked on as a copy, so that a refused split leaves the tab's layout and views untouched.
  SplitNode grown = t.layout;
  if (!insert_split(grown, beside, id, vertical, before)) {
    SplitNode root{std::nullopt, vertical, {0.5f, 0.5f}, {}};
    root.children = before ? std::vector<SplitNode>{SplitNode::of(id), std::move(grown)}
                           : std::vector<SplitNode>{std::move(grown), SplitNode::of(id)};
    grown = std::move(root);
  }
  if (split_depth(grown) > kMaxSplitDepth) return;
  t.layout = std::move(grown);
  t.views.push_back(std::move(v));
  focus_tab_view(ws, id, cx);
  save_tabs(ws, cx);
  cx.notify();
}
}  // namespace

// Without a target the focused session is shown once more. When the active tab holds no terminal
// there is nothing to split, and focus_session finds or opens the session instead.
void split_view(Workspace& ws, bool vertical, std::optional<std::pair<SavedTarget, std::string>> target, Cx& cx) {
  if (!target) target = focused_session(ws.group);
  if (!target) return;
  auto* t = ws.group.active_term();
  if (!t) {
    focus_session(ws, target->first, target->second, cx);
    return;
  }
  std::uint32_t beside = t->focused;
  add_view_beside(ws, *t, new_terminal_view(ws, target->first, target->second, cx), beside, vertical, false, cx);
}

void track_drop_edge(PaneGroup& group, std::uint32_t view, ui::Rect pane, ui::Point p, Cx& cx) {
  if (group.track_drop(view, pane, p)) cx.notify();
}

void drop_session_on_pane(Workspace& ws, std::uint32_t view, DroppedSession item, Cx& cx) {
  std::uint8_t edge = ws.group.take_drop_edge(view);
  auto* t = ws.group.active_term();
  // A target that went meanwhile still opens the view, beside the whole layout.
  if (!t) return;
  TabView v = new_terminal_view(ws, item.machine, item.session, cx);
  v.pending_window = item.window;
  // Edges 2 and 3 split with the vertical flag, 0 and 2 put the new view first: edge 2 gives
  // vertical and before, edge 1 neither.
  add_view_beside(ws, *t, std::move(v), view, edge == 2 || edge == 3, edge == 0 || edge == 2, cx);
}

// The place in to is counted after the tab has been taken out: with A, B, C, D, moving 0 to 2
// gives B, C, A, D.
void move_tab_to(Workspace& ws, std::size_t from, std::size_t to, Cx& cx) {
  if (from == to || from >= ws.group.tabs.size() || to >= ws.group.tabs.size()) return;
  Tab moved = std::move(ws.group.tabs[from]);
  ws.group.tabs.erase(ws.group.tabs.begin() + static_cast<std::ptrdiff_t>(from));
  ws.group.tabs.insert(ws.group.tabs.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  if (ws.group.active) {
    // The same tab stays active, so its index follows it. Moving 0 to 2 with B active at 1 makes
    // it 0; moving 3 to 1 gives A, D, B, C and puts B at 2.
    std::size_t a = *ws.group.active;
    if (a == from) ws.group.active = to;
    else if (from < a && a <= to) ws.group.active = a - 1;
    else if (to <= a && a < from) ws.group.active = a + 1;
  }
  focus_tab_content(ws, to, cx);
  save_tabs(ws, cx);
  cx.notify();
}

void open_compose(Workspace& ws, std::optional<std::uint32_t> view, Cx& cx, std::optional<std::int64_t> window) {
  api::Composer* composer = ws.modals.composer();
  if (!composer) return;
  // Asking for a particular window skips this and opens anew, as the target compared here is a
  // view and says nothing of the window.
  if (auto open = composer->target(); open && (!view || *view == *open) && !window) {
    composer->focus(cx.app());
    return;
  }
  auto* t = ws.group.active_term();
  if (!t) return;
  TabView* v = view ? t->view(*view) : t->focused_view();
  if (!v) return;
  // Starts as the window asked for, so the key names it even when the view's list lacks it. With
  // none asked for, the active window is taken; without one, the key ends in a slash.
  std::optional<std::int64_t> index = window;
  std::string label;
  for (auto& w : v->windows)
    if (window ? w.index == *window : w.active) {
      index = w.index;
      label = w.name;
    }
  std::string machine = "local", name = this_machine_name(ws);
  if (auto* r = std::get_if<RemoteTarget>(&v->machine)) {
    machine = r->slug;
    name = r->name.empty() ? r->slug : r->name;
  }
  // The key goes by the slug and the title by the display name: session main, window 2 on this
  // machine gives local/main/2.
  std::string key = machine + "/" + v->session + "/" + (index ? std::to_string(*index) : std::string());
  std::string title = name + " · " + v->session;
  if (!label.empty()) title += " · " + label;
  api::ComposeRequest rq{ws.machine.connector_for(v->machine), std::move(key), std::move(title), v->id, ws.exec, ws.window};
  composer->open(cx.app(), std::move(rq), [weak = cx.weak_entity(), app = &cx.app()](api::ComposeOutcome out) {
    weak.update(*app, [&](Workspace& w, Cx& c) { on_compose_outcome(w, out, c); });
  });
  cx.notify();
}

}  // namespace varlith::workspace
