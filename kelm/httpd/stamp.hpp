#pragma once
// An ability a service may offer beside InfoAbility, found with dynamic_cast.

#include <cstdint>
#include <optional>

namespace kelm::httpd {

// A number that moves whenever Info would answer differently, cheaper to
// have than the record: an answer given often asks for the record only once
// its stamp moved.
class StampAbility {
 public:
  virtual ~StampAbility() = default;
  virtual uint64_t InfoStamp() const = 0;
};

// The same for a record that InfoNowAbility gives: none exactly when
// InfoNow would give none, so an answer on the server's loop can go by the
// stamp alone and copy the record only once it moved.
class StampNowAbility {
 public:
  virtual ~StampNowAbility() = default;
  virtual std::optional<uint64_t> InfoStampNow() const = 0;
};

}  // namespace kelm::httpd
