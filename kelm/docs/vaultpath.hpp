#pragma once
// Where a request of the vault API works and what it may name: the scope (the
// whole vault, a session folder or a window folder), the path rule that keeps
// every path inside the vault, and the file records that listings and the
// change stream give.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::docs {

// One file or folder, its path relative to a scope (or, in a scan, to the
// vault root).
struct Entry {
  std::string path;
  bool folder = false;
  int64_t mtime = 0;  // Unix milliseconds; also given as ctime
  int64_t size = 0;
  std::string sha256;               // only a snapshot fills it
  std::optional<std::string> text;  // only a snapshot asked for texts fills it
  bool operator==(const Entry&) const = default;
};
Json ToJSON(const Entry& e);
// The record of what lies at full, looked at without following a link.
std::optional<Entry> entryAt(const std::string& full, std::string path);
// The record of a file the system told about.
Entry entryOf(std::string path, const struct stat& st);

// The folder a request works in and its path inside the vault ("" for the
// whole vault).
struct Scope {
  std::string root;  // on disk
  std::string rel;
};
// The scope a "scope" query names: empty is the whole vault; otherwise one
// session folder or a session and window folder that is there as a real
// folder. None for anything else.
std::optional<Scope> scopeOf(const std::string& vault, std::string_view query);

// A path of the API on disk and inside the vault.
struct VaultPath {
  std::string file;   // on disk
  std::string vault;  // relative to the vault root ("" for the root)
};
// "not a path in the vault": a component that is empty, "." or "..", a NUL
// byte, the store's own .kelm folder, or a place that a link takes outside.
const Error& ErrNotAVaultPath();
// path relative to the scope; backslashes count as "/". A path whose first
// component is .obsidian names the vault root's .obsidian in every scope.
Result<VaultPath> resolve(const std::string& vault, const Scope& scope, std::string_view path);

// The names in a folder in byte order, "." and ".." left out; none when it
// cannot be listed.
std::optional<std::vector<std::string>> namesIn(const std::string& dir);

// Every file and folder of the scope, by path in byte order: no link, no
// .kelm folder, and in a scope the vault root's .obsidian in place of the
// scope's own.
std::vector<Entry> walkScope(const std::string& vault, const Scope& scope);
// Every file and folder of the vault by vault path, .kelm folders and links
// left out.
std::map<std::string, Entry> scanVault(const std::string& vault);

// The first component of a path is .obsidian, or a component is .trash:
// changing such a path is the owner's.
bool underConfig(std::string_view vaultPath);
// The last component ends in .md, in any case.
bool isNote(std::string_view path);
// The content type a vault file is served with.
std::string mimeOf(std::string_view path);

}  // namespace kelm::docs
