// The stable hash of texts that keys parsed notes and block ids.
#include <gtest/gtest.h>

#include "desktop/app/shell/helpers.hpp"

namespace {

TEST(TextHash, SipHashMeetsThePublishedVectorAndTextsHashStably) {
  // The published SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::string message;
  for (int i = 0; i < 15; i++) message.push_back(static_cast<char>(i));
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(varlith::siphash(message, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(varlith::siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);

  // The text's hash is 1-3 over the text and one 0xFF.
  EXPECT_EQ(varlith::hash_text("abc"), varlith::siphash("abc\xff", 0, 0, 1, 3));
  EXPECT_NE(varlith::hash_text("abc"), varlith::siphash("abc", 0, 0, 1, 3));
  EXPECT_NE(varlith::hash_text(""), varlith::hash_text(std::string_view("\0", 1)));
  EXPECT_NE(varlith::hash_text("# A\n"), varlith::hash_text("# A\n\n"));
}

}  // namespace
