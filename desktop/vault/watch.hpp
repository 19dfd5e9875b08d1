#pragma once
// The kernel's change notifications over the folders of one vault, so that
// a change scan of a vault nobody touched walks nothing. Where they cannot
// be trusted (none to be had, a folder the kernel would not watch, events
// lost, the root replaced, a folder whose changes can come from another
// machine, a note that can change through a name outside its folder),
// every scan walks, as it would with no watch. Made on any thread without
// touching the disk; used by one thread at a time (the scan's job).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vault {

struct VaultScan;

class ChangeWatch {
 public:
  explicit ChangeWatch(std::filesystem::path root);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Whether the disk is as the walk that made `last` found it: that walk
  // was the last one followed here, every folder of it is watched and no
  // event of a name a walk lists came since. Reads the pending events
  // without waiting. A false answer means the caller walks now, so the
  // events read here are then spent.
  bool unchanged_since(const VaultScan& last);
  // After a walk that made `scan`: its folders not watched yet get their
  // watch. `walk_again`: the next scan walks whatever the events say, as
  // when a note it found is a link, or a file with other names, whose
  // changes need not touch its folder, or a folder could not be read.
  void walked(const std::shared_ptr<const VaultScan>& scan, bool walk_again);
  // What the kernel's queue overflowing does: every event so far counts as
  // lost. For tests.
  void lose_events();

 private:
  void reset();
  bool open();
  void read_events();

  std::filesystem::path root_;
  int fd_ = -1;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::vector<std::string> watched_;  // vault-relative, sorted by bytes; "" is the root
  bool stale_ = true;                 // something may have changed since the last walk
  bool unwatched_ = false;            // a folder of the last walk has no watch
  bool elsewhere_ = false;            // the last walk asked for another
  bool refused_ = false;              // the kernel would not watch a folder: no more watches
  std::weak_ptr<const VaultScan> witnessed_;
};

}  // namespace vault
