/*
 * Ties the JSON of the documents store to plain structs: each record holds the data, and its Decl
 * lists the keys with the members they fill. DocMeta is the shared part, held directly by lists,
 * optionally by links, and embedded in Doc and Backlink, so a change to its keys reaches them all.
 * The structs check nothing themselves. VaultIndexFile uses the same mechanism for a local file
 * and shares no type with the rest.
 */
#pragma once
// The documents store as GET/POST/PUT/PATCH /api/docs answer it. Doc and
// Backlink carry a DocMeta's keys at their own level.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::docs {

struct DocMeta {
  std::string id, title, session, windowName, agent, source;
  std::int64_t createdAt = 0, updatedAt = 0;  // Unix milliseconds
  std::uint64_t version = 0, size = 0;
  std::string fileName, folder, path;
};

struct DocList {
  std::vector<DocMeta> docs;
  // Optional, so that an answer without folders stays distinct from one with an empty list; test
  // it before reading.
  std::optional<std::vector<std::string>> folders;
  std::uint64_t maxSize = 0;
};

struct DocLink {
  std::string target, heading, alias;
  bool embed = false;
  std::string line;
  // Empty when the link came with no document record, so test it before use; the link's own texts
  // stand without it.
  std::optional<DocMeta> to;
};

struct Backlink {
  std::string line;
  DocMeta meta;
};

struct Doc {
  std::string content;
  DocMeta meta;
};

struct DocLinks {
  std::vector<DocLink> links;
  std::vector<Backlink> backlinks;
};

// kelm's index of this machine's notes vault (.kelm/index.json), the two
// keys the desktop reads of it: the layout version and, from layout 2 on,
// the folder kelm gave each session (under "") and each of its windows
// (under the session's folder).
struct VaultIndexFile {
  std::uint32_t layout = 0;
  // In {"s": {"": "A", "w": "B"}}, A is the folder of session s and B that of its window w. Look
  // entries up with find, as operator[] would add an empty one for an unknown session.
  std::map<std::string, std::map<std::string, std::string>> dirs;
};

}  // namespace varlith::core::docs

namespace varlith::core::json {

// The quoted texts are the keys of the JSON, so renaming a member is harmless there while changing
// a text is not. A new member needs its own entry here to be filled.
template <>
struct Decl<docs::DocMeta> {
  using D = docs::DocMeta;
  static constexpr std::string_view name = "DocMeta";
  static constexpr auto fields = std::tuple{
      field("id", &D::id, required), field("title", &D::title),         field("session", &D::session),
      field("windowName", &D::windowName), field("agent", &D::agent),   field("source", &D::source),
      field("createdAt", &D::createdAt), field("updatedAt", &D::updatedAt), field("version", &D::version),
      field("size", &D::size),       field("fileName", &D::fileName),   field("folder", &D::folder),
      field("path", &D::path)};
};
template <>
struct Decl<docs::DocList> {
  using L = docs::DocList;
  static constexpr std::string_view name = "DocList";
  static constexpr auto fields =
      std::tuple{field("docs", &L::docs), field("folders", &L::folders), field("maxSize", &L::maxSize)};
};
template <>
struct Decl<docs::DocLink> {
  using L = docs::DocLink;
  static constexpr std::string_view name = "DocLink";
  static constexpr auto fields =
      std::tuple{field("target", &L::target), field("heading", &L::heading), field("alias", &L::alias),
                 field("embed", &L::embed),   field("line", &L::line),       field("to", &L::to)};
};
template <>
struct Decl<docs::Backlink> {
  static constexpr std::string_view name = "Backlink";
  static constexpr auto flatten = &docs::Backlink::meta;
  static constexpr bool flat_first = false;
  static constexpr auto fields = std::tuple{field("line", &docs::Backlink::line)};
};
// With meta flattened, {"content": "hi", "id": "d1"} fills content and meta.id; there is no "meta"
// key in the JSON.
template <>
struct Decl<docs::Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto flatten = &docs::Doc::meta;
  static constexpr bool flat_first = false;
  static constexpr auto fields = std::tuple{field("content", &docs::Doc::content)};
};
template <>
struct Decl<docs::DocLinks> {
  static constexpr std::string_view name = "DocLinks";
  static constexpr auto fields =
      std::tuple{field("links", &docs::DocLinks::links), field("backlinks", &docs::DocLinks::backlinks)};
};

template <>
struct Decl<docs::VaultIndexFile> {
  using F = docs::VaultIndexFile;
  static constexpr std::string_view name = "File";
  static constexpr auto fields = std::tuple{field("layout", &F::layout), field("dirs", &F::dirs)};
};

}  // namespace varlith::core::json
