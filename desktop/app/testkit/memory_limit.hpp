#pragma once
// For tests: a driver started under a memory limit, so that an input that
// makes it grow without bound ends it instead of the machine. Under
// AddressSanitizer, whose shadow memory no address-space limit allows, the
// sanitizer's own resident-size limit is used; elsewhere prlimit's.

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app/testkit/driver.hpp"

namespace desk_test {

inline void limit_memory(std::vector<std::string>& argv, Env& env, std::size_t megabytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)argv;
  std::string options;
  if (auto it = env.find("ASAN_OPTIONS"); it != env.end() && it->second) options = *it->second;
  else if (const char* o = std::getenv("ASAN_OPTIONS")) options = o;
  if (!options.empty()) options += ":";
  env["ASAN_OPTIONS"] = options + "hard_rss_limit_mb=" + std::to_string(megabytes);
#else
  (void)env;
  argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(megabytes << 20), "--"});
#endif
}

}  // namespace desk_test
