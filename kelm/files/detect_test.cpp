#include "kelm/files/detect.hpp"

#include <gtest/gtest.h>

namespace kelm::files {
namespace {

using namespace std::string_literals;

TEST(Detect, ImageKinds) {
  struct Case {
    std::string bytes, name, want;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n rest"s, "a.txt", "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "x", "image/jpeg"},
      {"GIF89a..."s, "x", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "x", "image/webp"},
      {"RIFF\0\0\0\0WEB"s, "x", ""},
      {"BM\x10\0\0\0"s, "pic.BMP", "image/bmp"},
      {"BM\x10\0\0\0"s, "notes.txt", ""},
      {"\0\0\0\x18" "ftypheic\0\0\0\0"s, "x", "image/heic"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, "x", ""},
      {"plain text"s, "a.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageType(c.bytes, c.name), c.want) << c.name;
}

TEST(Detect, DecodeEncodings) {
  // UTF-16LE without a mark, found by its zeros.
  std::string le;
  for (char c : "hello, world"s) le += std::string{c, '\0'};
  auto d = Decode(le, false);
  EXPECT_TRUE(d.is_text);
  EXPECT_EQ(d.encoding, "utf-16le");
  EXPECT_EQ(d.text, "hello, world");
  std::string be;
  for (char c : "hi there"s) be += std::string{'\0', c};
  EXPECT_EQ(Decode(be, false).encoding, "utf-16be");
  EXPECT_EQ(Decode(be, false).text, "hi there");

  // One zero byte in plain ASCII: neither pattern.
  EXPECT_FALSE(Decode("abc\0defghijk"s, false).is_text);

  // Just a byte-order mark is empty text.
  d = Decode("\xFF\xFE"s, false);
  EXPECT_TRUE(d.is_text);
  EXPECT_EQ(d.encoding, "utf-16le");
  EXPECT_EQ(d.text, "");
  // A surrogate pair and a lone surrogate.
  d = Decode("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8"s, false);
  EXPECT_EQ(d.text, "\xF0\x9F\x98\x80\xEF\xBF\xBD");

  // UTF-8 mark followed by invalid bytes is no text.
  EXPECT_FALSE(Decode("\xEF\xBB\xBF\xC3(", false).is_text);
  d = Decode("\xEF\xBB\xBFok", false);
  EXPECT_EQ(d.text, "ok");

  // Latin-1 with accents and no control bytes.
  d = Decode("caf\xE9 cr\xE8me", false);
  EXPECT_TRUE(d.is_text);
  EXPECT_EQ(d.encoding, "latin-1");
  EXPECT_EQ(d.text, "caf\xC3\xA9 cr\xC3\xA8me");
  // Invalid UTF-8 with more than one control byte per hundred.
  EXPECT_FALSE(Decode("\xE9\x01\x02 abc", false).is_text);
}

TEST(Detect, CutCharacterAtTheEnd) {
  std::string text(100, 'a');
  text += "\xE2\x82\xAC";  // a euro sign
  std::string cut = text.substr(0, text.size() - 1);
  auto d = Decode(cut, true);
  EXPECT_TRUE(d.is_text);
  EXPECT_EQ(d.encoding, "utf-8");
  EXPECT_EQ(d.text, std::string(100, 'a'));
  // Without the truncation flag the cut makes it invalid UTF-8: Latin-1 decides.
  d = Decode(cut, false);
  EXPECT_TRUE(d.is_text);
  EXPECT_EQ(d.encoding, "latin-1");
}

TEST(Detect, LanguageLabels) {
  struct Case {
    std::string name, want;
  } cases[] = {{"Makefile", "makefile"}, {"CMakeLists.txt", "cmake"}, {"main.GO", "go"}, {"README", ""},
               {"Dockerfile.dev", ""},   {"app.tsx", "typescript"}, {"x.tar.gz", ""}, {"go.mod", "go"}};
  for (const auto& c : cases) EXPECT_EQ(Language(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kelm::files
