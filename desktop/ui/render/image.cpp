#include "desktop/ui/render/image.hpp"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ui {

kelm::Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return kelm::fail(std::string("png: ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  Image out{int(img.width), int(img.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return kelm::fail("png: " + msg);
  }
  return out;
}

kelm::Result<Image> read_png(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return kelm::fail("png: cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

kelm::Result<void> write_png(const std::string& path, const Image& image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(image.w);
  img.height = png_uint_32(image.h);
  img.format = PNG_FORMAT_RGBA;
  std::string tmp = path + ".tmp";
  if (!png_image_write_to_file(&img, tmp.c_str(), 0, image.rgba.data(), 0, nullptr)) {
    std::remove(tmp.c_str());
    return kelm::fail(std::string("png: ") + img.message);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return kelm::fail(kelm::Error::sys(errno, "png: rename " + path));
  return {};
}

std::vector<uint8_t> premultiplied(const Image& image) {
  std::vector<uint8_t> out(image.rgba.size());
  for (size_t i = 0; i < out.size(); i += 4) {
    unsigned a = image.rgba[i + 3];
    for (int c = 0; c < 3; c++) out[i + c] = uint8_t((image.rgba[i + c] * a + 127) / 255);
    out[i + 3] = uint8_t(a);
  }
  return out;
}

void paint_image(Scene& scene, Atlas& color, uint64_t key, const Image& image, const Rect& bounds, float opacity) {
  auto tile = color.get(key, [&] { return Atlas::Raster{image.w, image.h, premultiplied(image)}; });
  if (!tile) return;
  float s = scene.scale();
  scene.add(ColorSprite{{bounds.x * s, bounds.y * s, bounds.w * s, bounds.h * s}, *tile, opacity});
}

}  // namespace ui
