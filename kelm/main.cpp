#include <cstdio>

#include "kelm/mux/locale.hpp"

int main() {
  kelm::mux::EnsureUTF8();
  std::puts("kelm: nothing here yet");
  return 0;
}
