#pragma once
// Copies of run files (a worker's task, files sent to it, a reader's changes
// file) inside the worker's repository, where a coding agent confined to its
// working tree can read them. Every copy is noted in the run's folder, so
// archiving can take the copies away and bringing the run back can put them
// back.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelm::orch {

// Writes content at <base>/<run>/<rel> inside the repository that holds the
// worker folder; the copy's path, or empty when no copy was made (the
// caller then keeps pointing at the run folder's own file).
std::string ProjectCopy(const std::string& workerFolder, const std::string& run, const std::string& rel,
                        std::string_view content);

// Removes the unchanged copies noted in the (archived) run folder, and the
// folders they leave empty.
void removeCopies(const std::string& run, const std::string& runFolder);
// Writes back the noted copies of the live run folder that are missing, while
// their repository is still there.
void restoreCopies(const std::string& run);

struct copyNote {
  std::string path;
  std::string rel;
};

void noteCopy(const std::string& run, const std::string& rel, const std::string& copyPath);
// The first note of each copy, in file order.
std::vector<copyNote> readCopies(const std::string& runFolder);
// The folder the copy lives under (".kelm", or "kelm" in a ".git" folder),
// when the note has the form of one of ours.
std::optional<std::string> copyBase(const std::string& copyPath, const std::string& rel, const std::string& run);
// Whether path is the folder or lies inside it, links resolved.
bool inside(const std::string& path, const std::string& folder);
// Makes sure the repository's exclude file lists "/.kelm/".
bool excludeKELM(const std::string& folder);

}  // namespace kelm::orch
