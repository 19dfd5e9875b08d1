#include "desktop/core/channel.hpp"

#include <random>

namespace varlith::core {

std::size_t random_below(std::size_t n) {
  // xorshift64*, seeded once per thread.
  thread_local std::uint64_t x = [] {
    std::random_device rd;
    std::uint64_t s = (std::uint64_t(rd()) << 32) ^ rd();
    return s ? s : 0x9e3779b97f4a7c15ull;
  }();
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const auto r = static_cast<std::uint32_t>((x * 0x2545f4914f6cdd1dull) >> 32);
  return static_cast<std::size_t>((std::uint64_t(r) * n) >> 32);
}

}  // namespace varlith::core
