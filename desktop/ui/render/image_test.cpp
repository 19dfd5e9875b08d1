// Pictures as downloads bring them: each kind made by its own library's
// encoder decodes to the same pixels, and a header that asks for more than
// the bound fails before any buffer is made.
#include "desktop/ui/render/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>

namespace ui {
namespace {

// 4×2: red, green, blue, white over black, grey, yellow, cyan.
Image sample() {
  Image im{4, 2, {}};
  const uint8_t px[8][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255},
                            {0, 0, 0},   {128, 128, 128}, {255, 255, 0}, {0, 255, 255}};
  for (auto& p : px) im.rgba.insert(im.rgba.end(), {p[0], p[1], p[2], 255});
  return im;
}

std::vector<uint8_t> png_of(const Image& im) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(im.w), img.height = png_uint_32(im.h), img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, im.rgba.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, im.rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::vector<uint8_t> jpeg_of(const Image& im) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, im.rgba.data(), im.w, 0, im.h, TJPF_RGBA, &buf, &size, TJSAMP_444, 100, 0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::vector<uint8_t> webp_of(const Image& im) {
  uint8_t* buf = nullptr;
  size_t size = WebPEncodeLosslessRGBA(im.rgba.data(), im.w, im.h, im.w * 4, &buf);
  std::vector<uint8_t> out(buf, buf + size);
  WebPFree(buf);
  return out;
}

int gif_write(GifFileType* f, const GifByteType* b, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(f->UserData);
  out->insert(out->end(), b, b + n);
  return n;
}
// Eight colours, index i is pixel i, with index 7 transparent.
std::vector<uint8_t> gif_of(const Image& im, int width = 4, int height = 2) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* f = EGifOpen(&out, gif_write, &err);
  GifColorType colours[8];
  for (int i = 0; i < 8; i++) colours[i] = {im.rgba[i * 4], im.rgba[i * 4 + 1], im.rgba[i * 4 + 2]};
  ColorMapObject* map = GifMakeMapObject(8, colours);
  EGifSetGifVersion(f, true);
  EGifPutScreenDesc(f, width, height, 3, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 7;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(f, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(f, 0, 0, 4, 2, false, nullptr);
  for (int y = 0; y < 2; y++) {
    GifPixelType row[4] = {GifPixelType(y * 4), GifPixelType(y * 4 + 1), GifPixelType(y * 4 + 2), GifPixelType(y * 4 + 3)};
    EGifPutLine(f, row, 4);
  }
  EGifCloseFile(f, &err);
  GifFreeMapObject(map);
  return out;
}

TEST(Pictures, EachKindDecodesToItsPixels) {
  Image want = sample();
  for (auto [kind, bytes] : {std::pair{"png", png_of(want)}, {"webp", webp_of(want)}}) {
    auto got = decode_image(bytes);
    ASSERT_TRUE(got) << kind << ": " << got.error().message();
    EXPECT_EQ(got->w, 4) << kind;
    EXPECT_EQ(got->rgba, want.rgba) << kind;
  }
  // Lossy: each channel within a few steps.
  auto jpeg = decode_image(jpeg_of(want));
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  ASSERT_EQ(jpeg->rgba.size(), want.rgba.size());
  for (std::size_t i = 0; i < want.rgba.size(); i++) EXPECT_NEAR(jpeg->rgba[i], want.rgba[i], 40) << i;
  // The first frame, its transparent index clear.
  auto gif = decode_image(gif_of(want));
  ASSERT_TRUE(gif) << gif.error().message();
  Image clear = want;
  std::memset(&clear.rgba[7 * 4], 0, 4);
  EXPECT_EQ(gif->rgba, clear.rgba);
}

TEST(Pictures, OversizedOrForeignBytesFailBeforeAnyBuffer) {
  // A PNG header that claims 100000×100000 pixels, with nothing after it.
  auto png = png_of(sample());
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put32(16, 100000), put32(20, 100000);
  uLong crc = crc32(0, png.data() + 12, 17);
  put32(29, std::uint32_t(crc));
  auto big = decode_image(png);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than allowed"), std::string::npos) << big.error().message();
  // A GIF whose screen is 5000 px wide.
  auto wide = decode_image(gif_of(sample(), 5000, 2));
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().message().find("larger than allowed"), std::string::npos) << wide.error().message();
  for (std::string text : {"", "hello", "<svg/>", "\xff\xd8\xff garbage", "RIFF....WEBPnope"}) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(decode_image(bytes)) << text;
  }
  EXPECT_EQ(decode_image(std::vector<uint8_t>{'x'}).error().message(), "not a picture");
}

}  // namespace
}  // namespace ui
