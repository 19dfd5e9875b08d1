#include "kelm/base/base64.hpp"

#include <gtest/gtest.h>

using namespace kelm;

TEST(Base64, RoundTripsAndRefusesAllButCanonicalText) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)).value_or("<none>"), s);
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Zg=a", "Z===", "Zm-v", "Zm9v\n", "=Zm8", "Zm=8Zm8="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}
