#pragma once
// Retired runs: a run whose work is over, or whose coordinator is gone for
// good, moves whole into the orchestration folder's "archive", stamped with
// when and why; it can be brought back, merging with a folder of the same run
// that appeared in the meantime.

#include <string>

#include "kelm/base/error.hpp"

namespace kelm::orch {

std::string ArchiveDir();
// Stamps the record retired with the reason and moves its folder into the archive.
Result<> Archive(const std::string& run, const std::string& reason);
// Brings an archived run back, merging with a live folder that holds no record.
Result<> Unarchive(const std::string& run);

// The merge steps of Unarchive.
Result<> mergeInto(const std::string& from, const std::string& into);
Result<> appendFile(const std::string& from, const std::string& to);
Result<> mergeEvents(const std::string& from, const std::string& to);

}  // namespace kelm::orch
