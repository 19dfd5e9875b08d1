/*
 * Walks the arguments from the left and returns the first that is neither a flag nor the value of
 * a flag listed in valueFlag.
 */
#include "kelm/cli/words.hpp"

#include <algorithm>
#include <array>

namespace kelm::cli {

bool valueFlag(std::string_view arg) {
  static constexpr std::array<std::string_view, 22> kValueFlags = {
      "--title",   "--session", "--port",    "--mux",      "--command", "--from",    "--agent", "--cwd",
      "--task",    "--name",    "--objective", "--summary", "--for",    "--timeout", "--check-in",
      "--outcome", "--resume",  "--job",     "-R",         "-o",        "--map",     "--window"};
  return std::find(kValueFlags.begin(), kValueFlags.end(), arg) != kValueFlags.end();
}

std::optional<std::size_t> commandWordIndex(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument ends the search, whatever follows it.
    if (a.empty()) return std::nullopt;
    if (valueFlag(a)) {
      // Steps over the value too: "--port 80 run" gives index 2. A value flag in last place ends
      // the loop with none.
      ++i;
      continue;
    }
    if (a[0] == '-') continue;
    return i;
  }
  return std::nullopt;
}

}  // namespace kelm::cli
