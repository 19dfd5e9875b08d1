#pragma once
// The vault-wide views the view draws from the index: the tag index, the
// folder tree of notes and the link graph, computed anew on each call.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/vault/md/folder_tree.hpp"
#include "desktop/vault/store.hpp"

namespace vault {

// Each tag and each of its "/" prefixes to the notes under it, in path order.
std::map<std::string, std::vector<std::string>> tag_index(const Vault& vault);

struct NoteRow {
  std::string path, name, folder;
  std::uint64_t modified = 0;
  bool operator==(const NoteRow&) const = default;
};
struct FileTree {
  md::FolderNode root;  // items are positions in `rows`
  std::vector<NoteRow> rows;
};
FileTree file_tree(const Vault& vault);
// The same tree of what a change scan found, for a job.
FileTree file_tree(const VaultScan& scan);

struct LinkGraph {
  std::vector<std::string> nodes;  // note paths in path order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (source, target) node indices
};
LinkGraph link_graph(const Vault& vault);

}  // namespace vault
