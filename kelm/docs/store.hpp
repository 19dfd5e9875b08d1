#pragma once
// The document store: per document its text and its metadata record, made,
// updated, moved and removed under one mutex, every file written through a
// temporary sibling. Nothing is cached: every call reads the files again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/docs/links.hpp"
#include "kelm/docs/meta.hpp"

namespace kelm::docs {

// The store's errors; callers compare them with is(), never by text.
const Error& ErrEmpty();          // "empty"
const Error& ErrTooLarge();       // "larger than 1 MB"
const Error& ErrNotUTF8();        // "not UTF-8 text"
const Error& ErrNoDoc();          // "no such document"
const Error& ErrChanged();        // "changed since that version"
const Error& ErrNotFolder();      // "not a folder name"
const Error& ErrCriticFolder();   // "critic has no folders inside it: a decision goes in critic itself"
const Error& ErrNoFolder();       // "no such folder"
const Error& ErrFolderNotEmpty(); // "the folder is not empty"
const Error& ErrFolderThere();    // "a folder of that name is there already"
// The store error of a Check text ("empty", "larger than 1 MB", "not UTF-8 text").
Error CheckError(const std::string& why);

// Writes bytes to a temporary ".tmp-" sibling (mode 0600) and renames it over
// path; refuses a path that is a symbolic link.
Result<> writeFile(const std::string& path, std::string_view bytes);
// The whole file at path, which must be a regular file (no link followed) of
// at most limit bytes (ErrTooLarge past it).
Result<std::string> readRegular(const std::string& path, std::size_t limit);
// The same, for a path relative to the open folder dir.
Result<> writeFileAt(int dir, const std::string& path, std::string_view bytes);
Result<std::string> readRegularAt(int dir, const std::string& path, std::size_t limit);
// SHA-256 of the bytes, 64 lower-case hex digits.
std::string Hash(std::string_view bytes);
bool ValidID(std::string_view id);
// A new document id: 6 bytes of the time in ms, big-endian, then 6 random bytes.
std::string newID(int64_t ms);

// Where the notes of a vault-mode store lie: placing, finding, stripping and
// removing a note, for a store whose folder is a notes vault. The vault's own
// layout fills it in; a flat store has none.
class NoteLayout {
 public:
  virtual ~NoteLayout() = default;
  virtual std::string metaDir() const = 0;  // where the records lie
  // The note's vault-relative path, when the index holds one.
  virtual std::optional<std::string> notePath(const std::string& id) = 0;
  virtual Result<std::string> readText(const std::string& id) = 0;  // the note without kelm's keys
  virtual Result<> writeText(const Meta& m, std::string_view text) = 0;
  virtual void removeText(const std::string& id) = 0;
  virtual std::string scopeFolder(const std::string& notePath) = 0;
  // Moves the note into or out of the critic folder to match m; the new path when it moved.
  virtual Result<std::optional<std::string>> relocate(const Meta& m) = 0;
  // Notes made by hand: adopted (at most every 2 s unless forced), and one
  // that changed on disk brought up to date in m.
  virtual void adopt(bool force) = 0;
  virtual void fresh(Meta& m) = 0;
  virtual void sweep(int64_t nowMs) = 0;
  // The critic folder and its name claimed in the index.
  virtual Result<> ensureCritic() = 0;
};

class VaultLayout;
struct Migration;

class Store {
 public:
  // A store on the folder, in flat mode. Creates nothing.
  explicit Store(std::string dir);
  // A store on the folder: in vault mode when the folder holds a vault
  // index, else flat. Creates nothing.
  static std::shared_ptr<Store> Open(const std::string& dir);

  // Unix milliseconds; the store records every time from it.
  std::function<int64_t()> now;

  struct Added {
    Meta meta;
    bool existed = false;  // the same origin and text were there already
  };
  Result<Added> add(bool dedupe, const NewDoc& d);
  // base > 0 must be the current version; on ErrChanged current holds the record.
  Result<Meta> Update(const std::string& id, std::string_view title, std::string_view content, int64_t base,
                      Meta* current = nullptr);
  Result<Doc> Get(const std::string& id);
  Result<> Delete(const std::string& id);
  // Newest first.
  std::vector<Meta> List();

  std::vector<std::string> Folders();
  Result<std::string> MakeFolder(std::string_view folder);
  Result<> RemoveFolder(std::string_view folder);
  // The number of documents moved.
  Result<int> MoveFolder(std::string_view from, std::string_view to);
  Result<Meta> Move(const std::string& id, std::string_view folder, std::string_view title);
  // Makes sure decisions have their folder, listed even while empty.
  Result<> EnsureCritic();

  // Every document and the folder list, read under one hold of the mutex.
  struct Listing {
    std::vector<Meta> docs;
    std::vector<std::string> folders;
  };
  Listing ListAll();

  struct LinkSet {
    std::vector<OutLink> links;
    std::vector<Backlink> backlinks;
  };
  Result<LinkSet> LinksOf(const std::string& id);
  std::optional<Meta> ResolveFrom(std::string_view target, const std::string& fromID);

  const std::string& dir() const { return dir_; }
  bool vaultMode() const { return vault_ != nullptr; }

  // The vault API's view of the index, each under the mutex. The vault mode
  // is chosen when the store opens and stays while the agent runs.
  bool VaultReady() const { return vaultMode(); }
  // The index's layout and (while the layout is past 1) its folder names.
  struct VaultFacts {
    int64_t layout = 0;
    std::map<std::string, std::map<std::string, std::string>> dirs;
  };
  std::optional<VaultFacts> vaultFacts();
  // The vault path of a document's note, by its id or as a link target;
  // empty when none is found.
  std::string vaultFile(std::string_view note);
  // The document whose note lies exactly at the vault path.
  std::optional<std::string> docAt(const std::string& vaultPath);
  // The documents whose notes lie at or below the vault path: with their
  // notes (deleted), or only out of the index (trashed). Either way their
  // records go too.
  void removeBelow(const std::string& vaultPath);
  void forgetBelow(const std::string& vaultPath);
  // The notes at or below from now lie at or below to.
  void moved(const std::string& from, const std::string& to);

 private:
  friend class VaultLayout;
  friend struct Migration;

  Result<Meta> metaLocked(const std::string& id);
  std::vector<Meta> listLocked();
  Result<std::string> textLocked(const std::string& id);
  Result<> writeTextLocked(std::string_view text, const Meta& m);
  Result<> writeMetaLocked(Meta m);
  // Records written as one batch: each renamed into place unsynced, then one
  // sync of the file system for all of them (an adoption writes hundreds).
  Result<> writeMetasLocked(const std::vector<Meta>& metas);
  // A file of the records' folder (a vault's .kelm), written whole or removed.
  Result<> writeRecordLocked(const std::string& name, std::string_view bytes);
  bool removeRecordLocked(const std::string& name);
  void removeTextLocked(const std::string& id);
  std::string metaPath(const std::string& id) const;
  Result<> ensureDir();
  void sweepLocked();
  void finish(Meta& m);  // the vault's view of the note, and path
  // Each document's note path in vault mode; none in a flat store.
  const std::map<std::string, std::string>* notesLocked();
  std::vector<std::string> madeLocked();
  Result<> saveMadeLocked(std::vector<std::string> made);
  std::vector<std::string> foldersLocked(const std::vector<std::string>& made, const std::vector<Meta>& docs);
  // In vault mode the notes' aliases and the vault's other files, for the
  // resolver; each document's text (none when unreadable) in texts when given.
  std::optional<VaultFiles> vaultFilesLocked(const std::vector<Meta>& docs,
                                             std::vector<std::optional<std::string>>* texts = nullptr);

  std::string dir_;
  std::unique_ptr<NoteLayout> vault_;
  std::mutex mu_;
};

}  // namespace kelm::docs
