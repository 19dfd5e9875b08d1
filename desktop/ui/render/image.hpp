#pragma once
// RGBA images: what the offscreen target reads back, and PNG files through
// libpng (decoded for colour sprites, written for screenshots).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace ui {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // straight alpha, row after row
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * w + x) * 4]; }
};

kelm::Result<Image> decode_png(std::span<const uint8_t> bytes);
kelm::Result<Image> read_png(const std::string& path);
// Written to a temporary sibling and renamed over path.
kelm::Result<void> write_png(const std::string& path, const Image& image);

// Premultiplied RGBA, as colour sprites go into their atlas.
std::vector<uint8_t> premultiplied(const Image& image);

}  // namespace ui
