/*
 * Works from the environment alone; trailing slashes are cut from HOME, so /home/u/ gives
 * /home/u/.varlith.
 */
#include "kelm/home/home.hpp"

#include <cstdlib>

namespace kelm::home {

std::string Dir() {
  const char* v = std::getenv("VARLITH_HOME");
  if (v && *v) return v;
  const char* h = std::getenv("HOME");
  std::string base = (h && *h) ? h : ".";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == ".") return ".varlith";
  // Joining would give two leading slashes.
  if (base == "/") return "/.varlith";
  return base + "/.varlith";
}

}  // namespace kelm::home
