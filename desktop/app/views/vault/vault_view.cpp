// The vault view's model: its construction (the search input, the quit
// flush, the vault opened, the first note, the poll every 2 s), its tabs,
// and the small operations every region of it uses.
#include "desktop/app/views/vault/vault_view.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/vault/names.hpp"

namespace varlith::vault_view {

using namespace internal;
namespace fs = std::filesystem;
namespace ev = kit::input_event;
using namespace std::chrono_literals;

namespace {

void drop_done(std::vector<ui::Task>& tasks) {
  std::erase_if(tasks, [](const ui::Task& t) { return t.done(); });
}

ui::Task poll_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<VaultView> weak) {
  for (;;) {
    co_await exec.sleep(2000ms);
    bool alive = weak.update(app, [](VaultView& v, Cx& cx) {
      if (v.window) poll_when_changed(v, cx);
    });
    if (!alive) co_return;
  }
}

}  // namespace

namespace internal {

std::string shown(std::string_view s) { return clean_label(s); }

void tell(VaultView& v, std::string_view text) { v.notice = shown(text); }

std::string chain(const vault::Error& e) { return e.chain(); }

void keep_task(VaultView& v, ui::Task t) {
  drop_done(v.tasks);
  v.tasks.push_back(v.exec->spawn(std::move(t)));
}

void focus(VaultView& v, ui::FocusHandle h) {
  if (v.window) v.window->focus(h);
}

void put_editor_text(VaultView& v, ui::Entity<kit::TextInput>& input, std::string text) {
  v.suppress_editor_events = true;
  input.update(*v.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(std::move(text), c); });
  v.suppress_editor_events = false;
}

std::string input_text(const VaultView& v, const ui::Entity<kit::TextInput>& input) { return input.read(*v.app).text(); }

ui::Entity<kit::TextInput> single_line(ui::App& app, std::string placeholder) {
  kit::TextInputOptions o;
  o.placeholder = std::move(placeholder);
  return app.create<kit::TextInput>(app, o);
}

void start_editing(VaultView& v, std::size_t i, Cx& cx) {
  if (v.tabs[i].is_graph()) return;
  v.tabs[i].editing = true;
  ensure_tab_editor(v, i, cx);
}

}  // namespace internal

std::string title_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.ends_with(".md")) last.remove_suffix(3);
  return std::string(last);
}

std::string folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

NoteTab* VaultView::active_tab() { return active_index < tabs.size() ? &tabs[active_index] : nullptr; }
const NoteTab* VaultView::active_tab() const { return active_index < tabs.size() ? &tabs[active_index] : nullptr; }
NoteTab* VaultView::tab_of(std::string_view path) {
  for (auto& t : tabs)
    if (t.path == path) return &t;
  return nullptr;
}

VaultView::~VaultView() {
  released->store(true);
  // The tasks go first: none may wake into a view being taken apart.
  tasks.clear();
  flush_dirty_tabs(*this);
}

VaultViewEntity new_vault_view(std::optional<fs::path> root, std::optional<std::string> note, bool editing,
                               bool show_graph, ui::AppWindow& window, ui::Executor& exec) {
  ui::App& app = window.app();
  VaultViewEntity view = app.create<VaultView>();
  view.update(app, [&](VaultView& v, Cx& cx) {
    v.app = &app;
    v.exec = &exec;
    v.window = &window;
    v.prompt = [](ui::AppWindow& w, ui::Executor& e, ui::PromptLevel level, std::string message, std::string detail,
                  std::vector<std::string> buttons) {
      return ui::prompt(w, e, level, std::move(message), std::move(detail), std::move(buttons));
    };
    v.open_file = [](const std::string& url) { return open_url(url); };
    // 1. The search input, heard for the view's whole life.
    v.search_input = single_line(app, "Search · tag:x path:y");
    auto on_search = [](VaultView& v, Cx& cx) { search_now(v, input_text(v, *v.search_input), cx); };
    v.subscriptions.push_back(cx.subscribe<kit::TextInput, ev::Change>(
        *v.search_input, [on_search](VaultView& v, const ev::Change&, Cx& cx) { on_search(v, cx); }));
    v.subscriptions.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
        *v.search_input, [on_search](VaultView& v, const ev::Enter&, Cx& cx) { on_search(v, cx); }));
    // 2.
    v.focus_handle = app.focus_handle();
    // 3. Release flushes in the destructor; quit here.
    v.subscriptions.push_back(app.observe_quit([w = cx.weak_entity()](ui::App& a) {
      w.update(a, [](VaultView& v, Cx&) { flush_dirty_tabs(v); });
    }));
    // 5. and 6., once there is a vault to open the note in or none comes.
    v.when_open = [note, editing, show_graph](VaultView& v, Cx& cx) {
      if (note) {
        std::string path = note->ends_with(".md") ? *note : fmt::format("{}.md", *note);
        open_note(v, path, false, cx);
        if (editing)
          for (std::size_t i = 0; i < v.tabs.size(); i++) start_editing(v, i, cx);
      }
      if (show_graph) open_note(v, kGraphPath, true, cx);
    };
    // 4. A large vault takes seconds to read: its job also brings the link
    // index and the Files tree, so the window draws and answers meanwhile.
    if (root) start_open(v, *root, cx);
    else std::exchange(v.when_open, nullptr)(v, cx);
    cx.notify();
    // 7.
    keep_task(v, poll_loop(exec, app, cx.weak_entity()));
    // 8.
    focus(v, v.focus_handle);
  });
  return view;
}

}  // namespace varlith::vault_view
