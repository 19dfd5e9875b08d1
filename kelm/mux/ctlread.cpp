/*
 * Reads a descriptor in blocks of up to 64 KiB and cuts them at line feeds, carrying an unfinished
 * line over to the next block.
 */
#include "kelm/mux/ctlread.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kelm::mux {

std::uint64_t ReadControlLines(int fd, const std::function<void(std::string_view)>& each) {
  std::vector<char> buf(64 * 1024);
  std::string line;
  std::uint64_t count = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), std::size_t(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      // A whole line in the chunk needs no copy.
      if (line.empty()) {
        // The view is good only during the call: it points into buf, or below into line, and both
        // are reused afterwards.
        each(chunk.substr(0, nl));
      } else {
        line.append(chunk.substr(0, nl));
        each(line);
        line.clear();
      }
      ++count;
      chunk.remove_prefix(nl + 1);
    }
  }
  return count;
}

}  // namespace kelm::mux
