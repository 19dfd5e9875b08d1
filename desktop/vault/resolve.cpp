#include "desktop/vault/resolve.hpp"

#include <algorithm>
#include <tuple>

#include "desktop/vault/md/text.hpp"

namespace vault {

namespace text = md::text;

namespace {
std::string_view folder_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether a link's name ends in the extension of a file that is not a note
// (diagram.png); any other dot is part of a note's name (G.I. Joe fallacy,
// Notes 2.0).
bool names_a_file(std::string_view name) {
  static constexpr std::string_view known[] = {
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif",         // pictures
      "mp3", "wav", "m4a", "ogg", "flac", "3gp",                         // sound
      "mp4", "webm", "ogv", "mov", "mkv",                                // video
      "pdf", "canvas",
  };
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = text::lower(name.substr(dot + 1));
  return std::find(std::begin(known), std::end(known), ext) != std::end(known);
}
}  // namespace

Resolver::Resolver(const Vault& vault) : vault_(vault) {
  auto add = [&](const std::string& path) {
    std::string lower = text::lower(path);
    std::vector<const std::string*>& whole = tails_[lower];
    if (whole.empty() || whole.back() != &path) whole.push_back(&path);
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      auto& list = tails_[lower.substr(slash + 1)];
      if (list.empty() || list.back() != &path) list.push_back(&path);
    }
  };
  for (const auto& [path, entry] : vault.notes) add(path);
  for (const std::string& f : vault.files) add(f);
  for (const auto& [path, entry] : vault.notes)
    for (const std::string& alias : entry.aliases) {
      auto& list = aliases_[text::lower(alias)];
      if (list.empty() || list.back() != &path) list.push_back(&path);
    }
}

std::optional<std::string> Resolver::resolve(const NoteLink& link, std::string_view from) const {
  std::string_view t = text::trim(link.target);
  if (t.empty()) {
    if (vault_.notes.contains(std::string(from))) return std::string(from);
    return std::nullopt;
  }
  while (t.starts_with('/')) t.remove_prefix(1);
  std::string_view name = t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1);
  std::vector<std::string> candidates;
  if (!names_a_file(name))
    candidates = {std::string(t) + ".md", std::string(t)};
  else
    candidates = {std::string(t)};
  auto in_files = [&](const std::string& p) { return std::binary_search(vault_.files.begin(), vault_.files.end(), p); };
  if (t.find('/') != std::string_view::npos) {
    for (const std::string& c : candidates) {
      if (vault_.notes.contains(c) || in_files(c)) return c;
      std::string joined = std::string(folder_of(from)) + "/" + c;
      if (auto p = normalize_vault_path(joined)) {
        if (vault_.notes.contains(*p) || in_files(*p)) return *p;
      }
    }
  }
  std::vector<const std::string*> found;
  for (const std::string& c : candidates) {
    auto it = tails_.find(text::lower(c));
    if (it == tails_.end()) continue;
    for (const std::string* p : it->second)
      if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  }
  if (found.empty()) {
    auto it = aliases_.find(text::lower(t));
    if (it != aliases_.end()) found = it->second;
  }
  if (found.empty()) return std::nullopt;
  std::string_view from_folder = folder_of(from);
  auto key = [&](const std::string* p) { return std::tuple(folder_of(*p) != from_folder, p->size(), std::string_view(*p)); };
  return **std::min_element(found.begin(), found.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
}

std::optional<std::string> resolve_link(const Vault& vault, const NoteLink& link, std::string_view from) {
  return Resolver(vault).resolve(link, from);
}

}  // namespace vault
