/*
 * Turns a typed name into an outcome value and changes no view state, so acting on it is left to
 * the caller. The move check beside it compares two paths as plain text.
 */
#include "desktop/app/views/docs/naming.hpp"

#include "desktop/core/files.hpp"
#include "desktop/vault/md/paths.hpp"

namespace varlith::docs {

namespace {

std::string joined(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

}  // namespace

NamingOutcome submitted_name(NamingKind kind, std::string_view text, std::string_view entered) {
  std::string_view name = core::trim_unicode_space(entered);
  if (name.empty()) return naming::Nothing{};
  // Returned ahead of the path check, so a title may hold slashes.
  if (kind == NamingKind::RenameDoc) return naming::RenameDoc{std::string(text), std::string(name)};
  std::string wanted;
  if (kind == NamingKind::NewFolder) {
    wanted = joined(text, name);
  } else {
    auto cut = text.rfind('/');
    std::string_view parent = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
    // A typed slash makes it a path from the top: a/b renamed to c gives a/c, to b/c gives b/c.
    wanted = name.find('/') != std::string_view::npos ? std::string(name) : joined(parent, name);
  }
  auto path = vault::md::sanitize_vault_path(wanted);
  if (!path) return naming::NotAFolderName{};
  if (kind == NamingKind::NewFolder) return naming::MakeFolder{std::move(*path)};
  return naming::MoveFolder{std::string(text), std::move(*path)};
}

bool folder_move_allowed(std::string_view from, std::string_view to) {
  if (to == from) return false;
  // The slash keeps ab from counting as inside a.
  return !(to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/');
}

}  // namespace varlith::docs
