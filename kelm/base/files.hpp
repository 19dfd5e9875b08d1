#pragma once
// Files under the kelm home: written whole to a temporary sibling and renamed
// over the target, so a reader never sees half a file.

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <sys/types.h>

#include "kelm/base/error.hpp"

namespace kelm {

using Json = nlohmann::ordered_json;

// How write_file_atomic writes: every writer of a whole file in kelm goes
// through it, so each gets the same durability.
struct AtomicWrite {
  mode_t mode = 0644;
  // A target that is a symbolic link is refused ("<name> is a link") instead
  // of replaced.
  bool refuse_link = false;
  // The path is taken relative to this open folder.
  int dir = AT_FDCWD;
  // The temporary sibling's file name (in the target's folder), asked again
  // when a name is taken; by default "<target>.tmp<pid>.<random>". A name a
  // sweeper or a watcher of the folder knows to skip goes here.
  std::function<std::string()> temp_name;
  // Checked after the data is on disk and before the rename; its error is
  // returned and the target left as it was.
  std::function<Result<>()> before_rename;
  // The text the error of a failed create starts with (default "open <temp>").
  std::string create_context;
  // Tries of the rename: another process holding the target may make it fail
  // for a moment where the file system blocks that.
  int rename_tries = 1;
  // Whether file and folder are synced; off only for records worth less than
  // the time a sync costs on a hot path.
  bool sync = true;
};

// Writes data to a temporary sibling (created afresh, never through a link),
// syncs it, renames it over path and syncs the folder, so a reader sees the
// old file or the new one whole, and a crash after the return keeps the new.
// The parent folder must exist.
Result<> write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& how);
Result<> write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same, the content written by fill into the open temporary file.
Result<> write_file_atomic_with(const std::string& path, const std::function<Result<>(int fd)>& fill,
                                const AtomicWrite& how);
// Writes all of data to fd.
Result<> write_all(int fd, std::string_view data, const std::string& what);

// Sees each step of write_file_atomic ("sync file", "sync folder", "rename")
// with the target's path; a non-zero answer is an errno the step fails with.
// For tests; nullptr (the default) watches nothing.
using AtomicStepHook = int (*)(std::string_view step, const std::string& path);
void set_atomic_step_hook(AtomicStepHook hook);
Result<std::string> read_file(const std::string& path);
// The running program's own file, as the kernel resolved it.
Result<std::string> own_program();
// Creates the folder and its parents with the given mode; fine when it exists.
Result<> make_dirs(const std::string& path, mode_t mode = 0755);

// A lock on "<file>.lock", held across processes until it goes: two agents
// of one home each have their own in-process state, and only a lock both see
// makes a compare and the write after it one step.
class HomeLock {
 public:
  explicit HomeLock(const std::string& file) : path_(file + ".lock") {}
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  // Waits for the lock; the lock file is made (0600) when missing.
  Result<> take();

 private:
  std::string path_;
  int fd_ = -1;
};

// JSON documents are indented by two spaces and end with a newline.
std::string json_text(const Json& j);
Result<Json> read_json(const std::string& path);
Result<> write_json(const std::string& path, const Json& j, mode_t mode = 0644);
// Parses text; the error says where it stopped.
Result<Json> parse_json(std::string_view text);

}  // namespace kelm
