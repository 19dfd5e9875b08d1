/*
 * Picks and orders decoded records for the views. The filters walk their input once and keep its
 * order, while the document sorts share one rule, doc_key_before, over titles lowered by
 * lowercase_full. sort_rows_then_index applies that to a folder tree from the top down. The only
 * state kept between calls is ICU's case map, one for each thread.
 */
#include "desktop/core/records/helpers.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <numeric>

namespace varlith::core::records {

std::vector<agents::AgentPane> keep_window_chat_panes(std::vector<agents::AgentPane> panes, std::string_view session,
                                                      std::int64_t window, const std::vector<std::string>& kinds) {
  auto keep = [&](const agents::AgentPane& p) {
    return p.session == session && p.window == window && std::find(kinds.begin(), kinds.end(), p.agent) != kinds.end();
  };
  // Erasing works on the function's own copy and keeps the order of what stays; with empty kinds
  // nothing stays.
  std::erase_if(panes, [&](const agents::AgentPane& p) { return !keep(p); });
  return panes;
}

std::vector<std::string> collect_node_runs(const std::vector<graph::GraphNode>& nodes) {
  std::vector<std::string> out;
  // A non-empty machine marks a node drawn for another machine, whose runs do not belong in this
  // list.
  for (auto& n : nodes)
    if (n.machine.empty() && !n.run.empty()) out.push_back(n.run);
  return out;
}

std::string lowercase_full(std::string_view text) {
  // ASCII lowers byte by byte in the root locale's mapping, with no call into ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  // One case map a thread: opening one costs more than lowering a title,
  // and a sort lowers thousands.
  thread_local UErrorCode opened = U_ZERO_ERROR;
  // A failed opening is remembered with the map, so later calls on that thread return such text
  // unchanged.
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &opened), &ucasemap_close);
  if (U_FAILURE(opened) || !map) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  std::string out(text.size() + 16, '\0');
  // Lowering can lengthen text. Twenty "İ" take 40 bytes and get a buffer of 56, but need 60; ICU
  // reports 60 and the second round fits. The status must be reset first, as ICU does nothing when
  // handed a failure.
  for (int round = 0; round < 2; ++round) {
    err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

namespace {

// Keys computed once per document by the sort, or per call by the order.
bool doc_key_before(std::string_view key_a, std::int64_t created_a, std::string_view key_b, std::int64_t created_b) {
  if (key_a != key_b) return key_a < key_b;
  return created_a > created_b;
}

}  // namespace

bool folder_doc_order(const std::vector<docs::DocMeta>& docs, std::uint64_t a, std::uint64_t b) {
  // Positions must lie within docs; no check is made. Both lowered titles are temporaries that
  // live until the call returns, so the views on them hold.
  return doc_key_before(lowercase_full(docs[a].title), docs[a].createdAt, lowercase_full(docs[b].title),
                        docs[b].createdAt);
}

void sort_folder_docs(const std::vector<docs::DocMeta>& docs, std::vector<std::uint64_t>& positions) {
  struct Row {
    std::string key;
    std::int64_t created;
    std::uint64_t pos;
  };
  std::vector<Row> rows;
  rows.reserve(positions.size());
  // Rows copy the positions before the last loop overwrites them. Titles "b", "A", "a" created at
  // 5, 10, 20 with positions {0, 1, 2} end as {2, 1, 0}.
  for (auto p : positions) rows.push_back({lowercase_full(docs[p].title), docs[p].createdAt, p});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return doc_key_before(a.key, a.created, b.key, b.created); });
  for (std::size_t k = 0; k < rows.size(); ++k) positions[k] = rows[k].pos;
}

std::vector<std::string> direct_workers_of(const graph::Graph& graph, std::string_view node) {
  std::vector<std::string> out;
  for (auto& e : graph.edges)
    if (e.kind == "orch" && e.from == node) out.push_back(e.to);
  return out;
}

void sort_rows_then_index(DocFolder& folder, const std::vector<docs::DocMeta>& docs) {
  if (folder.folders.size() >= 2) {
    std::vector<std::string> keys;
    keys.reserve(folder.folders.size());
    for (auto& f : folder.folders) keys.push_back(lowercase_full(f.name));
    std::vector<std::size_t> order(folder.folders.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices leaves keys lined up with the unsorted folders. Names "b", "A", "c" give the
    // order {1, 0, 2}, and each folder is then moved exactly once.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<DocFolder> sorted;
    sorted.reserve(order.size());
    for (auto k : order) sorted.push_back(std::move(folder.folders[k]));
    folder.folders = std::move(sorted);
  }
  if (folder.docs.size() >= 2) sort_folder_docs(docs, folder.docs);
  for (auto& f : folder.folders) sort_rows_then_index(f, docs);
}

}  // namespace varlith::core::records
