#pragma once
// The notes vault as a document store: the index of where each document's
// note lies, the rules that place and name notes by session and window, and
// the finding of a note again after the person moved it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/docs/meta.hpp"
#include "kelm/docs/store.hpp"

namespace kelm::docs {

// A name for a file or folder of the vault: no path or control characters,
// no leading dot, at most 200 bytes.
std::string SafeName(std::string_view text);

// One step of a document's vault folder: a session or window looked up in
// the index, or a fixed folder name.
struct PlacePart {
  std::string key, name;
  bool literal = false;
};
std::vector<PlacePart> places(const Meta& m);
// The note's wanted file name, ending in .md.
std::string noteName(const Meta& m);

// Whether something stands at a vault path (relative to the root).
using Taken = std::function<bool(const std::string& rel)>;

struct VaultIndex {
  int64_t layout = 2;
  std::map<std::string, std::string> docs;                          // id to note path
  std::map<std::string, std::map<std::string, std::string>> dirs;   // parent to (key to folder name)
  std::map<std::string, std::map<std::string, int64_t>> names;      // folder to (lower-case name to next number)

  static VaultIndex fresh();  // layout 2, critic claimed at the root
  Result<> save(const std::string& vault) const;
  Json toJSON() const;
  // The folder a document is filed in, claiming folder names on the way.
  std::string folderFor(const Taken& dirTaken, const Meta& m);
  // A name not yet claimed in the folder, numbered " (n)" before ext when it must be.
  std::string claim(const std::string& folder, const std::string& name, std::string_view ext, const Taken& taken);
  void handed(const std::string& folder, const std::string& name);
  // The session folder, or session and window folder, a note lies in; empty
  // for the root, critic and the person's own folders.
  std::string scopeFolder(const std::string& notePath) const;
};

// The vault's index and true, or none: missing, unreadable, too large,
// undecodable or layout 0. Note paths that are not clean and relative are
// dropped, and so are folder names that are not one plain name.
std::optional<VaultIndex> readIndex(const std::string& vault);

// Where a document would be filed (nothing claimed), and whether the vault
// has an index.
std::pair<std::string, bool> FolderOf(const std::string& vault, const Meta& m);

// Removes the folder and its emptied parents up to the vault, never the
// vault itself or critic.
void pruneDirs(const std::string& vault, const std::string& folder);

// Clean, relative, every part a real name.
bool cleanRelative(std::string_view p);

// The regular files below root, their paths relative to it in byte order;
// no link is followed and no folder entered that enter() refuses (given the
// folder's relative path and its name).
std::vector<std::string> walkVault(const std::string& root,
                                   const std::function<bool(const std::string& rel, const std::string& name)>& enter);

// A store's notes in a vault. Every call runs with the store's mutex held.
class VaultLayout final : public NoteLayout {
 public:
  VaultLayout(Store& store, VaultIndex index);

  std::string metaDir() const override;
  std::optional<std::string> notePath(const std::string& id) override;
  Result<std::string> readText(const std::string& id) override;
  Result<> writeText(const Meta& m, std::string_view text) override;
  void removeText(const std::string& id) override;
  std::string scopeFolder(const std::string& notePath) override { return idx_.scopeFolder(notePath); }
  Result<std::optional<std::string>> relocate(const Meta& m) override;
  void adopt(bool force) override { adoptLocked(force); }
  void fresh(Meta& m) override { freshLocked(m); }
  void sweep(int64_t nowMs) override;
  Result<> ensureCritic() override;

  struct Note {
    std::string full, rel, bytes;  // rel: the note's vault path
  };
  // The document's note: by the index, else by a rescan of the vault, else
  // (a hand-made note) by an adoption scan. A note that the last walk, less
  // than 2 s ago, missed too is not looked for again unless forced.
  Result<Note> fileLocked(const std::string& id, bool force = false);
  // The regular files of the walk, vault paths in byte order.
  std::vector<std::string> rescanLocked();
  // The vault's files that are not notes, as the vault library lists them:
  // hidden entries left out, in byte order.
  std::vector<std::string> otherFilesLocked() const;
  void adoptLocked(bool force);
  // A record for a hand-made note, added to the batch adoptLocked writes.
  void adoptOneLocked(const std::string& rel, const std::string& text, int64_t mod, std::vector<Meta>& batch);
  // The records an adoption wrote before it could save the index (it was
  // stopped): by their text's digest and name, each once.
  std::map<std::string, std::string> unindexedLocked();
  void freshLocked(Meta& m);
  Result<std::string> placeLocked(const Meta& m);

  bool vaultTaken(const std::string& rel) const;
  bool vaultDirTaken(const std::string& rel) const;
  Taken taken() const;
  Taken dirTaken() const;
  std::map<std::string, std::map<std::string, std::string>> dirsCopy() const;

  VaultIndex& index() { return idx_; }
  void setIndex(VaultIndex idx) { idx_ = std::move(idx); }
  const std::string& root() const { return root_; }

 private:
  std::optional<Note> tryLocked(const std::string& id, const std::string* source);

  Store& store_;
  std::string root_;
  VaultIndex idx_;
  int64_t adopted_ = 0;
  struct Walk {
    int64_t at = 0;
    std::set<std::string> missed;  // the ids whose notes it did not find
  };
  std::optional<Walk> walked_;
};

}  // namespace kelm::docs
