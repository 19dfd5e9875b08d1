#include "desktop/ui/render/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ui {

namespace {

// A picture's header names its size before any pixel is read: a few bytes
// of a downloaded file could otherwise ask for gigabytes.
kelm::Result<void> check_size(const char* kind, std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return kelm::fail(std::string(kind) + ": empty picture");
  if (w > kMaxImageSide || h > kMaxImageSide || w * h * 4 > kMaxImageBytes)
    return kelm::fail(std::string(kind) + ": " + std::to_string(w) + "×" + std::to_string(h) + " is larger than allowed");
  return {};
}

kelm::Result<Image> decode_jpeg(std::span<const uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return kelm::fail("jpeg: no decoder");
  struct Close {
    tjhandle h;
    ~Close() { tjDestroy(h); }
  } close{tj};
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &space) != 0)
    return kelm::fail(std::string("jpeg: ") + tjGetErrorStr2(tj));
  if (auto ok = check_size("jpeg", std::uint64_t(std::max(w, 0)), std::uint64_t(std::max(h, 0))); !ok)
    return kelm::fail(ok.error());
  Image out{w, h, std::vector<uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), out.rgba.data(), w, 0, h, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0)
    return kelm::fail(std::string("jpeg: ") + tjGetErrorStr2(tj));
  return out;
}

struct GifSource {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
};
int gif_read(GifFileType* f, GifByteType* to, int n) {
  auto* src = static_cast<GifSource*>(f->UserData);
  std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(to, src->bytes.data() + src->at, take);
  src->at += take;
  return int(take);
}

// The first frame over the logical screen, its transparent index as alpha.
kelm::Result<Image> decode_gif(std::span<const uint8_t> bytes) {
  GifSource src{bytes};
  int err = 0;
  GifFileType* f = DGifOpen(&src, gif_read, &err);
  if (!f) return kelm::fail(std::string("gif: ") + GifErrorString(err));
  struct Close {
    GifFileType* f;
    ~Close() {
      int e = 0;
      DGifCloseFile(f, &e);
    }
  } close{f};
  if (auto ok = check_size("gif", std::uint64_t(std::max(f->SWidth, 0)), std::uint64_t(std::max(f->SHeight, 0))); !ok)
    return kelm::fail(ok.error());
  if (DGifSlurp(f) != GIF_OK || f->ImageCount < 1) return kelm::fail(std::string("gif: ") + GifErrorString(f->Error));
  const SavedImage& frame = f->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : f->SColorMap;
  if (!map) return kelm::fail("gif: no colour map");
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(f, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  const int w = f->SWidth, h = f->SHeight;
  Image out{w, h, std::vector<uint8_t>(std::size_t(w) * std::size_t(h) * 4, 0)};
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; y++)
    for (int x = 0; x < d.Width; x++) {
      int tx = d.Left + x, ty = d.Top + y;
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      int index = frame.RasterBits[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)];
      if (index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      uint8_t* px = &out.rgba[(std::size_t(ty) * std::size_t(w) + std::size_t(tx)) * 4];
      px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
    }
  return out;
}

kelm::Result<Image> decode_webp(std::span<const uint8_t> bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return kelm::fail("webp: not a picture");
  if (auto ok = check_size("webp", std::uint64_t(std::max(w, 0)), std::uint64_t(std::max(h, 0))); !ok)
    return kelm::fail(ok.error());
  Image out{w, h, std::vector<uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return kelm::fail("webp: the picture does not decode");
  return out;
}

bool starts_with(std::span<const uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

kelm::Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return kelm::fail(std::string("png: ") + img.message);
  if (auto ok = check_size("png", img.width, img.height); !ok) {
    png_image_free(&img);
    return kelm::fail(ok.error());
  }
  img.format = PNG_FORMAT_RGBA;
  Image out{int(img.width), int(img.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return kelm::fail("png: " + msg);
  }
  return out;
}

kelm::Result<Image> decode_image(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
  return kelm::fail("not a picture");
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
