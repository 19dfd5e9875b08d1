/*
 * Finds one variable of another process, first in /proc and, when that cannot be read, in what ps
 * prints.
 */
#include "kelm/restore/env.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "kelm/base/subprocess.hpp"

namespace kelm::restore {

std::string envOf(int pid, std::string_view name) {
  if (pid <= 0 || name.empty()) return "";
  // The "=" makes the match whole: KELM_ENV= does not fit an entry KELM_ENV_PROBE=1.
  std::string prefix = std::string(name) + "=";
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (in) {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) {
      std::size_t at = 0;
      while (at < all.size()) {
        // Entries end in NUL, so values may hold blanks; a last one without its NUL runs to the
        // end.
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        std::string_view entry(all.data() + at, end - at);
        if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
        at = end + 1;
      }
      return "";
    }
  }
  RunOptions o;
  o.argv = {"ps", "eww", "-o", "command=", "-p", std::to_string(pid)};
  o.timeout = std::chrono::seconds(2);
  auto r = run(o);
  if (!r || r->exit_code != 0) return "";
  std::istringstream words(r->out);
  for (std::string w; words >> w;)
    if (w.starts_with(prefix)) return w.substr(prefix.size());
  return "";
}

}  // namespace kelm::restore
