/*
 * Decides from the environment whether the character type is already UTF-8, and sets LC_CTYPE when
 * it is not.
 */
#include "kelm/mux/locale.hpp"

#include <cstdlib>

namespace kelm::mux {

bool utf8Locale(const std::function<std::string(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string v = getenv(name);
    // An empty value counts as unset, so an empty LC_ALL leaves the decision to LC_CTYPE.
    if (v.empty()) continue;
    for (auto& c : v)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return v.find("UTF-8") != std::string::npos || v.find("UTF8") != std::string::npos;
  }
  return false;
}

void EnsureUTF8() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  if (!utf8Locale(env)) setenv("LC_CTYPE", "C.UTF-8", 1);
}

}  // namespace kelm::mux
