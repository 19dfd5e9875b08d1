#pragma once
// The walk of every folder below a vault's root: what the scan and the
// refresh hold against what they knew.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/vault/entry.hpp"
#include "desktop/vault/error.hpp"

namespace vault::internal {

// 0, 1, ... n - 1: the entries of a walk in the order listed.
std::vector<std::uint32_t> walk_order(std::size_t n);

// The paths one walk found, in one buffer: a walk of a vault that did not
// change is held against the last scan with no string of its own per entry.
class Paths {
 public:
  std::size_t size() const { return at_.size(); }
  std::string_view operator[](std::size_t i) const { return std::string_view(bytes_).substr(at_[i].first, at_[i].second); }
  // `rel` + "/" + `name`, or `name` alone at the root; gives its index.
  std::size_t add(std::string_view rel, std::string_view name);
  // The indices in byte order of their paths; equal paths keep their walk
  // order when `stable`.
  std::vector<std::uint32_t> sorted(bool stable) const;
  std::vector<std::string> strings(const std::vector<std::uint32_t>& order) const;
  // Whether the paths, in byte order, are `list`.
  bool sorted_equals(const std::vector<std::string>& list) const;
  bool operator==(const Paths&) const = default;

 private:
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> at_;  // offset and size in bytes_
};

// Every folder, other file and note below the root in the order a walk of
// one folder at a time lists them (a folder's entries as listed, then its
// last folder's, depth first), each note with its time.
struct Walk {
  Paths folders, files, notes;
  std::vector<std::optional<FileTime>> times;  // of notes[i]
  // A note named here is a link, or a file with other names: it can change
  // with nothing happening in its folder.
  bool reachable_elsewhere = false;
  // A folder below the root, or an entry of one, could not be read: only
  // another walk finds what it holds.
  bool incomplete = false;
  bool operator==(const Walk&) const = default;
};

// Hidden entries are passed over. Fails only when the root itself cannot
// be listed. With `threads` of 2 or more, a second thread lists folders
// too when this one may run on two CPUs; the walk is the same either way.
// Once `stop` is set no other folder is listed, and the walk it gives is
// of no use.
Result<Walk> walk_vault(const std::filesystem::path& root, unsigned threads = 2,
                        const std::atomic<bool>* stop = nullptr);

// What a walk would list at the vault-relative `rel`, told without listing
// a folder: a note with its time or another file. None when it would list
// nothing there (a hidden name on the way) or only a listing can tell (a
// folder, an entry it cannot stat); the caller then walks. The name is
// taken as spelt: on a file system that ignores case, a folder spelt
// otherwise on disk is not told apart.
struct Listed {
  bool note = false;
  std::optional<FileTime> time;  // of a note
};
std::optional<Listed> listed_at(const std::filesystem::path& root, std::string_view rel);

// For tests: the next listing of `rel` by a walk started on this thread fails.
void fail_next_listing(std::string rel);

}  // namespace vault::internal
