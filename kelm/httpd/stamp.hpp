#pragma once
// An ability a service may offer beside InfoAbility, found with dynamic_cast.

#include <cstdint>

namespace kelm::httpd {

// A number that moves whenever Info would answer differently, cheaper to
// have than the record: an answer given often asks for the record only once
// its stamp moved.
class StampAbility {
 public:
  virtual ~StampAbility() = default;
  virtual uint64_t InfoStamp() const = 0;
};

}  // namespace kelm::httpd
