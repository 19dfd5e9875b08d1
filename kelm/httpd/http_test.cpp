#include "kelm/httpd/http.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelm::httpd;

TEST(Http, Unescape) {
  EXPECT_EQ(unescape("a%20b%2Fc").value_or("?"), "a b/c");
  EXPECT_EQ(unescape("a+b", true).value_or("?"), "a b");
  EXPECT_EQ(unescape("a+b").value_or("?"), "a+b");
  EXPECT_EQ(unescape("%C3%BC").value_or("?"), "ü");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(unescape(bad)) << bad;
}

TEST(Http, QueryKeepsOrderAndFirstValue) {
  Query q("session=main&arg=new-session&arg=-A&client=&x=%41+b&bad=%zz");
  EXPECT_EQ(q.get("session"), "main");
  EXPECT_EQ(q.values("arg"), (std::vector<std::string>{"new-session", "-A"}));
  EXPECT_TRUE(q.has("client"));
  EXPECT_EQ(q.get("client"), "");
  EXPECT_FALSE(q.has("device"));
  EXPECT_EQ(q.get("x"), "A b");
  EXPECT_FALSE(q.has("bad"));
}

TEST(Http, HeadersIgnoreCase) {
  Headers h;
  h.add("Cache-Control", "a");
  h.add("cache-control", "b");
  EXPECT_EQ(h.get("CACHE-CONTROL"), "a");
  EXPECT_EQ(h.values("cache-control").size(), 2u);
  h.set("Cache-control", "no-store");
  EXPECT_EQ(h.values("cache-control"), std::vector<std::string>{"no-store"});
  h.del("CACHE-control");
  EXPECT_FALSE(h.has("cache-control"));
}

}  // namespace
