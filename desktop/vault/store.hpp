#pragma once
// The in-memory index of one vault folder and the operations on one note
// file. Every operation runs on the thread of the vault's one owner; paths
// are vault-relative texts with "/" between components.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/entry.hpp"
#include "desktop/vault/error.hpp"

namespace vault {

struct Vault {
  std::filesystem::path root;          // absolute
  std::vector<std::string> files;      // every other file, sorted by bytes
  std::vector<std::string> folders;    // all folders below the root, sorted by bytes
  std::map<std::string, NoteEntry> notes;
};

struct NoteText {
  std::string text;
  std::optional<FileTime> modified;
};

// The most of one note that is read; a larger note is indexed with no text.
inline constexpr std::size_t kMaxNoteSize = std::size_t(16) << 20;

// Checks that `root` names a folder (a link to one counts) and runs the first refresh.
Result<Vault> open_vault(const std::filesystem::path& root);
// Rebuilds the lists and the map from disk, reading only the notes whose
// time changed; on error the vault is left as it was.
Result<bool> refresh_vault(Vault& vault);
// What the change scan found of a vault folder: its lists as refresh_vault
// makes them and each note's time, with the entry of each note it read and,
// once texts are asked for, each note's text as the search reads it. Made
// in a job and shared between jobs and the vault's owner; never changed but for `walked`.
struct SearchText;
namespace internal {
struct Walk;
}
struct ScannedNote {
  std::optional<FileTime> mtime;
  std::shared_ptr<const NoteEntry> entry;  // none for a note the scan did not read
  std::shared_ptr<const SearchText> text;
};
struct VaultScan {
  std::vector<std::string> folders, files;
  std::map<std::string, ScannedNote, std::less<>> notes;
  bool texts = false;     // every note has its text
  std::size_t reads = 0;  // notes this scan read
  // What differs from the scan this one was made from: the notes that came
  // or took another time, the notes that went, and whether the lists of
  // folders and other files changed. A scan made from none changed them all.
  std::vector<std::string> changed, removed;
  bool lists_changed = true;
  // The walk that last found it, as listed: a walk that lists the same in
  // the same order finds it with nothing sorted or compared. The one part
  // set after it is made, by whichever job walked.
  mutable std::atomic<std::shared_ptr<const internal::Walk>> walked;
};
// The vault as its index stands, each note with its entry, for the first
// scan to compare with.
std::shared_ptr<const VaultScan> scan_of(const Vault& vault);
// Walks the folder as refresh_vault does and reads the notes new or changed
// since `last` (with `texts`, also each note it has no text of yet): `last`
// itself when it found nothing else. It reads only the disk and `last`, so
// it may run on any thread; it fails as refresh_vault does. With a watch
// of the folder that says nothing changed since the walk that made `last`,
// it walks nothing and gives `last`. Once `stop` is set (its owner is
// going) it lists and reads no more and fails with "stopped".
class ChangeWatch;
Result<std::shared_ptr<const VaultScan>> scan_vault(const std::filesystem::path& root,
                                                    std::shared_ptr<const VaultScan> last, bool texts,
                                                    ChangeWatch* watch = nullptr,
                                                    const std::atomic<bool>* stop = nullptr);
// Brings the vault's index to what the scan found, as refresh_vault would:
// a note whose time the vault has keeps its entry, the others take the
// scan's. Whether anything changed, by refresh_vault's rule.
bool apply_scan(Vault& vault, const VaultScan& scan);
// apply_scan for a vault that stands where the scan this one was made from
// left it: only the notes and lists the scan found changed are touched. A
// scan that is its own `last` (it found nothing) is not applied again.
bool apply_scan_changes(Vault& vault, const VaultScan& scan);

// Files read and folders listed by the vault library on the calling thread,
// for the tests that hold a thread to reading nothing.
struct ThreadIo {
  std::size_t reads = 0, listings = 0;
};
ThreadIo io_on_this_thread();
// For tests: the next listing of the vault-relative folder `rel` on the
// calling thread fails, as a full descriptor table would make it fail.
void fail_next_listing_on_this_thread(std::string rel);

Result<NoteText> read_note(const Vault& vault, std::string_view path);
// Writes only when the file's time still equals `expected` (when given);
// gives the note's new time.
Result<std::optional<FileTime>> save_note(Vault& vault, std::string_view path, std::string_view text,
                                          std::optional<FileTime> expected);
// A new note named after the title in `folder`; gives its path.
Result<std::string> create_note(Vault& vault, std::string_view folder, std::string_view title, std::string_view text);
// Moves the note flat into ".trash" in the vault folder.
Result<void> trash_note(Vault& vault, std::string_view path);

}  // namespace vault
