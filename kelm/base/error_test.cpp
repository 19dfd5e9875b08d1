#include "kelm/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace {

TEST(Error, SentinelsCompareByIdentityThroughWraps) {
  static const kelm::Error a = kelm::Error::sentinel("no such pane");
  static const kelm::Error b = kelm::Error::sentinel("no such pane");
  kelm::Error copy = a;
  EXPECT_TRUE(copy.is(a));
  EXPECT_FALSE(copy.is(b));
  EXPECT_FALSE(kelm::Error("no such pane").is(a));
  kelm::Error wrapped = kelm::Error::wrap("capture %1", a);
  EXPECT_EQ(wrapped.message(), "capture %1: no such pane");
  EXPECT_TRUE(wrapped.is(a));
  EXPECT_FALSE(a.is(kelm::Error("x")));
}

TEST(Error, SystemErrorsKeepErrno) {
  auto e = kelm::Error::sys(ENOENT, "open /x");
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_EQ(kelm::Error::wrap("read config", e).errnum(), ENOENT);
  EXPECT_EQ(kelm::Error("plain").errnum(), 0);
}

TEST(Error, KindAndReasonComeThroughWraps) {
  static const kelm::Error gone = kelm::Error::sentinel(kelm::ErrorKind::NotFound, "no such file");
  static const kelm::Error secret = kelm::Error::sentinel(kelm::ErrorKind::Refused, "may hold a secret", "secret");
  EXPECT_EQ(kelm::Error::wrap("read a.txt", gone).kind(), kelm::ErrorKind::NotFound);
  EXPECT_EQ(kelm::Error::wrapText("whole text", secret).reason(), "secret");
  EXPECT_TRUE(kelm::Error::wrap("read", secret).is(secret));
  // The outer kind wins over the one it wraps.
  kelm::Error outer(kelm::ErrorKind::Conflict, "taken");
  EXPECT_EQ(outer.kind(), kelm::ErrorKind::Conflict);
  EXPECT_EQ(kelm::Error::wrap("x", kelm::Error("plain")).kind(), kelm::ErrorKind::Other);
  EXPECT_EQ(kelm::Error("plain").reason(), "");
}

// An answer's whole body rides with the error and its copies, in its own key
// order; a wrap has its own text, so it answers without them.
TEST(Error, DetailsStayWithTheErrorNotItsWraps) {
  using J = nlohmann::ordered_json;
  kelm::Error e = kelm::Error(kelm::ErrorKind::Conflict, "refused", "busy-input")
                      .with_details(J{{"error", "refused"}, {"reason", "busy-input"}, {"typed", "x"}});
  kelm::Error copy = e;
  ASSERT_NE(copy.details(), nullptr);
  EXPECT_EQ(copy.details()->dump(), R"({"error":"refused","reason":"busy-input","typed":"x"})");
  EXPECT_EQ(kelm::Error::wrap("send", e).details(), nullptr);
  EXPECT_EQ(kelm::Error("plain").details(), nullptr);
}

}  // namespace
