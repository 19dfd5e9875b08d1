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

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include "kelm/testkit/testkit.hpp"

namespace ui {
namespace {

// 4×2: red, green, blue, white over black, grey, yellow, cyan.
Image sample() {
  Image im{4, 2, {}};
  const uint8_t px[8][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255},
                            {0, 0, 0},   {128, 128, 128}, {255, 255, 0}, {0, 255, 255}};
  // The table holds colour only. Alpha 255 is added to each pixel so that formats that store no
  // alpha can still be compared with the same bytes.
  for (auto& p : px) im.rgba.insert(im.rgba.end(), {p[0], p[1], p[2], 255});
  return im;
}

// libpng's simplified writer runs twice: with no buffer it only reports the size needed, then it
// fills a buffer of that size. The row stride of 0 means tightly packed rows, which is how Image
// keeps them.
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

// Quality 100 and 4:4:4 sampling keep the loss small. With subsampled chroma, neighbouring pixels
// would share their colour, and in a picture of 4×2 strong colours that would go far past the
// tolerance of the test. JPEG stores no alpha, so that channel is dropped here.
std::vector<uint8_t> jpeg_of(const Image& im) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // buf starts as null, so the library allocates it. It has to go back through tjFree, after the
  // bytes are copied out.
  tjCompress2(tj, im.rgba.data(), im.w, 0, im.h, TJPF_RGBA, &buf, &size, TJSAMP_444, 100, 0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Lossless, so the test can ask for equal bytes. The encoder allocates buf, and WebPFree releases
// it once it is copied.
std::vector<uint8_t> webp_of(const Image& im) {
  uint8_t* buf = nullptr;
  size_t size = WebPEncodeLosslessRGBA(im.rgba.data(), im.w, im.h, im.w * 4, &buf);
  std::vector<uint8_t> out(buf, buf + size);
  WebPFree(buf);
  return out;
}

// Output callback for giflib: UserData is the pointer that was handed to EGifOpen, here the vector
// that collects the file. Returning n reports every byte as taken; giflib treats a smaller count
// as a failed write.
int gif_write(GifFileType* f, const GifByteType* b, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(f->UserData);
  out->insert(out->end(), b, b + n);
  return n;
}
// Eight colours, index i is pixel i, with index 7 transparent.
std::vector<uint8_t> gif_of(const Image& im, int width = 4, int height = 2) {
  // width and height set only the logical screen. The frame below stays 4×2, so a caller can
  // declare a huge screen without supplying pixels for it.
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* f = EGifOpen(&out, gif_write, &err);
  GifColorType colours[8];
  for (int i = 0; i < 8; i++) colours[i] = {im.rgba[i * 4], im.rgba[i * 4 + 1], im.rgba[i * 4 + 2]};
  ColorMapObject* map = GifMakeMapObject(8, colours);
  // The graphics control extension belongs to GIF89, so the version is chosen before the screen
  // descriptor writes the header.
  EGifSetGifVersion(f, true);
  EGifPutScreenDesc(f, width, height, 3, 0, map);
  GraphicsControlBlock gcb{};
  // The extension applies to the image that follows it, so it has to be written before the image
  // descriptor.
  gcb.TransparentColor = 7;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(f, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(f, 0, 0, 4, 2, false, nullptr);
  for (int y = 0; y < 2; y++) {
    // Row 0 holds the indexes 0 to 3 and row 1 holds 4 to 7, so the last pixel of the frame is the
    // transparent one.
    GifPixelType row[4] = {GifPixelType(y * 4), GifPixelType(y * 4 + 1), GifPixelType(y * 4 + 2), GifPixelType(y * 4 + 3)};
    EGifPutLine(f, row, 4);
  }
  EGifCloseFile(f, &err);
  GifFreeMapObject(map);
  return out;
}

// A bitmap of the sample: 24 bit bottom-up, or 32 bit top-down with its alpha.
std::vector<uint8_t> bmp_of(const Image& im, int bits) {
  // Rows are padded to a multiple of four bytes. For the sample, 24 bits give 12 bytes a row and
  // 32 bits give 16, so the files are 54 + 24 and 54 + 32 bytes long.
  int stride = (im.w * bits / 8 + 3) / 4 * 4;
  std::vector<uint8_t> out(54 + std::size_t(stride) * std::size_t(im.h), 0);
  // Writes the low n bytes of v, least significant first, as BMP headers store their numbers.
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; i++) out[at + std::size_t(i)] = uint8_t(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put(2, std::uint32_t(out.size()), 4), put(10, 54, 4), put(14, 40, 4), put(18, std::uint32_t(im.w), 4);
  // A negative height marks rows stored from the top down. For the sample, -2 goes in as the
  // unsigned value 0xFFFFFFFE.
  put(22, bits == 32 ? std::uint32_t(-im.h) : std::uint32_t(im.h), 4), put(26, 1, 2), put(28, std::uint32_t(bits), 2);
  for (int y = 0; y < im.h; y++)
    for (int x = 0; x < im.w; x++) {
      // In the bottom-up form the top row of the picture comes last: with two rows, y = 0 lands in
      // stored row 1.
      int row = bits == 32 ? y : im.h - 1 - y;
      uint8_t* px = &out[54 + std::size_t(row * stride + x * bits / 8)];
      const uint8_t* in = im.at(x, y);
      // Pixels are stored as blue, green, red, so the channels are swapped on the way in.
      px[0] = in[2], px[1] = in[1], px[2] = in[0];
      if (bits == 32) px[3] = in[3];
    }
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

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
  // The loop covers alpha too: the decoder has to fill in an opaque value for a format that has
  // none.
  for (std::size_t i = 0; i < want.rgba.size(); i++) EXPECT_NEAR(jpeg->rgba[i], want.rgba[i], 40) << i;
  // The first frame, its transparent index clear.
  auto gif = decode_image(gif_of(want));
  ASSERT_TRUE(gif) << gif.error().message();
  Image clear = want;
  // Pixel 7 was white. Its colour has to be zero as well as its alpha, so white with alpha 0 would
  // fail.
  std::memset(&clear.rgba[7 * 4], 0, 4);
  EXPECT_EQ(gif->rgba, clear.rgba);
  Image half = want;
  // Red 255 with alpha 128 shows that the alpha of a 32 bit bitmap is read and that the colour
  // stays straight; premultiplied it would come back as about 128.
  half.rgba[3] = 128;
  for (auto [bits, image] : {std::pair{24, want}, {32, half}}) {
    auto bmp = decode_image(bmp_of(image, bits));
    ASSERT_TRUE(bmp) << bits << ": " << bmp.error().message();
    EXPECT_EQ(bmp->rgba, image.rgba) << bits << " bits";
  }
}

TEST(Pictures, SvgIsDrawnAtItsSizeAndReachesNoOtherFile) {
  auto svg = decode_image(bytes_of("<?xml version=\"1.0\"?>\n<!-- a note -->\n"
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"2\">"
                                   "<rect width=\"2\" height=\"2\" fill=\"#ff0000\"/></svg>"));
  // Only the error that says SVG support is absent skips the test; any other error fails below.
  if (!svg && svg.error().message().find("draws no SVG") != std::string::npos) GTEST_SKIP() << "built without librsvg";
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_EQ(svg->w, 4);
  EXPECT_EQ(svg->h, 2);
  EXPECT_EQ(std::vector<uint8_t>(svg->at(0, 0), svg->at(0, 0) + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(svg->at(3, 1)[3], 0) << "outside the rectangle";

  // A picture beside it that the document names: with no base file it stays unread.
  std::string dir = kelm::testkit::tempTemplate("svg");
  // mkdtemp writes the real name into the template in place, so dir names the directory only after
  // this call.
  ASSERT_TRUE(::mkdtemp(dir.data()));
  std::string red = std::string(dir) + "/red.png";
  Image all_red{4, 2, {}};
  for (int i = 0; i < 8; i++) all_red.rgba.insert(all_red.rgba.end(), {255, 0, 0, 255});
  ASSERT_TRUE(write_png(red, all_red));
  // The same file as a URL, a relative name and an absolute path. The document itself must still
  // decode: an unread link leaves transparent pixels, while a read one would give alpha 255 at the
  // corner.
  for (const std::string& href : std::vector<std::string>{"file://" + red, "red.png", red}) {
    auto linked = decode_image(bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"4\" height=\"2\">"
                                        "<image width=\"4\" height=\"2\" xlink:href=\"" + href + "\"/></svg>"));
    ASSERT_TRUE(linked) << href << ": " << linked.error().message();
    EXPECT_EQ(linked->at(0, 0)[3], 0) << href << " was read";
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(red.c_str());
  ::rmdir(dir.c_str());
}

// Drawings as drawing programs save them: their size, or a view box's,
// scaled down to the largest picture allowed when it is past it.
TEST(Pictures, SvgSizesFromTheirUnitsOrViewBox) {
  const std::string rect = R"(<rect width="100%" height="100%" fill="#00ff00"/></svg>)";
  struct Case {
    std::string name, text;
    int w, h;
  };
  // Each text leaves its svg element open, and rect closes it. In the first case the namespace is
  // itself an entity, so the root is known as SVG only once the entity is expanded. The long
  // comment puts the svg tag more than 9000 bytes into the document. The last case is scaled by
  // 4096 / 20000, which turns 10000 into 2048 and keeps the proportions.
  const std::vector<Case> cases = {
      {"a doctype with entities",
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\" [\n<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n]>\n"
       R"(<svg xmlns="&ns_svg;" width="30" height="20">)" + rect, 30, 20},
      {"a view box and a size in percent", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100%" viewBox="0 0 60 30">)" + rect, 60, 30},
      {"a view box only", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 12">)" + rect, 24, 12},
      {"a long comment first", "<!--" + std::string(9000, 'c') + "-->" + R"(<svg xmlns="http://www.w3.org/2000/svg" width="5" height="5">)" + rect, 5, 5},
      {"past the largest side", R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="10000">)" + rect,
       int(kMaxImageSide), int(kMaxImageSide / 2)},
  };
  for (const auto& c : cases) {
    auto svg = decode_image(bytes_of(c.text));
    if (!svg && svg.error().message().find("draws no SVG") != std::string::npos) GTEST_SKIP() << "built without librsvg";
    ASSERT_TRUE(svg) << c.name << ": " << svg.error().message();
    EXPECT_EQ(svg->w, c.w) << c.name;
    EXPECT_EQ(svg->h, c.h) << c.name;
    // The middle pixel being green shows that content was drawn at the final size, beyond the size
    // being right.
    EXPECT_EQ(svg->at(svg->w / 2, svg->h / 2)[1], 255) << c.name << " is drawn";
  }
}

TEST(Pictures, OversizedOrForeignBytesFailBeforeAnyBuffer) {
  // A PNG header that claims 100000×100000 pixels, with nothing after it.
  auto png = png_of(sample());
  // PNG numbers are big-endian, the reverse of the bitmap's.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put32(16, 100000), put32(20, 100000);
  // The header chunk's type starts at byte 12, followed by 13 bytes of data with width at 16 and
  // height at 20. The checksum covers those 17 bytes and sits at 29. Without a new one, the header
  // could be refused as corrupt before its size is looked at.
  uLong crc = crc32(0, png.data() + 12, 17);
  put32(29, std::uint32_t(crc));
  auto big = decode_image(png);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than allowed"), std::string::npos) << big.error().message();
  // A GIF whose screen is 5000 px wide.
  auto wide = decode_image(gif_of(sample(), 5000, 2));
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().message().find("larger than allowed"), std::string::npos) << wide.error().message();
  // The last two begin like a JPEG and a WebP, so a matching signature alone must not be enough.
  for (std::string text : {"", "hello", "<svg/>", "\xff\xd8\xff garbage", "RIFF....WEBPnope"}) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(decode_image(bytes)) << text;
  }
  EXPECT_EQ(decode_image(std::vector<uint8_t>{'x'}).error().message(), "not a picture");
}

}  // namespace
}  // namespace ui
