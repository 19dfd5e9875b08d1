/*
 * Decodes pictures into images of plain RGBA, four bytes a pixel with the top row first, and also
 * writes PNG files and paints images through the atlas. decode_image picks a decoder by the
 * leading bytes, and each decoder passes the picture's size through check_size before it allocates
 * room for the pixels. Alpha stays unmultiplied in an Image; paint_image multiplies it in, and
 * only when the atlas misses the key.
 */
#include "desktop/ui/render/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#ifdef UI_HAVE_RSVG
#include <cairo.h>
#include <librsvg/rsvg.h>

#include "kelm/base/shared_library.hpp"
#endif

#include <algorithm>
#include <cmath>
#include <string_view>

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
  // The sides are tested first, so the product is formed only from sides within the limit and not
  // from two huge 32-bit values out of a header.
  if (w > kMaxImageSide || h > kMaxImageSide || w * h * 4 > kMaxImageBytes)
    return kelm::fail(std::string(kind) + ": " + std::to_string(w) + "×" + std::to_string(h) + " is larger than allowed");
  return {};
}

kelm::Result<Image> decode_jpeg(std::span<const uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return kelm::fail("jpeg: no decoder");
  // Frees the decoder on every way out below, failures included.
  struct Close {
    tjhandle h;
    ~Close() { tjDestroy(h); }
  } close{tj};
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &space) != 0)
    return kelm::fail(std::string("jpeg: ") + tjGetErrorStr2(tj));
  // A negative size becomes 0 here and is turned down as empty; cast directly to unsigned it would
  // be enormous.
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
// giflib calls this for more bytes. at never passes the end, because take is cut to what is left;
// once nothing is left it returns 0, which giflib takes as a failed read.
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
  // Opening has read the screen's size, so it is checked before DGifSlurp decodes any frame.
  if (auto ok = check_size("gif", std::uint64_t(std::max(f->SWidth, 0)), std::uint64_t(std::max(f->SHeight, 0))); !ok)
    return kelm::fail(ok.error());
  if (DGifSlurp(f) != GIF_OK || f->ImageCount < 1) return kelm::fail(std::string("gif: ") + GifErrorString(f->Error));
  const SavedImage& frame = f->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : f->SColorMap;
  if (!map) return kelm::fail("gif: no colour map");
  // Matches no index, so a frame without a graphics control block has no transparent colour.
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(f, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  const int w = f->SWidth, h = f->SHeight;
  // Zeroed, so every pixel the loop below does not write stays fully transparent: those outside
  // the frame, the transparent index and indexes past the colour map.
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

// Reads n bytes, at most four, as a little-endian number: 18 00 in hex gives 24. Nothing is
// checked here, so the caller must know that at + n lies within b.
std::uint32_t le(std::span<const uint8_t> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | b[at + std::size_t(i)];
  return v;
}

// Uncompressed 24 and 32 bit Windows bitmaps, bottom-up or top-down; 32 bit
// ones whose alpha is all zero are opaque, as their writers mean.
kelm::Result<Image> decode_bmp(std::span<const uint8_t> bytes) {
  // A 14 byte file header and a 40 byte info header; the fixed fields read below all end within
  // them.
  if (bytes.size() < 54) return kelm::fail("bmp: cut short");
  std::uint32_t offset = le(bytes, 10, 4), header = le(bytes, 14, 4);
  if (header < 40) return kelm::fail("bmp: an old header");
  auto w = std::int32_t(le(bytes, 18, 4)), h = std::int32_t(le(bytes, 22, 4));
  std::uint32_t bits = le(bytes, 28, 2), compression = le(bytes, 30, 4);
  if (bits != 24 && bits != 32) return kelm::fail("bmp: " + std::to_string(bits) + " bits a pixel");
  // Bit fields at 32 bits are allowed only in the usual order.
  bool fields = compression == 3 && bits == 32 && bytes.size() >= 66 && le(bytes, 54, 4) == 0x00ff0000u &&
                le(bytes, 58, 4) == 0x0000ff00u && le(bytes, 62, 4) == 0x000000ffu;
  if (compression != 0 && !fields) return kelm::fail("bmp: compressed");
  bool top_down = h < 0;
  // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
  // bits. A negative width becomes 0 and fails as empty.
  std::uint64_t uw = std::uint64_t(std::max(w, 0)), uh = top_down ? std::uint64_t(-std::int64_t(h)) : std::uint64_t(h);
  if (auto ok = check_size("bmp", uw, uh); !ok) return kelm::fail(ok.error());
  // Rows are padded to a multiple of four bytes: 3 pixels at 24 bits take 9 bytes and are stored
  // in 12.
  std::uint64_t stride = (uw * bits / 8 + 3) / 4 * 4;
  // The division counts the whole rows that are there without a product that could overflow.
  // stride is at least 4 since check_size refused a width of 0, and offset is compared first so
  // the subtraction cannot wrap.
  if (offset > bytes.size() || (bytes.size() - offset) / stride < uh) return kelm::fail("bmp: cut short");
  Image out{int(uw), int(uh), std::vector<uint8_t>(uw * uh * 4)};
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < uh; y++) {
    // In a bottom-up file the first stored row is the lowest, so output row 0 comes from stored
    // row uh - 1.
    const uint8_t* row = bytes.data() + offset + (top_down ? y : uh - 1 - y) * stride;
    for (std::uint64_t x = 0; x < uw; x++) {
      const uint8_t* in = row + x * bits / 8;
      uint8_t* px = &out.rgba[(y * uw + x) * 4];
      px[0] = in[2], px[1] = in[1], px[2] = in[0], px[3] = bits == 32 ? in[3] : 255;
      any_alpha |= bits == 32 && in[3] != 0;
    }
  }
  if (bits == 32 && !any_alpha)
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  return out;
}

// Whether the bytes read as an SVG document: markup whose first element,
// past a declaration, comments and a doctype, is svg. A doctype may hold
// its own declarations in brackets (drawing programs write their entities
// there), and a long comment may come first.
bool looks_like_svg(std::span<const uint8_t> b) {
  // Only the first 256 KiB are searched, which bounds the work on a large file; a longer preamble
  // counts as no SVG.
  std::string_view t(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 256 * 1024));
  if (t.starts_with("\xef\xbb\xbf")) t.remove_prefix(3);
  for (;;) {
    auto at = t.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) return false;
    t.remove_prefix(at);
    if (t.starts_with("<svg")) return true;
    // The comment test comes first because a comment also starts like a declaration but may hold a
    // lone closing angle bracket, which would end it too soon.
    std::string_view close = t.starts_with("<!--") ? "-->" : t.starts_with("<?") || t.starts_with("<!") ? ">" : "";
    if (close.empty()) return false;
    if (t.starts_with("<!DOCTYPE") || t.starts_with("<!doctype")) {
      auto bracket = t.find('['), end = t.find('>');
      if (bracket != std::string_view::npos && bracket < end) {
        auto subset = t.find(']', bracket);
        if (subset == std::string_view::npos) return false;
        // Skips to the end of the bracketed part, so the search below finds the bracket that
        // closes the doctype and not one that closes an entity inside it.
        t.remove_prefix(subset);
      }
    }
    auto end = t.find(close);
    if (end == std::string_view::npos) return false;
    t.remove_prefix(end + close.size());
  }
}

#ifdef UI_HAVE_RSVG
// librsvg and the forty libraries behind it (cairo, pango, glib...) are
// loaded on the first SVG picture, not at every start of the program.
struct Rsvg {
  decltype(&rsvg_handle_new_from_data) new_from_data;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsic_size_in_pixels;
  decltype(&rsvg_handle_get_intrinsic_dimensions) intrinsic_dimensions;
  decltype(&rsvg_handle_get_geometry_for_element) geometry_for_element;
  decltype(&rsvg_handle_render_document) render_document;
  decltype(&cairo_image_surface_create) image_surface_create;
  decltype(&cairo_surface_destroy) surface_destroy;
  decltype(&cairo_create) create;
  decltype(&cairo_destroy) destroy;
  decltype(&cairo_surface_flush) surface_flush;
  decltype(&cairo_image_surface_get_data) image_surface_get_data;
  decltype(&cairo_image_surface_get_stride) image_surface_get_stride;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
  // True only when every function was found; until it has been tested the pointers may be null.
  bool ok = false;
};

const Rsvg& rsvg() {
  // Filled once, on the first call, and a failed load is kept too: later SVG pictures fail without
  // another try.
  static const Rsvg api = [] {
    Rsvg a{};
    kelm::SharedLibrary lib("librsvg-2.so.2");
    if (!lib) return a;
    // cairo's and glib's functions are found through it too.
    auto sym = [&](auto& fn, const char* name) { return lib.find(fn, name); };
    a.ok = sym(a.new_from_data, "rsvg_handle_new_from_data") &&
           sym(a.intrinsic_size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels") &&
           sym(a.intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions") &&
           sym(a.geometry_for_element, "rsvg_handle_get_geometry_for_element") &&
           sym(a.render_document, "rsvg_handle_render_document") &&
           sym(a.image_surface_create, "cairo_image_surface_create") && sym(a.surface_destroy, "cairo_surface_destroy") &&
           sym(a.create, "cairo_create") && sym(a.destroy, "cairo_destroy") &&
           sym(a.surface_flush, "cairo_surface_flush") && sym(a.image_surface_get_data, "cairo_image_surface_get_data") &&
           sym(a.image_surface_get_stride, "cairo_image_surface_get_stride") &&
           sym(a.object_unref, "g_object_unref") && sym(a.error_free, "g_error_free");
    return a;
  }();
  return api;
}

// Drawn at its own size with no base file: a document that names another
// file or a URL gets nothing from it.
kelm::Result<Image> decode_svg(std::span<const uint8_t> bytes) {
  const Rsvg& api = rsvg();
  if (!api.ok) return kelm::fail("svg: librsvg-2.so.2 could not be loaded");
  GError* err = nullptr;
  RsvgHandle* handle = api.new_from_data(bytes.data(), bytes.size(), &err);
  if (!handle) {
    std::string msg = err ? err->message : "does not parse";
    if (err) api.error_free(err);
    return kelm::fail("svg: " + msg);
  }
  struct Unref {
    RsvgHandle* h;
    ~Unref() { rsvg().object_unref(h); }
  } unref{handle};
  // Its size: width and height in absolute units; else (a size in percent,
  // or none) the view box's; else what it draws.
  double dw = 0, dh = 0;
  if (!api.intrinsic_size_in_pixels(handle, &dw, &dh) || !(dw > 0 && dh > 0)) {
    gboolean has_w = false, has_h = false, has_box = false;
    RsvgLength lw{}, lh{};
    RsvgRectangle box{};
    api.intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
    // A drawing that gives no width or height but has a view box of 24 by 24 comes out as 24 by 24
    // pixels.
    if (has_box && box.width > 0 && box.height > 0) {
      dw = box.width, dh = box.height;
    } else {
      RsvgRectangle ink{}, logical{};
      if (!api.geometry_for_element(handle, nullptr, &ink, &logical, nullptr)) return kelm::fail("svg: no size");
      dw = logical.width, dh = logical.height;
    }
  }
  if (!(dw > 0 && dh > 0) || !std::isfinite(dw) || !std::isfinite(dh)) return kelm::fail("svg: no size it can be drawn at");
  // A drawing scales: one larger than a picture may be is drawn at the
  // largest size allowed, one below a pixel at one.
  double scale = std::min({1.0, double(kMaxImageSide) / dw, double(kMaxImageSide) / dh,
                           std::sqrt(double(kMaxImageBytes / 4) / (dw * dh))});
  std::uint64_t w = std::max<std::uint64_t>(1, std::uint64_t(std::floor(dw * scale))),
                h = std::max<std::uint64_t>(1, std::uint64_t(std::floor(dh * scale)));
  if (auto ok = check_size("svg", w, h); !ok) return kelm::fail(ok.error());
  cairo_surface_t* surface = api.image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
  struct Destroy {
    cairo_surface_t* s;
    ~Destroy() { rsvg().surface_destroy(s); }
  } destroy{surface};
  cairo_t* cr = api.create(surface);
  RsvgRectangle viewport{0, 0, double(w), double(h)};
  bool drawn = api.render_document(handle, cr, &viewport, &err);
  api.destroy(cr);
  if (!drawn) {
    std::string msg = err ? err->message : "does not draw";
    if (err) api.error_free(err);
    return kelm::fail("svg: " + msg);
  }
  // Cairo may still hold drawing back; the surface must be flushed before its pixels are read
  // directly.
  api.surface_flush(surface);
  const unsigned char* data = api.image_surface_get_data(surface);
  int stride = api.image_surface_get_stride(surface);
  Image out{int(w), int(h), std::vector<uint8_t>(w * h * 4)};
  // Cairo's pixels are premultiplied native-endian ARGB words.
  for (std::uint64_t y = 0; y < h; y++)
    for (std::uint64_t x = 0; x < w; x++) {
      std::uint32_t px;
      // Rows are stride bytes apart, which may be more than w * 4. Reading a whole word makes the
      // shifts right on either byte order.
      std::memcpy(&px, data + y * std::uint64_t(stride) + x * 4, 4);
      std::uint32_t a = px >> 24;
      uint8_t* o = &out.rgba[(y * w + x) * 4];
      // Undoes the premultiplying with rounding: c = 64 at a = 128 gives (16320 + 64) / 128 = 128.
      // Alpha 0 would divide by zero and yields 0, and the cap holds a channel that exceeds its
      // alpha.
      auto un = [a](std::uint32_t c) { return uint8_t(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0); };
      o[0] = un((px >> 16) & 0xff), o[1] = un((px >> 8) & 0xff), o[2] = un(px & 0xff), o[3] = uint8_t(a);
    }
  return out;
}
#endif

bool starts_with(std::span<const uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

kelm::Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng wants the struct zeroed with the version set before the first call.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return kelm::fail(std::string("png: ") + img.message);
  if (auto ok = check_size("png", img.width, img.height); !ok) {
    // An image that was begun holds libpng's memory until it is finished or freed, and this way
    // out does not reach the finish.
    png_image_free(&img);
    return kelm::fail(ok.error());
  }
  // Set before the buffer is made, because PNG_IMAGE_SIZE is worked out from it; libpng then
  // converts palette, grey and 16-bit pictures to these four bytes.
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
  if (starts_with(bytes, "BM")) return decode_bmp(bytes);
#ifdef UI_HAVE_RSVG
  // Tried last, as SVG has no fixed signature and the text has to be scanned.
  if (looks_like_svg(bytes)) return decode_svg(bytes);
#else
  if (looks_like_svg(bytes)) return kelm::fail("svg: this build draws no SVG pictures");
#endif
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
  // Written beside the target and renamed over it, so a failed write leaves the old picture whole
  // and a reader does not see half a file. image.rgba must hold w * h * 4 bytes.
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
    // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. At alpha 0 the
    // colour becomes 0.
    for (int c = 0; c < 3; c++) out[i + c] = uint8_t((image.rgba[i + c] * a + 127) / 255);
    out[i + 3] = uint8_t(a);
  }
  return out;
}

// key must stand for these very pixels: on a hit the image is not looked at, and whatever tile was
// stored under key is drawn. color has to be an rgba8 atlas, since the raster has four bytes a
// pixel.
void paint_image(Scene& scene, Atlas& color, uint64_t key, const Image& image, const Rect& bounds, float opacity) {
  auto tile = color.get(key, [&] { return Atlas::Raster{image.w, image.h, premultiplied(image)}; });
  if (!tile) return;
  // bounds are scaled to device pixels here, while the raster keeps the image's own size.
  float s = scene.scale();
  scene.add(ColorSprite{{bounds.x * s, bounds.y * s, bounds.w * s, bounds.h * s}, *tile, opacity});
}

}  // namespace ui
