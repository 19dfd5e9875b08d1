/*
 * Turns the flat list of documents into what a column can draw, either a folder tree or filtered
 * rows, both holding positions in that list rather than copies. Folder paths are split into nodes
 * made on demand, and fold state is a lookup of a joined key. Text search goes from a trimmed
 * query to matching ids, which are stored only if the shown query is still the one asked.
 */
#include "desktop/app/views/docs/tree.hpp"

#include <algorithm>

#include "desktop/app/shell/list_filters.hpp"
#include "desktop/core/files.hpp"

namespace varlith::docs {

// The reference points into a parent's vector, so a later insertion beside it may invalidate it;
// use it at once.
DocFolder& insert_folder_path(DocFolder& root, std::string_view path) {
  DocFolder* at = &root;
  std::string so_far;
  while (!path.empty()) {
    auto cut = path.find('/');
    std::string_view part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (part.empty()) continue;
    if (!so_far.empty()) so_far += '/';
    // Rebuilds the path without empty parts: "/a//b/" gives "a", then "a/b".
    so_far += part;
    auto it = std::find_if(at->folders.begin(), at->folders.end(), [&](const DocFolder& f) { return f.name == part; });
    if (it == at->folders.end()) {
      at->folders.push_back(DocFolder{so_far, std::string(part), {}, {}});
      it = std::prev(at->folders.end());
    }
    at = &*it;
  }
  return *at;
}

DocFolder build_doc_tree(const std::vector<core::docs::DocMeta>& docs,
                         const std::optional<std::vector<std::string>>& folders) {
  DocFolder root;
  // Listed folders go in first, so those without documents get a node too.
  if (folders)
    for (auto& f : *folders) insert_folder_path(root, f);
  for (std::uint64_t i = 0; i < docs.size(); i++) insert_folder_path(root, docs[i].folder).docs.push_back(i);
  core::records::sort_rows_then_index(root, docs);
  return root;
}

std::vector<std::uint64_t> filter_doc_rows(std::string_view filter, const std::vector<core::docs::DocMeta>& docs) {
  // Only case is folded; spaces in the filter count.
  std::string wanted = core::records::lowercase_full(filter);
  std::vector<std::uint64_t> rows;
  for (std::uint64_t i = 0; i < docs.size(); i++) {
    if (wanted.empty() || core::records::lowercase_full(docs[i].title).find(wanted) != std::string::npos ||
        core::records::lowercase_full(docs[i].path).find(wanted) != std::string::npos)
      rows.push_back(i);
  }
  return rows;
}

std::string doc_fold_key(std::string_view machine, std::string_view path) {
  return std::string(machine) + "/" + std::string(path);
}

bool doc_folder_open(const std::vector<std::string>& open_folders, std::string_view machine, std::string_view path) {
  return std::find(open_folders.begin(), open_folders.end(), doc_fold_key(machine, path)) != open_folders.end();
}

std::optional<std::string> text_search_query(std::string_view typed) {
  auto q = core::trim_unicode_space(typed);
  if (q.empty()) return std::nullopt;
  return std::string(q);
}

std::vector<std::string> found_doc_ids(std::string_view query, const std::vector<core::docs::Doc>& fetched) {
  std::vector<std::string> ids;
  for (auto& d : fetched)
    if (doc_text_matches(query, d)) ids.push_back(d.meta.id);
  return ids;
}

bool apply_search_answer(Found& found, std::string_view asked, const std::optional<std::vector<core::docs::Doc>>& fetched) {
  // Leaves `found` untouched when the search has ended or another query has replaced it.
  if (!found || found->first != asked) return false;
  found->second = fetched ? found_doc_ids(asked, *fetched) : std::vector<std::string>{};
  return true;
}

}  // namespace varlith::docs
