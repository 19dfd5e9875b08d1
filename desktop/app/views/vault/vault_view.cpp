#include "desktop/app/views/vault/vault_view.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/rename.hpp"
#include "desktop/vault/resolve.hpp"

namespace varlith::vault_view {

namespace fs = std::filesystem;
namespace ev = kit::input_event;
using namespace std::chrono_literals;

namespace {

// Names from disk and from other programs, as the view shows them: no
// control characters.
std::string shown(std::string_view s) { return clean_label(s); }

// The one notice, replacing the last.
void tell(VaultView& v, std::string_view text) { v.notice = shown(text); }

std::string chain(const vault::Error& e) { return e.chain(); }

bool is_note_path(std::string_view p) {
  return p.size() >= 3 && vault::md::text::lower(p.substr(p.size() - 3)) == ".md";
}

void drop_done(std::vector<ui::Task>& tasks) {
  std::erase_if(tasks, [](const ui::Task& t) { return t.done(); });
}

void keep_task(VaultView& v, ui::Task t) {
  drop_done(v.tasks);
  v.tasks.push_back(v.exec->spawn(std::move(t)));
}

void focus(VaultView& v, ui::FocusHandle h) {
  if (v.window) v.window->focus(h);
}

// Edits that cannot go to their note go to a note of their own beside it,
// "{name} (unsaved)", so that closing never loses them. Its path.
vault::Result<std::string> keep_unsaved(VaultView& v, const NoteTab& t) {
  if (!v.vault) return std::unexpected(vault::message_error("no vault is open"));
  return vault::create_note(*v.vault, folder_of(t.path), title_of(t.path) + " (unsaved)", t.text);
}

// The file's time now (following links); none when it cannot be read.
std::optional<vault::FileTime> disk_time(const vault::Vault& vault, std::string_view path) {
  struct stat st {};
  fs::path full = vault.root / fs::path(std::string(path));
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  return vault::FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// A file:// URL of an absolute path, every byte but the unreserved ones
// and "/" percent-encoded.
std::string file_url(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

void install_vault(VaultView& v, vault::Vault vault) {
  v.vault = std::move(vault);
  v.tabs.clear();
  v.search_hits.clear();
  v.expanded_folders.clear();
  v.active_index = 0;
  v.revision++;
  v.notice.reset();
}

void open_root(VaultView& v, const fs::path& root, ui::App& app) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    tell(v, fmt::format("Could not open it: {}", fmt::format("{} is not a folder", root.string())));
    return;
  }
  vault::Vault vault;
  vault.root = root;
  if (auto r = vault::refresh_vault(vault); !r) {
    tell(v, fmt::format("Could not open it: {}", chain(r.error())));
    return;
  }
  if (paths_differ(root, machine_vault_dir())) record_vault(root, app);
  install_vault(v, std::move(vault));
}

ui::Task poll_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<VaultView> weak) {
  for (;;) {
    co_await exec.sleep(2000ms);
    bool alive = weak.update(app, [](VaultView& v, Cx& cx) {
      if (v.window) poll_vault(v, cx);
    });
    if (!alive) co_return;
  }
}

ui::Task save_after_edit(ui::Executor& exec, ui::App& app, ui::WeakEntity<VaultView> weak, std::string path,
                         std::uint64_t count) {
  co_await exec.sleep(800ms);
  weak.update(app, [&](VaultView& v, Cx& cx) {
    for (auto& t : v.tabs)
      if (t.path == path && t.edit_count == count && t.dirty) {
        save_tab_text(v, path, cx);
        return;
      }
  });
}

ui::Task wait_delete(ui::App& app, ui::WeakEntity<VaultView> weak, std::string path, ui::Receiver<int> answer) {
  auto got = co_await answer;
  if (!got || *got != 0) co_return;
  weak.update(app, [&](VaultView& v, Cx& cx) {
    if (!v.vault) return;
    if (auto r = vault::trash_note(*v.vault, path); !r) {
      // The file is still there: its tabs stay open with their edits.
      tell(v, chain(r.error()));
      cx.notify();
      return;
    }
    v.revision++;
    for (;;) {
      auto it = std::find_if(v.tabs.begin(), v.tabs.end(), [&](const NoteTab& t) { return t.path == path; });
      if (it == v.tabs.end()) break;
      it->dirty = it->conflict = false;
      close_tab_index(v, std::size_t(it - v.tabs.begin()), cx);
    }
    cx.notify();
  });
}

void on_editor_event(VaultView& v, std::uint64_t input_id, const std::string& text, Cx& cx) {
  if (v.suppress_editor_events) return;
  auto it = std::find_if(v.tabs.begin(), v.tabs.end(),
                         [&](const NoteTab& t) { return t.editor && t.editor->id() == input_id; });
  if (it == v.tabs.end() || it->text == text) return;
  it->text = text;
  it->dirty = true;
  it->edit_count++;
  keep_task(v, save_after_edit(*v.exec, cx.app(), cx.weak_entity(), it->path, it->edit_count));
  cx.notify();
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

void search_now(VaultView& v, const std::string& query, Cx& cx) {
  std::vector<vault::NoteHit> hits;
  std::string_view trimmed = vault::md::text::trim(query);
  std::size_t scalars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) scalars++;
  if (v.vault && scalars >= 2) hits = vault::search_vault(*v.vault, query);
  v.search_hits = std::move(hits);
  cx.notify();
}

// Editing mode with its editor ready, for the render to draw.
void start_editing(VaultView& v, std::size_t i, Cx& cx) {
  if (v.tabs[i].is_graph()) return;
  v.tabs[i].editing = true;
  ensure_tab_editor(v, i, cx);
}

}  // namespace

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
    // 4.
    if (root) open_root(v, *root, app);
    cx.notify();
    // 5.
    if (note) {
      std::string path = note->ends_with(".md") ? *note : fmt::format("{}.md", *note);
      open_note(v, path, false, cx);
      if (editing)
        for (std::size_t i = 0; i < v.tabs.size(); i++) start_editing(v, i, cx);
    }
    // 6.
    if (show_graph) open_note(v, kGraphPath, true, cx);
    // 7.
    keep_task(v, poll_loop(exec, app, cx.weak_entity()));
    // 8.
    focus(v, v.focus_handle);
  });
  return view;
}

// ---- Opening, history, links

void open_note(VaultView& v, std::string_view path, bool new_tab, Cx& cx) {
  for (std::size_t i = 0; i < v.tabs.size(); i++)
    if (v.tabs[i].path == path) {
      v.active_index = i;
      cx.notify();
      return;
    }
  NoteTab tab;
  tab.path = std::string(path);
  if (path != kGraphPath) {
    if (!v.vault) return;
    auto r = vault::read_note(*v.vault, path);
    if (!r) {
      tell(v, chain(r.error()));
      cx.notify();
      return;
    }
    tab.text = std::move(r->text);
    tab.file_time = r->modified;
  }
  NoteTab* active = v.active_tab();
  if (!new_tab && active && !active->is_graph() && !active->dirty) {
    tab.back = std::move(active->back);
    tab.back.push_back(active->path);
    *active = std::move(tab);
  } else {
    v.tabs.push_back(std::move(tab));
    v.active_index = v.tabs.size() - 1;
  }
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    v.expanded_folders.insert(std::string(path.substr(0, at)));
  cx.notify();
}

void close_tab_index(VaultView& v, std::size_t index, Cx& cx) {
  if (index >= v.tabs.size()) return;
  NoteTab& t = v.tabs[index];
  if (!t.is_graph() && t.dirty && !t.conflict) save_tab_text(v, t.path, cx);
  if (!t.is_graph() && (t.dirty || t.conflict)) {
    auto kept = keep_unsaved(v, t);
    if (!kept) {
      // Nowhere to put the edits: the tab stays.
      tell(v, fmt::format("Could not save {}: {}", t.path, chain(kept.error())));
      cx.notify();
      return;
    }
    v.revision++;
    tell(v, fmt::format("Your edits to “{}” are in “{}”.", title_of(t.path), *kept));
  }
  v.tabs.erase(v.tabs.begin() + std::ptrdiff_t(index));
  if (v.active_index >= v.tabs.size()) v.active_index = v.tabs.empty() ? 0 : v.tabs.size() - 1;
  else if (index < v.active_index) v.active_index--;
  cx.notify();
}

void step_tab_history(VaultView& v, Direction d, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t) return;
  auto& from = d == Direction::Back ? t->back : t->forward;
  if (from.empty()) return;
  // Edits waiting for their save go first; a tab that cannot be saved stays.
  if (t->dirty) {
    save_tab_text(v, std::string(t->path), cx);
    t = v.active_tab();
    if (t->dirty) return;
  }
  auto& list = d == Direction::Back ? t->back : t->forward;
  auto& other = d == Direction::Back ? t->forward : t->back;
  std::string path = std::move(list.back());
  list.pop_back();
  if (!v.vault) return;
  auto r = vault::read_note(*v.vault, path);
  if (!r) return;
  other.push_back(t->path);
  t->path = std::move(path);
  t->text = std::move(r->text);
  t->file_time = r->modified;
  t->editor.reset();
  t->editor_subs.clear();
  t->dirty = t->conflict = false;
  t->reader = std::make_shared<ReaderState>();
  cx.notify();
}

ReaderState& reader_of(const NoteTab& t) {
  ReaderState& r = *t.reader;
  if (r.text && *r.text == t.text && r.rows) return r;
  r.text = t.text;
  r.front_matter.clear();
  r.blocks.clear();
  r.plain_rows.clear();
  r.plain = t.text.size() > kMaxRichNote;
  if (r.plain) {
    // Lines, and lines longer than a row cut where a character starts.
    std::string_view text = t.text;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      for (std::size_t a = at; a < end || a == at;) {
        std::size_t b = std::min(end, a + kPlainRowBytes);
        while (b < end && b > a && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) b--;
        if (b == a) b = std::min(end, a + kPlainRowBytes);
        r.plain_rows.emplace_back(a, b);
        if (b >= end) break;
        a = b;
      }
      at = end + 1;
    }
  } else {
    auto fm = vault::md::parse_front_matter(t.text);
    r.front_matter = std::move(fm.entries);
    r.blocks = vault::md::note_blocks(fm.body);
  }
  if (!r.rows) {
    r.rows = std::make_shared<ui::ListState>(r.row_count(), 40.f);
  } else if (r.rows->count() != r.row_count()) {
    r.rows->reset(r.row_count());
  } else {
    for (std::size_t i = 0; i < r.row_count(); i++) r.rows->remeasure(i);
  }
  return r;
}

void jump_to_heading(VaultView& v, std::string_view heading) {
  NoteTab* t = v.active_tab();
  if (!t) return;
  ReaderState& r = reader_of(*t);
  std::string key = vault::md::text::lower(vault::md::text::trim(heading));
  for (std::size_t i = 0; i < r.blocks.size(); i++) {
    auto* h = std::get_if<vault::md::NoteBlock::Heading>(&r.blocks[i].v);
    if (!h || h->lower_text != key) continue;
    t->editing = false;
    ui::ScrollHandle to = r.rows->handle();
    to.scroll_to_item(i + (r.front_matter.empty() ? 0 : 1), ui::ScrollStrategy::top);
    return;
  }
}

void follow_link(VaultView& v, std::string_view from, const vault::md::WikiTarget& target, bool new_tab, Cx& cx) {
  if (!v.vault) return;
  vault::NoteLink link;
  link.target = target.target;
  link.heading = target.heading;
  link.alias = target.alias;
  auto resolved = vault::resolve_link(*v.vault, link, from);
  if (!resolved) {
    auto slash = target.target.rfind('/');
    std::string title = slash == std::string::npos ? target.target : target.target.substr(slash + 1);
    auto made = vault::create_note(*v.vault, "", title, "");
    if (!made) {
      tell(v, chain(made.error()));
      cx.notify();
      return;
    }
    v.revision++;
    open_note(v, *made, new_tab, cx);
    return;
  }
  if (is_note_path(*resolved)) {
    open_note(v, *resolved, new_tab, cx);
    if (!target.heading.empty()) jump_to_heading(v, target.heading);
    cx.notify();
    return;
  }
  // Any other file goes to the default handler, which never runs a program.
  if (auto refused = v.open_file(file_url(v.vault->root / fs::path(*resolved)))) {
    tell(v, *refused);
    cx.notify();
  }
}

void pick_switcher_entry(VaultView& v, bool new_tab, Cx& cx) {
  auto [query, rows] = switcher_matches(v);
  std::size_t pick = v.switcher_input ? v.switcher_pick : 0;
  v.switcher_input.reset();
  v.switcher_subs.clear();
  focus(v, v.focus_handle);
  if (pick < rows.size()) open_note(v, rows[pick].path, new_tab, cx);
  else if (!query.empty()) create_note_here(v, query, cx);
  cx.notify();
}

void move_switcher_pick(VaultView& v, int step, Cx& cx) {
  auto rows = switcher_matches(v).second;
  if (rows.empty() || !v.switcher_input) return;
  auto n = static_cast<long long>(rows.size());
  long long at = (static_cast<long long>(v.switcher_pick) + step) % n;
  if (at < 0) at += n;
  v.switcher_pick = static_cast<std::size_t>(at);
  cx.notify();
}

void dismiss_overlays(VaultView& v, Cx& cx) {
  v.switcher_input.reset();
  v.switcher_subs.clear();
  v.title_edit.reset();
  focus(v, v.focus_handle);
  cx.notify();
}

// ---- Saving and the disk

void save_tab_text(VaultView& v, std::string_view path_in, Cx& cx) {
  std::string path(path_in);
  NoteTab* t = v.tab_of(path);
  if (!t || t->is_graph()) return;
  if (t->conflict || !v.vault) return;
  auto r = vault::save_note(*v.vault, path, t->text, t->file_time);
  if (r) {
    t->file_time = *r;
    t->dirty = false;
    v.revision++;
  } else if (r.error().is_conflict()) {
    t->conflict = true;
  } else {
    tell(v, fmt::format("Could not save {}: {}", path, chain(r.error())));
  }
  cx.notify();
}

void flush_dirty_tabs(VaultView& v) {
  if (!v.vault) return;
  for (auto& t : v.tabs) {
    if (!t.dirty || t.is_graph()) continue;
    vault::Error why = vault::conflict_error();
    if (!t.conflict) {
      auto r = vault::save_note(*v.vault, t.path, t.text, t.file_time);
      if (r) {
        t.file_time = *r;
        t.dirty = false;
        continue;
      }
      why = r.error();
    }
    std::string warning = fmt::format("vault: {} was not saved as its tab closed: {}", t.path, chain(why));
    if (auto kept = keep_unsaved(v, t)) {
      warning += fmt::format("; kept in {}", *kept);
      t.dirty = false;
    }
    log_warn(kLogTarget, warning);
  }
}

void poll_vault(VaultView& v, Cx& cx) {
  if (!v.vault) return;
  auto changed = vault::refresh_vault(*v.vault);
  if (!changed) {
    tell(v, fmt::format("Could not read the vault: {}", chain(changed.error())));
    cx.notify();
    return;
  }
  if (!*changed) return;
  v.revision++;
  for (std::size_t i = 0; i < v.tabs.size(); i++) {
    NoteTab& t = v.tabs[i];
    if (t.is_graph()) continue;
    if (!v.vault->notes.contains(t.path)) {
      t.conflict = t.dirty;
      continue;
    }
    auto now = disk_time(*v.vault, t.path);
    if (now == t.file_time) continue;
    if (t.dirty) t.conflict = true;
    else reload_tab_text(v, i);
  }
  cx.notify();
}

void reload_tab_text(VaultView& v, std::size_t index) {
  if (!v.vault || index >= v.tabs.size()) return;
  NoteTab& t = v.tabs[index];
  auto r = vault::read_note(*v.vault, t.path);
  if (!r) return;
  t.text = std::move(r->text);
  t.file_time = r->modified;
  t.dirty = t.conflict = false;
  if (t.editor) put_editor_text(v, *t.editor, t.text);
}

void resolve_conflict(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || !v.vault || t->is_graph()) return;
  auto r = vault::save_note(*v.vault, t->path, t->text, std::nullopt);
  if (r) {
    t->file_time = *r;
    t->dirty = t->conflict = false;
    v.revision++;
  } else {
    tell(v, chain(r.error()));
  }
  cx.notify();
}

std::optional<std::string> create_note_here(VaultView& v, std::string_view title, Cx& cx) {
  std::string folder;
  if (const NoteTab* t = v.active_tab(); t && !t->is_graph()) folder = folder_of(t->path);
  if (!v.vault) return std::nullopt;
  auto made = vault::create_note(*v.vault, folder, title, "");
  if (!made) {
    tell(v, chain(made.error()));
    cx.notify();
    return std::nullopt;
  }
  v.revision++;
  open_note(v, *made, true, cx);
  if (v.active_tab()) start_editing(v, v.active_index, cx);
  cx.notify();
  return *made;
}

void open_daily_note(VaultView& v, Cx& cx) {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  if (!v.vault) return;
  std::string path = fmt::format("{}.md", date);
  if (v.vault->notes.contains(path)) open_note(v, path, false, cx);
  else create_note_here(v, date, cx);
}

// ---- The note pane's operations

ui::Entity<kit::TextInput> ensure_tab_editor(VaultView& v, std::size_t index, Cx& cx) {
  NoteTab& t = v.tabs.at(index);
  if (t.editor) return *t.editor;
  kit::TextInputOptions o;
  o.multi_line = true;
  o.min_rows = 1;
  o.max_rows = 1 << 20;
  auto input = v.app->create<kit::TextInput>(*v.app, o);
  put_editor_text(v, input, t.text);
  std::uint64_t id = input.id();
  t.editor_subs.push_back(cx.subscribe<kit::TextInput, ev::Change>(
      input, [id](VaultView& v, const ev::Change& e, Cx& cx) { on_editor_event(v, id, e.text, cx); }));
  t.editor = input;
  return input;
}

void toggle_mode(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph()) return;
  t->editing = !t->editing;
  if (t->editing) {
    auto input = ensure_tab_editor(v, v.active_index, cx);
    focus(v, input.read(*v.app).focus_handle());
  } else {
    focus(v, v.focus_handle);
  }
  cx.notify();
}

void begin_title_edit(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph()) return;
  auto input = single_line(*v.app, "");
  input.update(*v.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(title_of(t->path), c); });
  focus(v, input.read(*v.app).focus_handle());
  TitleEdit edit{t->path, input, {}};
  auto commit = [](VaultView& v, Cx& cx, std::uint64_t id) {
    if (!v.title_edit || v.title_edit->input.id() != id) return;
    commit_title_edit(v, input_text(v, v.title_edit->input), cx);
  };
  std::uint64_t id = input.id();
  edit.subs.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
      input, [commit, id](VaultView& v, const ev::Enter&, Cx& cx) { commit(v, cx, id); }));
  edit.subs.push_back(cx.subscribe<kit::TextInput, ev::Blur>(
      input, [commit, id](VaultView& v, const ev::Blur&, Cx& cx) { commit(v, cx, id); }));
  v.title_edit = std::move(edit);
  cx.notify();
}

void commit_title_edit(VaultView& v, std::string_view text, Cx& cx) {
  if (!v.title_edit) return;
  std::string old_path = std::move(v.title_edit->path);
  // Dropped after this handler: the input's own event is being delivered.
  cx.defer([edit = std::make_shared<TitleEdit>(std::move(*v.title_edit))](VaultView&, Cx&) {});
  v.title_edit.reset();
  std::string name(vault::md::text::trim(text));
  if (name.empty() || name == title_of(old_path)) {
    cx.notify();
    return;
  }
  if (!vault::is_valid_note_title(name)) {
    tell(v, fmt::format("“{}” cannot be a note's name: no / \\ : [ ] # ^ | and not starting with a dot.", name));
    cx.notify();
    return;
  }
  save_tab_text(v, old_path, cx);
  std::string folder = folder_of(old_path);
  std::string new_path = folder.empty() ? fmt::format("{}.md", name) : fmt::format("{}/{}.md", folder, name);
  if (!v.vault) return;
  auto r = vault::rename_note(*v.vault, old_path, new_path);
  if (!r) {
    tell(v, chain(r.error()));
    cx.notify();
    return;
  }
  v.revision++;
  for (auto& t : v.tabs) {
    if (t.path == old_path) t.path = new_path;
    for (auto* list : {&t.back, &t.forward})
      for (auto& p : *list)
        if (p == old_path) p = new_path;
  }
  for (std::size_t i = 0; i < v.tabs.size(); i++)
    if (!v.tabs[i].dirty && std::find(r->begin(), r->end(), v.tabs[i].path) != r->end()) reload_tab_text(v, i);
  if (!r->empty()) tell(v, fmt::format("Links updated in {} note{}.", r->size(), r->size() == 1 ? "" : "s"));
  cx.notify();
}

void confirm_delete_note(VaultView& v, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t || t->is_graph() || !v.window) return;
  auto answer = v.prompt(*v.window, *v.exec, ui::PromptLevel::warning, fmt::format("Delete “{}”?", shown(title_of(t->path))),
                         "It goes to the vault's .trash folder.", {"Delete", "Cancel"});
  keep_task(v, wait_delete(cx.app(), cx.weak_entity(), t->path, std::move(answer)));
}

// ---- The switcher

void open_switcher(VaultView& v, Cx& cx) {
  if (!v.vault) return;
  auto input = single_line(*v.app, "Find or create a note…");
  focus(v, input.read(*v.app).focus_handle());
  v.switcher_subs.clear();
  v.switcher_subs.push_back(cx.subscribe<kit::TextInput, ev::Change>(input, [](VaultView& v, const ev::Change&, Cx& cx) {
    v.switcher_pick = 0;
    cx.notify();
  }));
  v.switcher_subs.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
      input, [](VaultView& v, const ev::Enter& e, Cx& cx) { pick_switcher_entry(v, e.secondary, cx); }));
  v.switcher_input = input;
  v.switcher_pick = 0;
  cx.notify();
}

std::pair<std::string, std::vector<SwitcherMatch>> switcher_matches(const VaultView& v) {
  if (!v.switcher_input) return {};
  std::string query(vault::md::text::trim(input_text(v, *v.switcher_input)));
  if (!v.vault) return {query, {}};
  struct Scored {
    std::size_t key;
    const vault::NoteEntry* e;
  };
  std::vector<Scored> scored;
  for (auto& [path, e] : v.vault->notes) {
    if (auto s = match_score(e.name, query)) scored.push_back({2 * *s, &e});
    else if (auto s2 = match_score(path, query)) scored.push_back({2 * *s2 + 1, &e});
  }
  if (!query.empty())
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      return a.key != b.key ? a.key < b.key : a.e->path.size() < b.e->path.size();
    });
  else
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.e->modified > b.e->modified; });
  std::vector<SwitcherMatch> rows;
  for (std::size_t i = 0; i < scored.size() && i < 14; i++)
    rows.push_back({scored[i].e->path, scored[i].e->name, scored[i].e->folder, scored[i].e->modified});
  return {query, rows};
}

// ---- Handlers

void set_search_query(VaultView& v, std::string query, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  v.search_input->update(*v.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(query, c); });
  // A tag's rows ask for any length; typing asks for two characters or more.
  v.search_hits = v.vault ? vault::search_vault(*v.vault, query) : std::vector<vault::NoteHit>{};
  cx.notify();
}

void on_search_vault(VaultView& v, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  focus(v, v.search_input->read(*v.app).focus_handle());
  cx.notify();
}

void on_new_note(VaultView& v, Cx& cx) {
  if (create_note_here(v, "", cx)) begin_title_edit(v, cx);
}

void on_show_graph(VaultView& v, Cx& cx) { open_note(v, kGraphPath, true, cx); }

}  // namespace varlith::vault_view
