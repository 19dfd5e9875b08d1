#pragma once
// Files under the kelm home: written whole to a temporary sibling and renamed
// over the target, so a reader never sees half a file.

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

#include "kelm/base/error.hpp"

namespace kelm {

using Json = nlohmann::ordered_json;

// Writes data to path atomically with the given mode (fsync before the rename).
// The parent folder must exist.
Result<> write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);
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
