#pragma once
// The tree of folders over a list of items (notes, documents): each folder
// holds its subfolders and the positions of its items in the caller's list,
// in a fixed case-insensitive order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vault::md {

struct FolderNode {
  std::string path;  // components joined with "/", empty for the root
  std::string name;  // the last component, empty for the root
  std::vector<FolderNode> children;
  std::vector<std::size_t> items;  // positions in the caller's item list
  bool operator==(const FolderNode&) const = default;
};

// What the tree reads of an item; the caller's record stays where it is.
struct FolderItem {
  std::string_view folder;  // "/"-separated, empty for the top level
  std::string_view name;
  std::uint64_t time = 0;   // grows as the item changes
};

// The node of `path` below `node`, creating every missing folder on the way.
FolderNode& folder_node(FolderNode& node, std::string_view path);
FolderNode build_folder_tree(const std::vector<FolderItem>& items, const std::vector<std::string>& folders);
void sort_folder_tree(FolderNode& node, const std::vector<FolderItem>& items);

}  // namespace vault::md
