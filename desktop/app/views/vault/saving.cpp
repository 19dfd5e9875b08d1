// Saving (at once, after a pause in typing, at release and quit), following
// the disk, conflicts, and new and daily notes; edits that cannot go to
// their note are kept in a note of their own.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/names.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The file's time now (following links); none when it cannot be read.
std::optional<vault::FileTime> disk_time(const vault::Vault& vault, std::string_view path) {
  struct stat st {};
  fs::path full = vault.root / fs::path(std::string(path));
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  return vault::FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

vault::Result<std::string> internal::keep_unsaved(VaultView& v, const NoteTab& t) {
  if (!v.vault) return std::unexpected(vault::message_error("no vault is open"));
  return vault::create_note(*v.vault, folder_of(t.path), title_of(t.path) + " (unsaved)", t.text);
}

ui::Task internal::save_after_edit(ui::Executor& exec, ui::App& app, ui::WeakEntity<VaultView> weak, std::string path,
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

void save_tab_text(VaultView& v, std::string_view path_in, Cx& cx) {
  std::string path(path_in);
  NoteTab* t = v.tab_of(path);
  if (!t || t->is_graph()) return;
  if (t->conflict || !v.vault) return;
  auto r = vault::save_note(*v.vault, path, t->text, t->file_time);
  if (r) {
    t->file_time = *r;
    t->dirty = false;
    vault_changed(v, cx);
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
        // What is drawn of the vault is made anew for its new files.
        v.revision++;
        continue;
      }
      why = r.error();
    }
    std::string warning = fmt::format("vault: {} was not saved as its tab closed: {}", t.path, chain(why));
    if (auto kept = keep_unsaved(v, t)) {
      warning += fmt::format("; kept in {}", *kept);
      t.dirty = false;
      v.revision++;
    }
    log_warn(kLogTarget, warning);
  }
}

namespace {

// What poll_vault does once the vault's index changed: the open notes are
// held to their files.
void follow_changed_notes(VaultView& v, Cx& cx) {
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

// What the scan's job found: the disk as walked, the link index brought to
// it and, when notes came or went, the Files tree of it.
struct ScanFound {
  std::shared_ptr<const vault::VaultScan> scan;
  std::shared_ptr<const vault::LinkIndex> links;
  std::optional<TreeMade> tree;
};
using ScanResult = vault::Result<ScanFound>;

// The job's part: the disk walked, then the index and the tree brought to
// what it found, from what the UI thread held when the scan started.
ScanResult scan_in_job(const fs::path& root, std::shared_ptr<const vault::VaultScan> last, bool texts,
                       vault::ChangeWatch* watch, std::shared_ptr<const vault::LinkIndex> links,
                       std::shared_ptr<const vault::VaultScan> links_scan, bool tree_ties,
                       const std::atomic<bool>* released) {
  auto scan = vault::scan_vault(root, last, texts, watch, released);
  if (!scan) return std::unexpected(std::move(scan.error()));
  ScanFound found{*scan, std::move(links), std::nullopt};
  // A scan that only read texts the last one had not leads every link where it led.
  const vault::VaultScan& now = *found.scan;
  bool same_links = found.links && (links_scan == found.scan || (links_scan == last && now.changed.empty() &&
                                                                  now.removed.empty() && !now.lists_changed));
  if (!same_links) {
    auto index = found.links ? std::make_shared<vault::LinkIndex>(*found.links) : std::make_shared<vault::LinkIndex>();
    index->update(*found.scan);
    found.links = std::move(index);
  }
  if (found.scan != last) found.tree = tree_for_scan(*found.scan, *last, tree_ties);
  return found;
}

void apply_scan_result(VaultView& v, std::uint64_t asked_at, ScanResult r, Cx& cx) {
  v.scan_pending = false;
  if (!v.vault) return;
  if (!r) {
    tell(v, fmt::format("Could not read the vault: {}", chain(r.error())));
    cx.notify();
    // A query that waited for the texts is answered over those there are.
    if (v.search.waiting && v.scan && v.scan->texts) answer_waiting_search(v, cx);
    else if (v.search.waiting) {
      v.search.waiting.reset();
      v.search.pending = false;
      set_search_hits(v, {});
    }
    return;
  }
  bool found = r->scan != v.scan || !v.scan_applied;
  bool new_links = r->links != v.resolver->links;
  // The vault stands where the scan this one was made from left it.
  bool from_base = v.scan_applied && v.scan_base == asked_at && asked_at == v.revision;
  if (r->scan != v.scan) v.retired.push_back(std::move(v.scan));
  v.scan = std::move(r->scan);
  // The index is of the disk the scan saw, so the next job starts from it.
  ResolverCache& links = *v.resolver;
  if (new_links) {
    v.retired.push_back(std::move(links.links));
    links.links = std::move(r->links);
    links.generation++;
  }
  links.links_scan = v.scan;
  links.made = links.links->lookups_made();
  // A tree the answer brings but the frame will not take is let go with the rest.
  auto retire_tree = [&] {
    if (r->tree) v.retired.push_back(std::make_shared<const vault::FileTree>(std::move(r->tree->tree)));
    r->tree.reset();
  };
  // The view changed the vault while the disk was walked (a save, a new
  // note): what the walk saw may be older than the vault, so it is only
  // what the next scan compares with, and that scan starts at once.
  if (asked_at != v.revision) {
    v.scan_applied = !found;
    links.revision.reset();
    retire_tree();
    return start_scan(v, cx);
  }
  if (found) {
    v.refreshes++;
    bool changed = from_base ? vault::apply_scan_changes(*v.vault, *v.scan) : vault::apply_scan(*v.vault, *v.scan);
    if (changed) {
      follow_changed_notes(v, cx);
      if (from_base) follow_scan_in_tree(v, asked_at, *v.scan, std::move(r->tree), v.retired);
    }
  }
  retire_tree();
  links.revision = v.revision;
  // The frames resolve over the new index.
  if (new_links) cx.notify();
  v.scan_applied = true;
  v.scan_base = v.revision;
  v.scan_revision = v.revision;
  answer_waiting_search(v, cx);
}

// What the opening's job found: the vault read from the folder, and the
// scan it was read as, with the link index and the Files tree of it.
struct Opened {
  vault::Vault vault;
  ScanFound found;
};
using OpenResult = vault::Result<Opened>;

OpenResult open_in_job(const fs::path& root, vault::ChangeWatch* watch, const std::atomic<bool>* released) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return std::unexpected(vault::message_error(fmt::format("{} is not a folder", root.string())));
  auto found =
      scan_in_job(root, std::make_shared<const vault::VaultScan>(), false, watch, nullptr, nullptr, false, released);
  if (!found) return std::unexpected(std::move(found.error()));
  if (released->load(std::memory_order_relaxed)) return std::unexpected(vault::message_error("stopped"));
  Opened opened{vault::Vault{root, {}, {}, {}}, std::move(*found)};
  vault::apply_scan(opened.vault, *opened.found.scan);
  return opened;
}

void install_opened(VaultView& v, Opened opened) {
  v.vault = std::move(opened.vault);
  // The tabs stay: the graph tab, the one tab that opens without a vault,
  // may have been opened while the vault was read.
  set_search_hits(v, {});
  v.expanded_folders.clear();
  v.revision++;
  v.notice.reset();
  // The scan the vault was read as is where the next one starts from, and
  // the links lead where the job found them leading.
  ScanFound& found = opened.found;
  v.scan = std::move(found.scan);
  v.scan_applied = true;
  v.scan_base = v.revision;
  v.scan_revision = v.revision;
  ResolverCache& links = *v.resolver;
  links.links = std::move(found.links);
  links.links_scan = v.scan;
  links.revision = v.revision;
  links.generation++;
  links.made = links.links->lookups_made();
  follow_scan_in_tree(v, v.revision, *v.scan, std::move(found.tree), v.retired);
}

void apply_opened(VaultView& v, OpenResult r, Cx& cx) {
  v.scan_pending = false;
  fs::path root = std::move(*v.opening);
  v.opening.reset();
  if (r) {
    if (paths_differ(root, machine_vault_dir())) record_vault(root, *v.app);
    install_opened(v, std::move(*r));
    // A query typed while the vault was read is answered over it.
    if (std::string query = input_text(v, *v.search_input); !query.empty()) search_now(v, query, cx);
  } else {
    v.watch.reset();
    tell(v, fmt::format("Could not open it: {}", chain(r.error())));
  }
  if (auto then = std::exchange(v.when_open, nullptr)) then(v, cx);
  cx.notify();
}

}  // namespace

void internal::start_open(VaultView& v, fs::path root, Cx& cx) {
  v.opening = root;
  v.scan_pending = true;
  v.scans++;
  v.watch = std::make_shared<vault::ChangeWatch>(root);
  ui::spawn_job<VaultView, OpenResult>(
      *v.jobs, *v.exec, *v.app, cx.weak_entity(),
      [root = std::move(root), watch = v.watch, released = v.released] {
        return open_in_job(root, watch.get(), released.get());
      },
      [](VaultView& v, Cx& cx, OpenResult r) { apply_opened(v, std::move(r), cx); });
}

void internal::start_scan(VaultView& v, Cx& cx) {
  if (!v.vault || v.scan_pending || !v.exec || !v.app) return;
  v.scan_pending = true;
  v.scan_again = false;
  v.scans++;
  if (!v.scan) {
    v.scan = vault::scan_of(*v.vault);
    v.scan_applied = true;
    v.scan_base = v.revision;
  }
  ui::spawn_job<VaultView, ScanResult>(
      *v.jobs, *v.exec, *v.app, cx.weak_entity(),
      [root = v.vault->root, last = v.scan, texts = v.search.texts, watch = v.watch, links = v.resolver->links,
       links_scan = v.resolver->links_scan, ties = v.columns->tree_ties, retired = std::move(v.retired),
       released = v.released]() mutable {
        retired.clear();
        return scan_in_job(root, last, texts, watch.get(), links, links_scan, ties, released.get());
      },
      [at = v.revision](VaultView& v, Cx& cx, ScanResult r) {
        apply_scan_result(v, at, std::move(r), cx);
        if (v.scan_again) start_scan(v, cx);
      });
}

void internal::vault_changed(VaultView& v, Cx& cx) {
  v.revision++;
  start_scan(v, cx);
}

void poll_when_changed(VaultView& v, Cx& cx) { start_scan(v, cx); }

void poll_vault(VaultView& v, Cx& cx) {
  if (!v.vault) return;
  if (v.scan_pending) v.scan_again = true;
  else start_scan(v, cx);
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
    vault_changed(v, cx);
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
  vault_changed(v, cx);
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

void on_new_note(VaultView& v, Cx& cx) {
  if (create_note_here(v, "", cx)) begin_title_edit(v, cx);
}
}  // namespace varlith::vault_view
