#pragma once
// Entries found by a key that lives elsewhere (a row's own id, a group's
// texts), in one open-addressed table of their places and hashes. An index
// of thousands of rows costs two allocations rather than one a row, and a
// probe reads a row only when its hash matched, so the table stays small
// enough to be read from cache however large the rows are.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varlith {

class PlaceTable {
 public:
  // Room for `entries` places without growing.
  void reserve(std::size_t entries) {
    std::size_t size = 16;
    while (size < 2 * entries) size *= 2;
    if (size > slots_.size()) rehash(size);
  }
  // The place held for the key whose hash is `hash` and which `same` tells
  // apart by a place, else `place`, now held for it.
  template <class Same>
  std::uint32_t try_emplace(std::size_t hash, std::uint32_t place, Same&& same) {
    if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.place == 0) {
        s = {tag, place + 1};
        used_++;
        return place;
      }
      if (s.tag == tag && same(s.place - 1)) return s.place - 1;
    }
  }
  template <class Same>
  std::optional<std::uint32_t> find(std::size_t hash, Same&& same) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.place == 0) return std::nullopt;
      if (s.tag == tag && same(s.place - 1)) return s.place - 1;
    }
  }
  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = 0;  // the place plus one, 0 for a free slot
  };
  // The hash's low half: it chose the slot, so it is all a larger table
  // needs to place it again, and beyond the slot's own bits it tells most
  // keys apart before a place is read.
  static std::uint32_t tag_of(std::size_t hash) { return std::uint32_t(hash); }
  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (const Slot& s : old) {
      if (s.place == 0) continue;
      std::size_t at = s.tag & mask;
      while (slots_[at].place != 0) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace varlith
