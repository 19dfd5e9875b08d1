/*
 * Carries the answers about a checkout as nested records: a status holds a flat list of files,
 * while a diff goes down from files to hunks to lines. The Decls below follow the same nesting,
 * inner types first, and map keys to members for the shared JSON layer. Nothing here runs git or
 * checks one figure against another. GitError is a record of its own and not part of the two
 * answers.
 */
#pragma once
// Git status and diffs of a pane's checkout (GET /api/git/status, /diff) and
// the error answer of those two paths.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::git {

struct StatusFile {
  std::string path, from, staged, unstaged;
  bool untracked = false, conflict = false;
};

struct DiffLine {
  std::string kind;  // "add", "del", "context", or whatever the agent writes
  std::optional<std::uint32_t> old_line, new_line;
  std::string text;
};

struct Hunk {
  std::string header;
  std::vector<DiffLine> lines;
};

struct DiffFile {
  std::string path, from, status;
  std::uint32_t additions = 0, deletions = 0;
  bool binary = false;
  std::string hidden;
  // Concerns this file alone; GitDiff has a separate flag for the whole answer, and neither is
  // derived from the other here.
  bool truncated = false;
  std::vector<Hunk> hunks;
};

struct GitStatus {
  std::string root, cwd, branch;
  bool detached = false;
  std::string upstream;
  // Zero in both does not by itself tell a branch level with its upstream from one that has none;
  // look at upstream as well.
  std::uint32_t ahead = 0, behind = 0;
  std::string head;
  std::vector<StatusFile> files;
  bool truncated = false;
};

struct GitDiff {
  std::string root;
  bool staged = false;
  std::vector<DiffFile> files;
  bool truncated = false;
};

struct GitError {
  std::string error, cwd;
};

}  // namespace varlith::core::git

namespace varlith::core::json {

template <>
struct Decl<git::StatusFile> {
  using S = git::StatusFile;
  static constexpr std::string_view name = "StatusFile";
  static constexpr auto fields =
      std::tuple{field("path", &S::path, required), field("from", &S::from),           field("staged", &S::staged),
                 field("unstaged", &S::unstaged),     field("untracked", &S::untracked), field("conflict", &S::conflict)};
};
template <>
struct Decl<git::DiffLine> {
  using L = git::DiffLine;
  // The keys "old" and "new" differ from the members they fill, since new is a C++ keyword and
  // cannot name a member.
  static constexpr std::string_view name = "DiffLine";
  static constexpr auto fields = std::tuple{field("kind", &L::kind, required), field("old", &L::old_line),
                                            field("new", &L::new_line), field("text", &L::text)};
};
template <>
struct Decl<git::Hunk> {
  static constexpr std::string_view name = "Hunk";
  static constexpr auto fields = std::tuple{field("header", &git::Hunk::header), field("lines", &git::Hunk::lines)};
};
template <>
struct Decl<git::DiffFile> {
  using F = git::DiffFile;
  static constexpr std::string_view name = "DiffFile";
  static constexpr auto fields = std::tuple{
      field("path", &F::path, required), field("from", &F::from),       field("status", &F::status),
      field("additions", &F::additions), field("deletions", &F::deletions), field("binary", &F::binary),
      field("hidden", &F::hidden),       field("truncated", &F::truncated), field("hunks", &F::hunks)};
};
template <>
struct Decl<git::GitStatus> {
  using S = git::GitStatus;
  static constexpr std::string_view name = "GitStatus";
  static constexpr auto fields = std::tuple{
      field("root", &S::root),         field("cwd", &S::cwd),     field("branch", &S::branch),
      field("detached", &S::detached), field("upstream", &S::upstream), field("ahead", &S::ahead),
      field("behind", &S::behind),     field("head", &S::head),   field("files", &S::files),
      field("truncated", &S::truncated)};
};
template <>
struct Decl<git::GitDiff> {
  using D = git::GitDiff;
  static constexpr std::string_view name = "GitDiff";
  static constexpr auto fields = std::tuple{field("root", &D::root), field("staged", &D::staged),
                                            field("files", &D::files), field("truncated", &D::truncated)};
};
template <>
struct Decl<git::GitError> {
  // The declared name is "E", not GitError, so a search for the type's name will not find text
  // built from it.
  static constexpr std::string_view name = "E";
  static constexpr auto fields =
      std::tuple{field("error", &git::GitError::error), field("cwd", &git::GitError::cwd)};
};

}  // namespace varlith::core::json
