// kelm-seal <device public key text>: the sealed text of standard input for
// that device, as the agent sends it to the account's devices.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "kelm/watch/seal.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelm-seal <device public key text>\n", stderr);
    return 2;
  }
  auto key = kelm::watch::ParsePublicKey(argv[1]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  std::string plaintext((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto sealed = kelm::watch::Seal(*key, plaintext);
  if (!sealed) {
    std::fprintf(stderr, "%s\n", sealed.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", sealed->c_str());
  return 0;
}
