#include "desktop/vault/md/folder_tree.hpp"

#include <algorithm>
#include <unordered_map>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

FolderNode& folder_node(FolderNode& node, std::string_view path) {
  FolderNode* at = &node;
  std::string running;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      if (!running.empty()) running.push_back('/');
      running.append(part);
      auto it = std::find_if(at->children.begin(), at->children.end(),
                             [&](const FolderNode& c) { return c.name == part; });
      if (it == at->children.end()) {
        at->children.push_back(FolderNode{running, std::string(part), {}, {}});
        at = &at->children.back();
      } else {
        at = &*it;
      }
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return *at;
}

FolderNode build_folder_tree(const std::vector<FolderItem>& items, const std::vector<std::string>& folders) {
  FolderNode root;
  for (const std::string& f : folders)
    if (!f.empty()) folder_node(root, f);
  // Each item's folder made first, so no node moves while the items are
  // placed; then each item finds its folder by path, not by a walk over
  // its parents' children, which at thousands of folders in one was most
  // of the tree's cost. Items of one folder mostly come together, and a run
  // of them looks it up once.
  std::string_view last;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i == 0 || items[i].folder != last) folder_node(root, last = items[i].folder);
  std::unordered_map<std::string_view, FolderNode*> nodes;
  auto index = [&nodes](auto& self, FolderNode& node) -> void {
    nodes.emplace(node.path, &node);
    for (FolderNode& c : node.children) self(self, c);
  };
  index(index, root);
  FolderNode* at = nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!at || items[i].folder != last) {
      last = items[i].folder;
      auto it = nodes.find(last);
      // A folder written otherwise than its node's path ("a//b") is found
      // by the walk; it was made above, so nothing moves.
      at = it != nodes.end() ? it->second : &folder_node(root, last);
    }
    at->items.push_back(i);
  }
  sort_folder_tree(root, items);
  return root;
}

void sort_folder_tree(FolderNode& node, const std::vector<FolderItem>& items) {
  {
    std::vector<std::pair<std::string, FolderNode>> keyed;
    keyed.reserve(node.children.size());
    for (FolderNode& c : node.children) keyed.emplace_back(text::lower(c.name), std::move(c));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    node.children.clear();
    for (auto& [key, c] : keyed) node.children.push_back(std::move(c));
  }
  {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(node.items.size());
    for (std::size_t i : node.items) keyed.emplace_back(text::lower(items[i].name), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return items[a.second].time > items[b.second].time;
    });
    for (std::size_t k = 0; k < keyed.size(); ++k) node.items[k] = keyed[k].second;
  }
  for (FolderNode& c : node.children) sort_folder_tree(c, items);
}

}  // namespace vault::md
