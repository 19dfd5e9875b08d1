#include "kelm/pack/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kelm/pack/packer.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using kelm::pack::Decompress;
using kelm::pack::Input;
using kelm::pack::Unpack;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half random, half repeated, so that the frames both compress and do not.
  for (std::size_t i = 0; i < n; ++i) s[i] = i % 2 ? char(rng()) : char('a' + i % 7);
  return s;
}

// A frame made with the streaming encoder and no size given up front, so its
// header records no content size.
std::string unknown_size_frame(std::string_view data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Feed it in small pieces, as a stream would.
  while (in.pos < in.size) {
    ZSTD_inBuffer part{data.data(), std::min(data.size(), in.pos + 4096), in.pos};
    ZSTD_compressStream2(c, &ob, &part, ZSTD_e_continue);
    in.pos = part.pos;
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &ob, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

std::string known_size_frame(std::string_view data) { return *kelm::pack::compress(data, 3); }

// A frame that decoders step over: magic 0x184D2A50, payload size, payload.
std::string skippable_frame() { return std::string("\x50\x2a\x4d\x18\x05\x00\x00\x00", 8) + "hello"; }

TEST(PackDecompress, AnyValidStream) {
  const std::string a = random_bytes(300000, 1), b = random_bytes(5, 2), c = random_bytes(1 << 20, 3);
  ASSERT_EQ(ZSTD_getFrameContentSize(unknown_size_frame(a).data(), 64), ZSTD_CONTENTSIZE_UNKNOWN);
  struct Case {
    const char* what;
    std::string stream, want;
  } cases[] = {
      {"one frame with its size", known_size_frame(a), a},
      {"one frame without its size", unknown_size_frame(c), c},
      {"several frames, sizes known and unknown", known_size_frame(a) + unknown_size_frame(b) + known_size_frame(c),
       a + b + c},
      {"a skippable frame between", unknown_size_frame(b) + skippable_frame() + known_size_frame(a), b + a},
      {"an empty frame", known_size_frame(""), ""},
      {"no bytes at all", "", ""},
  };
  for (const auto& tc : cases) {
    auto got = Decompress(tc.stream);
    ASSERT_TRUE(got) << tc.what << ": " << got.error().message();
    EXPECT_TRUE(*got == tc.want) << tc.what << ": " << got->size() << " bytes, want " << tc.want.size();
  }
}

TEST(PackDecompress, BrokenStreams) {
  const std::string good = known_size_frame(random_bytes(100000, 4));
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"not zstd", "this is not a zstd stream"},
      {"cut short", good.substr(0, good.size() - 10)},
      {"a second frame cut short", good + good.substr(0, 20)},
      {"corrupted", corrupt},
  };
  for (const auto& tc : cases) {
    auto got = Decompress(tc.stream);
    ASSERT_FALSE(got) << tc.what;
    EXPECT_TRUE(got.error().message().starts_with("zstd: ")) << tc.what << ": " << got.error().message();
  }
}

// The decoded archive of a hand-written header and contents.
std::string archive(std::string_view header, std::string_view contents) {
  std::string out;
  const auto n = std::uint32_t(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(char(n >> (8 * i)));
  return out.append(header).append(contents);
}

TEST(PackUnpack, FilesAreViewsInHeaderOrder) {
  const std::vector<Input> in = {
      {"bin/ttyd", "TTYD", 0755}, {"zellij.kdl", "", 0644}, {"dist/assets/icon.svg", "<svg/>", 0644}};
  const std::string data = kelm::pack::write_archive(in) + "trailing bytes are ignored";
  auto files = Unpack(data);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ((*files)[i].Name, in[i].name);
    EXPECT_EQ((*files)[i].Bytes, in[i].bytes);
    EXPECT_EQ((*files)[i].Mode, in[i].mode);
  }
  // Views into the decoded buffer, not copies.
  EXPECT_GE((*files)[0].Bytes.data(), data.data());
  EXPECT_LT((*files)[2].Bytes.data(), data.data() + data.size());
}

TEST(PackUnpack, AcceptsAnyArrayOfEntries) {
  // Keys in another order, extra keys, missing keys and spaces are all fine.
  const std::string data = archive(R"([ {"mode": 493, "size": 2, "name": "a", "extra": true}, {"name": "b"} ])", "xy");
  auto files = Unpack(data);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Bytes, "xy");
  EXPECT_EQ((*files)[0].Mode, 0755u);
  EXPECT_EQ((*files)[1].Bytes, "");
  EXPECT_EQ((*files)[1].Mode, 0u);
  auto empty = Unpack(archive("[]", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PackUnpack, Failures) {
  struct Case {
    const char* what;
    std::string data, want;
  } cases[] = {
      {"no header length", "ab", "archive is truncated"},
      {"header past the end", archive(R"([{"name":"a","size":1,"mode":420}])", "x").substr(0, 10),
       "archive is truncated"},
      {"content past the end", archive(R"([{"name":"a","size":1,"mode":420},{"name":"big","size":5,"mode":420}])", "x1234"),
       "archive is truncated at big"},
      {"negative size", archive(R"([{"name":"neg","size":-1,"mode":420}])", "x"), "archive is truncated at neg"},
      {"huge size", archive(R"([{"name":"huge","size":18446744073709551615,"mode":420}])", "x"),
       "archive is truncated at huge"},
  };
  for (const auto& tc : cases) {
    auto got = Unpack(tc.data);
    ASSERT_FALSE(got) << tc.what;
    EXPECT_EQ(got.error().message(), tc.want) << tc.what;
  }
}

TEST(PackUnpack, BadHeader) {
  for (const char* header : {"[{", "{\"name\":\"a\"}", R"([{"name":1}])", R"([{"size":"1"}])", R"([{"size":1.5}])",
                             R"([{"mode":-1}])", R"([{"mode":4294967296}])", "[1]"}) {
    auto got = Unpack(archive(header, "x"));
    ASSERT_FALSE(got) << header;
    EXPECT_TRUE(got.error().message().starts_with("archive header: ")) << header << ": " << got.error().message();
    EXPECT_GT(got.error().message().size(), std::string_view("archive header: ").size()) << header;
  }
}

TEST(PackUnpack, RefusesUnsafeNames) {
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"/etc/x", true},   {"\\x", true},       {"a/../b", true},  {"a\\..\\b", true}, {"c:x", true},
      {"..", true},       {"../a", true},      {"a/..", true},    {"a//../b", true},  {"dist/a:b", true},
      {"a/b..c", false},  {"..a/b", false},    {"a/./b", false},  {"a//b", false},    {"bin/ttyd", false},
      {"dist/assets/icon.svg", false},
  };
  for (const auto& tc : cases) {
    auto got = Unpack(kelm::pack::write_archive({{tc.name, "x", 0644}}));
    if (tc.refused) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().message(), "unsafe path in archive: " + tc.name);
    } else {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
      EXPECT_EQ(got->at(0).Name, tc.name);
    }
  }
}

TEST(Packer, CompactHeaderInFixedKeyOrder) {
  const std::string data = kelm::pack::write_archive({{"bin/ttyd", "ab", 0755}, {"zellij.kdl", "c", 0644}});
  const std::string header = R"([{"name":"bin/ttyd","size":2,"mode":493},{"name":"zellij.kdl","size":1,"mode":420}])";
  EXPECT_EQ(data, archive(header, "abc"));
}

TEST(Packer, CollectsFoldersInByteOrderAndIsReproducible) {
  namespace fs = std::filesystem;
  std::string tmpl = kelm::testkit::tempTemplate("kelm-packer");
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path root = tmpl;
  fs::create_directories(root / "web/assets");
  auto put = [&](const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  };
  put(root / "web/terminal.html", "<html>", 0600);
  put(root / "web/assets/b.js", "b", 0644);
  put(root / "web/Z.txt", "z", 0644);
  put(root / "web/assets/a.js", "a", 0644);
  put(root / "tool", "#!/bin/sh\n", 0700);

  std::vector<Input> files;
  ASSERT_TRUE(kelm::pack::collect("bin/tool", (root / "tool").string(), files));
  ASSERT_TRUE(kelm::pack::collect("dist", (root / "web").string(), files));
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bin/tool", "dist/Z.txt", "dist/assets/a.js", "dist/assets/b.js",
                                             "dist/terminal.html"}));
  EXPECT_EQ(files[0].mode, 0755u);  // any execute bit makes it a program
  EXPECT_EQ(files[4].mode, 0644u);  // the umask of the machine does not show
  EXPECT_EQ(files[4].bytes, "<html>");

  auto one = kelm::pack::compress(kelm::pack::write_archive(files), 19);
  auto two = kelm::pack::compress(kelm::pack::write_archive(files), 19);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(kelm::pack::pack_id(*one).size(), 16u);
  auto back = Unpack(*Decompress(*one));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), files.size());

  std::vector<Input> missing;
  EXPECT_FALSE(kelm::pack::collect("x", (root / "nothing").string(), missing));
  fs::remove_all(root);
}

}  // namespace
