#pragma once
// File work inside the vault through folder descriptors. Every component of a
// vault path is opened from the folder before it without following a
// symbolic link, and the work is then done relative to the last folder
// opened. A folder swapped for a link while a request runs refuses the path
// (ErrNotAVaultPath), so nothing is read, written, moved or removed outside
// the vault, whatever the path rule saw a moment before.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::docs {

struct VaultSpot;

// An open folder, closed when it goes.
class VaultFolder {
 public:
  // The folder at path itself, links followed: where the vault lies is the
  // person's choice, what lies below it is not.
  static Result<VaultFolder> open(const std::string& path);

  VaultFolder(VaultFolder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  VaultFolder& operator=(VaultFolder&& o) noexcept;
  VaultFolder(const VaultFolder&) = delete;
  VaultFolder& operator=(const VaultFolder&) = delete;
  ~VaultFolder();

  // The folder rel ("/"-separated, "" for this one) below this one; with
  // make, missing folders are made with mode 0700.
  Result<VaultFolder> sub(std::string_view rel, bool make = false) const;
  // The folder holding rel (made as by sub) and rel's last component.
  Result<VaultSpot> spot(std::string_view rel, bool make = false) const;

  // What is at name, not following a link.
  std::optional<struct stat> stat(const std::string& name) const;
  // The names in this folder in byte order, "." and ".." left out.
  std::optional<std::vector<std::string>> names() const;
  // As readRegular and writeFile, for name in this folder.
  Result<std::string> read(const std::string& name, std::size_t limit) const;
  Result<> write(const std::string& name, std::string_view bytes) const;
  // Removes name with everything below it (a link itself, never what it
  // names); nothing there is no failure.
  Result<> remove(const std::string& name) const;
  // Removes name when it is an empty folder (removeEmpty) or anything but a
  // folder (removeFile); false when nothing was removed.
  bool removeEmpty(const std::string& name) const;
  bool removeFile(const std::string& name) const;
  Result<> move(const std::string& name, const VaultFolder& to, const std::string& toName) const;

  int fd() const { return fd_; }

 private:
  explicit VaultFolder(int fd) : fd_(fd) {}
  Result<> removeAt(const std::string& name, int depth) const;
  int fd_ = -1;
};

struct VaultSpot {
  VaultFolder dir;
  std::string name;
};

// The spot of rel below the folder root, as VaultFolder::spot.
Result<VaultSpot> spotBelow(const std::string& root, std::string_view rel, bool make = false);
// The file rel below root, read as readRegular reads.
Result<std::string> readBelow(const std::string& root, std::string_view rel, std::size_t limit);
// The folder rel below root with every missing folder made.
Result<> makeDirsBelow(const std::string& root, std::string_view rel);
// The file rel below root written whole, its missing folders made.
Result<> writeBelow(const std::string& root, std::string_view rel, std::string_view bytes);
// What is at rel below root, not following a link anywhere.
std::optional<struct stat> statBelow(const std::string& root, std::string_view rel);
// Removes the file (never a folder) rel below root; false when nothing was removed.
bool removeFileBelow(const std::string& root, std::string_view rel);

}  // namespace kelm::docs
