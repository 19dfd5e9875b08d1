#pragma once
// RGBA images: what the offscreen target reads back, PNG files through
// libpng (decoded for colour sprites, written for screenshots), and the
// pictures downloads bring (PNG, JPEG, GIF, WebP), bounded in size.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "desktop/ui/render/atlas.hpp"
#include "kelm/base/error.hpp"

namespace ui {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // straight alpha, row after row
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * w + x) * 4]; }
};

// No side past 4096 px and no more than 64 MiB of pixels, checked against
// the header before any pixel buffer is made.
inline constexpr std::uint64_t kMaxImageSide = 4096;
inline constexpr std::uint64_t kMaxImageBytes = 64ull << 20;

kelm::Result<Image> decode_png(std::span<const uint8_t> bytes);
// PNG, JPEG, the first frame of a GIF, WebP, an uncompressed BMP or an SVG
// document, told apart by their first bytes; anything else is "not a
// picture".
kelm::Result<Image> decode_image(std::span<const uint8_t> bytes);
kelm::Result<Image> read_png(const std::string& path);
// Written to a temporary sibling and renamed over path.
kelm::Result<void> write_png(const std::string& path, const Image& image);

// Premultiplied RGBA, as colour sprites go into their atlas.
std::vector<uint8_t> premultiplied(const Image& image);

// Draws the image into bounds (logical pixels) as a colour sprite, through
// the colour atlas under key (derive it from the image's identity, so that
// one image is uploaded once).
void paint_image(Scene& scene, Atlas& color, uint64_t key, const Image& image, const Rect& bounds, float opacity = 1);

}  // namespace ui
