/*
 * Builds three read-only views by iterating over the notes of a vault or a scan. Both tree
 * builders gather rows and share one helper that nests them. The graph numbers the notes first,
 * then resolves their links to those numbers.
 */
#include "desktop/vault/views.hpp"

#include <algorithm>
#include <unordered_map>

#include "desktop/vault/resolve.hpp"

namespace vault {

std::map<std::string, std::vector<std::string>> tag_index(const Vault& vault) {
  std::map<std::string, std::vector<std::string>> index;
  for (const auto& [path, entry] : vault.notes)
    for (const std::string& tag : entry.tags)
      for (std::size_t slash = 0;; ++slash) {
        slash = tag.find('/', slash);
        auto& list = index[tag.substr(0, slash)];
        // A note tagged "a/b" and "a/c" reaches "a" twice but is listed once.
        if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
        if (slash == std::string::npos) break;
      }
  return index;
}

namespace {

FileTree tree_of(std::vector<NoteRow> rows, const std::vector<std::string>& folders) {
  FileTree tree;
  tree.rows = std::move(rows);
  std::vector<md::FolderItem> items;
  items.reserve(tree.rows.size());
  // Items go in row order, since the tree refers to rows by position; reordering rows later would
  // break it.
  for (const NoteRow& r : tree.rows) items.push_back({r.folder, r.name, r.modified});
  tree.root = md::build_folder_tree(items, folders);
  return tree;
}

}  // namespace

FileTree file_tree(const Vault& vault) {
  std::vector<NoteRow> rows;
  rows.reserve(vault.notes.size());
  for (const auto& [path, entry] : vault.notes) rows.push_back({entry.path, entry.name, entry.folder, entry.modified});
  return tree_of(std::move(rows), vault.folders);
}

FileTree file_tree(const VaultScan& scan) {
  std::vector<NoteRow> rows;
  rows.reserve(scan.notes.size());
  for (const auto& [path, note] : scan.notes) {
    if (note.entry) rows.push_back({note.entry->path, note.entry->name, note.entry->folder, note.entry->modified});
    else rows.push_back(NoteRow{path, {}, {}, 0});
  }
  return tree_of(std::move(rows), scan.folders);
}

LinkGraph link_graph(const Vault& vault) {
  LinkGraph g;
  // The keys view the vault's own path strings, so the vault must stay unchanged while this map is
  // used.
  std::unordered_map<std::string_view, std::uint64_t> index;
  for (const auto& [path, entry] : vault.notes) {
    index.emplace(path, g.nodes.size());
    g.nodes.push_back(path);
  }
  Resolver resolver(vault);
  std::uint64_t i = 0;
  for (const auto& [path, entry] : vault.notes) {
    std::size_t first = g.edges.size();
    for (const NoteLink& link : entry.links) {
      auto to = resolver.resolve(link, path);
      if (!to) continue;
      auto it = index.find(*to);
      // Drops targets that are not nodes and links from a note to itself.
      if (it == index.end() || it->second == i) continue;
      std::pair edge{i, it->second};
      // Edges are ordered by source, so a repeat can only be among this note's own.
      if (std::find(g.edges.begin() + static_cast<std::ptrdiff_t>(first), g.edges.end(), edge) == g.edges.end())
        g.edges.push_back(edge);
    }
    // Advances once per note, in step with the numbering of the first loop.
    ++i;
  }
  return g;
}

}  // namespace vault
