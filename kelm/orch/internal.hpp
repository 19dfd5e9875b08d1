#pragma once
// What the files of the orchestration package share among themselves.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::orch {

// The names of the run folders in a folder, in name order.
std::vector<std::string> runFolders(const std::string& dir);
// The longest event line a reader takes, in bytes before its line feed. A
// longer one is skipped and the reading goes on with the next line.
constexpr std::size_t maxEventLine = 65536;

// Writes all of data to fd; 0, or the errno of the failed write.
int writeAll(int fd, std::string_view data);

struct Event;
// The events of one log file, as ReadEvents reads them.
std::vector<Event> readEventsAt(const std::string& path);

}  // namespace kelm::orch
