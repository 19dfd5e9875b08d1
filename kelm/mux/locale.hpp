#pragma once

#include <functional>
#include <string>

namespace kelm::mux {

// Makes the character type UTF-8 for this process and every child it starts,
// so the multiplexers draw wide characters. Only LC_CTYPE is ever changed.
void EnsureUTF8();

// Whether the locale in force names UTF-8: the first of LC_ALL, LC_CTYPE and
// LANG that is set decides alone. getenv returns "" for an unset variable.
bool utf8Locale(const std::function<std::string(const char*)>& getenv);

}  // namespace kelm::mux
