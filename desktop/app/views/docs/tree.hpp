#pragma once
// The documents list as the column shows it: the folder tree, the filter's
// flat rows, the folds kept in the settings, and the text search's query
// and answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/helpers.hpp"

namespace varlith::docs {

using core::records::DocFolder;

// The node of the path, made on the way; empty parts count for nothing, and
// names match with case. No parts is the root itself.
DocFolder& insert_folder_path(DocFolder& root, std::string_view path);
// Every listed folder, then each document under its own, sorted.
DocFolder build_doc_tree(const std::vector<core::docs::DocMeta>& docs,
                         const std::optional<std::vector<std::string>>& folders);
// Positions of the documents whose lower-cased title, or else path, holds
// the lower-cased filter, in list order; all when the filter is empty.
std::vector<std::uint64_t> filter_doc_rows(std::string_view filter, const std::vector<core::docs::DocMeta>& docs);

// "{machine}/{path}": the folder's key in the shared openDocFolders list.
std::string doc_fold_key(std::string_view machine, std::string_view path);
bool doc_folder_open(const std::vector<std::string>& open_folders, std::string_view machine, std::string_view path);

// The search a query asks for: the query trimmed of Unicode white space, or
// none when nothing is left (which ends the search).
std::optional<std::string> text_search_query(std::string_view typed);
// The ids of the fetched documents the query finds, in fetched order.
std::vector<std::string> found_doc_ids(std::string_view query, const std::vector<core::docs::Doc>& fetched);

using Found = std::optional<std::pair<std::string, std::vector<std::string>>>;
// A search's answer lands only while the search it was asked for is still
// the one shown; a failed fetch finds nothing. True when it landed.
bool apply_search_answer(Found& found, std::string_view asked, const std::optional<std::vector<core::docs::Doc>>& fetched);

}  // namespace varlith::docs
