// The Files mode of the left column: the vault's folders and notes as a
// tree, folders opened and shut by a click, the active note marked. The
// tree is made once per revision of the vault and its open rows listed
// once per frame; only the rows in view are built.
#include <algorithm>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// One row of the open tree: a folder, or the note at an index of the rows.
struct TreeRow {
  const vault::md::FolderNode* folder = nullptr;
  std::size_t item = 0;
  std::size_t depth = 0;
};

// First the node's folders, each followed by its own rows when open, then
// its notes.
void open_rows(const VaultView& v, const vault::FileTree& tree, const vault::md::FolderNode& node, std::size_t depth,
               std::vector<TreeRow>& out) {
  for (const auto& f : node.children) {
    out.push_back({&f, 0, depth});
    if (v.expanded_folders.contains(f.path)) open_rows(v, tree, f, depth + 1, out);
  }
  for (std::size_t item : node.items)
    if (item < tree.rows.size()) out.push_back({nullptr, item, depth});
}

ui::Element folder_row(const VaultView& v, const VaultViewEntity& view, const vault::md::FolderNode& f,
                       std::size_t depth, const Colors& c) {
  float indent = 14.f * float(depth);
  bool open = v.expanded_folders.contains(f.path);
  return ui::div()
      .id("f-" + f.path)
      .flex_row()
      .gap(4)
      .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 10)))
      .text_size(rems(0.875f))
      .cursor(ui::CursorShape::hand)
      .text_color(c.muted)
      .hover(hover_bg(c.hover))
      .on_click(on_view(view, [path = f.path](VaultView& v, bool, Cx& cx) {
        if (!v.expanded_folders.erase(path)) v.expanded_folders.insert(path);
        cx.notify();
      }))
      .child(ui::div().w(px(10)).shrink(0).text_size(rems(0.75f)).child(ui::text(open ? "▾" : "▸")))
      .child(ui::text(clean_label(f.name)));
}

ui::Element note_row(const VaultViewEntity& view, const vault::NoteRow& r, std::size_t depth, std::string_view active,
                     const Colors& c) {
  float indent = 14.f * float(depth);
  bool current = r.path == active;
  ui::Element row = ui::div()
                        .id("n-" + r.path)
                        .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 24)))
                        .text_size(rems(0.875f))
                        .ellipsis()
                        .cursor(ui::CursorShape::hand)
                        .hover(hover_bg(c.hover))
                        .text_color(current ? c.text : c.muted)
                        .on_click(on_view(view, [path = r.path](VaultView& v, bool ctrl, Cx& cx) {
                          open_note(v, path, ctrl, cx);
                        }))
                        .child(ui::text(clean_label(r.name)));
  if (current) row.bg(c.selection);
  return row;
}

}  // namespace

namespace {

// Two notes of one folder named alike but for case: their order follows their times.
bool has_case_ties(const vault::FileTree& tree, const vault::md::FolderNode& node) {
  for (std::size_t k = 1; k < node.items.size(); k++)
    if (vault::md::text::lower(tree.rows[node.items[k - 1]].name) == vault::md::text::lower(tree.rows[node.items[k]].name))
      return true;
  for (const auto& child : node.children)
    if (has_case_ties(tree, child)) return true;
  return false;
}

// The same notes and folders, and no order that follows a time: the tree
// stands as it was but for its rows' times.
bool kept_tree(ColumnsCache& cache, const vault::Vault& vault) {
  vault::FileTree& tree = cache.tree;
  if (cache.tree_ties || vault.folders != cache.tree_folders || vault.notes.size() != tree.rows.size()) return false;
  // One walk: a tree that differs in a path is made again whole, so the
  // times taken before the walk found it do no harm.
  std::size_t i = 0;
  for (const auto& [path, entry] : vault.notes) {
    vault::NoteRow& row = tree.rows[i++];
    if (row.path != path) return false;
    row.modified = entry.modified;
  }
  return true;
}

}  // namespace

std::optional<TreeMade> internal::tree_for_scan(const vault::VaultScan& scan, const vault::VaultScan& last,
                                                bool ties) {
  bool came_or_went = scan.lists_changed || !scan.removed.empty() ||
                      std::any_of(scan.changed.begin(), scan.changed.end(),
                                  [&](const std::string& path) { return !last.notes.contains(path); });
  // A note's new time alone keeps the tree, unless an order in it follows the times.
  if (!came_or_went && !(ties && !scan.changed.empty())) return std::nullopt;
  TreeMade made;
  made.tree = vault::file_tree(scan);
  made.ties = has_case_ties(made.tree, made.tree.root);
  return made;
}

void internal::follow_scan_in_tree(const VaultView& v, std::uint64_t base, const vault::VaultScan& scan,
                                   std::optional<TreeMade> made, std::vector<std::shared_ptr<const void>>& retired) {
  ColumnsCache& cache = *v.columns;
  if (made) {
    retired.push_back(std::make_shared<const vault::FileTree>(std::move(cache.tree)));
    cache.tree = std::move(made->tree);
    cache.tree_folders = scan.folders;
    cache.tree_ties = made->ties;
    cache.trees_made++;
    cache.tree_revision = v.revision;
    return;
  }
  // The tree the frame drew at the scan's base: the same rows, some of another time.
  if (cache.tree_revision != base || cache.tree_ties) return;
  auto& rows = cache.tree.rows;
  for (const std::string& path : scan.changed) {
    auto at = std::lower_bound(rows.begin(), rows.end(), path,
                               [](const vault::NoteRow& r, const std::string& p) { return r.path < p; });
    auto note = scan.notes.find(path);
    if (at == rows.end() || at->path != path || note == scan.notes.end() || !note->second.entry) return;
    at->modified = note->second.entry->modified;
  }
  cache.tree_revision = v.revision;
}

const vault::FileTree& internal::files_of(const VaultView& v) {
  ColumnsCache& cache = *v.columns;
  if (cache.tree_revision != v.revision) {
    if (!v.vault) {
      cache.tree = {};
      cache.tree_folders.clear();
      cache.tree_ties = false;
    } else if (!cache.tree_revision || !kept_tree(cache, *v.vault)) {
      cache.tree = vault::file_tree(*v.vault);
      cache.tree_folders = v.vault->folders;
      cache.tree_ties = has_case_ties(cache.tree, cache.tree.root);
      cache.trees_made++;
    }
    cache.tree_revision = v.revision;
  }
  return cache.tree;
}

ui::Element internal::files_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                 const Colors& c) {
  const vault::FileTree& tree = files_of(v);
  const NoteTab* t = v.active_tab();
  std::string active = t && !t->is_graph() ? t->path : std::string();
  std::vector<TreeRow> rows;
  open_rows(v, tree, tree.root, 0, rows);
  ui::Element box = ui::div().flex_col().grow(1).shrink(1).basis(px(0)).min_h(px(0)).with(
      padding(rems(0.25f), px(0), rems(0.25f), px(0)));
  auto row_of = [&](std::size_t i) -> std::optional<ui::Element> {
    if (i >= rows.size()) return std::nullopt;
    const TreeRow& r = rows[i];
    if (r.folder) return folder_row(v, view, *r.folder, r.depth, c);
    return note_row(view, tree.rows[r.item], r.depth, active, c);
  };
  if (tree.rows.empty()) {
    // No notes: the folders, all empty, and the line saying how to make one.
    for (std::size_t i = 0; i < rows.size(); i++) box.child(*row_of(i));
    return std::move(box).child(ui::div()
                                    .with(padding_xy(rems(0.75f), rems(0.5f)))
                                    .text_size(rems(0.75f))
                                    .text_color(c.muted)
                                    .child(ui::text(std::string(kNoNotesHint))));
  }
  return std::move(box).child(
      ui::uniform_list(window, "files", v.columns->files_scroll, rows.size(), row_of).grow(1).basis(px(0)).min_h(px(0)));
}

}  // namespace varlith::vault_view
