/*
 * Checks percent-decoding, query parsing and header lookup directly on their values, then checks
 * error answers through a served handler. The last test runs one table twice: first to map
 * statuses back to error kinds, then to compare the status, body and headers a client receives.
 */
#include "kelm/httpd/http.hpp"

#include <gtest/gtest.h>

#include "kelm/httpd/routes.hpp"
#include "kelm/testkit/served.hpp"

namespace {

using namespace kelm::httpd;

TEST(Http, Unescape) {
  EXPECT_EQ(unescape("a%20b%2Fc").value_or("?"), "a b/c");
  EXPECT_EQ(unescape("a+b", true).value_or("?"), "a b");
  EXPECT_EQ(unescape("a+b").value_or("?"), "a+b");
  // Decoding works byte by byte: the two escapes give the bytes C3 and BC, which together are one
  // UTF-8 character.
  EXPECT_EQ(unescape("%C3%BC").value_or("?"), "ü");
  // The first two end before both digits, the others hold a non-hex digit. The good "a" in front
  // does not save the last one, as no partial text is returned.
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(unescape(bad)) << bad;
}

TEST(Http, QueryKeepsOrderAndFirstValue) {
  // One string covers a repeated name, an empty value, both kinds of escape and a malformed pair.
  // In x, %41 is 4 * 16 + 1 = 65, the letter A, and "+" becomes a space.
  Query q("session=main&arg=new-session&arg=-A&client=&x=%41+b&bad=%zz");
  EXPECT_EQ(q.get("session"), "main");
  EXPECT_EQ(q.values("arg"), (std::vector<std::string>{"new-session", "-A"}));
  EXPECT_TRUE(q.has("client"));
  // get() gives the same empty string for an absent parameter, so only has() separates client from
  // device.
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
  // Two entries under different spellings exist by now, and set() must replace both, not just the
  // first.
  h.set("Cache-control", "no-store");
  EXPECT_EQ(h.values("cache-control"), std::vector<std::string>{"no-store"});
  h.del("CACHE-control");
  EXPECT_FALSE(h.has("cache-control"));
}

// An error answers with the status of its kind and its own text, the
// reason word only when it has one.
TEST(Http, ErrorsAnswerByTheirKind) {
  using kelm::Error;
  using kelm::ErrorKind;
  struct Case {
    Error err;
    long status;
    const char* body;
  } cases[] = {
      {Error(ErrorKind::BadInput, "bad path"), 400, R"({"error":"bad path"})"},
      {Error(ErrorKind::Refused, "may hold a secret", "secret"), 403,
       R"({"error":"may hold a secret","reason":"secret"})"},
      {Error::wrap("read a", Error(ErrorKind::NotFound, "no such file")), 404, R"({"error":"read a: no such file"})"},
      {Error(ErrorKind::Conflict, "taken <b>"), 409, R"({"error":"taken \u003cb\u003e"})"},
      {Error(ErrorKind::TooLarge, "larger than 1 MB"), 413, R"({"error":"larger than 1 MB"})"},
      {Error(ErrorKind::Unsupported, "not UTF-8 text"), 415, R"({"error":"not UTF-8 text"})"},
      {Error(ErrorKind::Unavailable, "not here"), 503, R"({"error":"not here"})"},
      {Error(ErrorKind::Gone, "not there any more"), 410, R"({"error":"not there any more"})"},
      {Error(ErrorKind::NotAllowed, "not for PUT"), 405, R"({"error":"not for PUT"})"},
      {Error(ErrorKind::NotBuilt, "upgrade there", "too-old"), 501, R"({"error":"upgrade there","reason":"too-old"})"},
      {Error(ErrorKind::Upstream, "tmux: gone", "tmux"), 502, R"({"error":"tmux: gone","reason":"tmux"})"},
      {Error("broke"), 500, R"({"error":"broke"})"},
      {Error(ErrorKind::Other, "could not save", "save"), 500, R"({"error":"could not save","reason":"save"})"},
      {Error(ErrorKind::Conflict, "refused", "moved")
           .with_details(kelm::Json{{"error", "refused"}, {"movedTo", "%2"}, {"reason", "moved"}}),
       409, R"({"error":"refused","movedTo":"%2","reason":"moved"})"},
  };
  // An answer's status gives back the kind that answers with it.
  for (const auto& c : cases)
    if (c.status != 500) {
      // Rows with 500 are skipped here; that status is checked below along with 401, which no row
      // uses, and both give Other.
      EXPECT_EQ(kelm::httpd::kindOf(int(c.status)), c.err.kind()) << c.status;
    }
  EXPECT_EQ(kelm::httpd::kindOf(500), ErrorKind::Other);
  EXPECT_EQ(kelm::httpd::kindOf(401), ErrorKind::Other);
  std::size_t at = 0;
  // The handler captures at by reference, so a single server answers for whichever row the loop
  // has reached; at moves on only after the call has returned.
  kelm::testkit::Served s([&](ResponseWriter& w, Request&) { writeError(w, cases[at].err, {{"cache-control", "no-store"}}); });
  for (; at < std::size(cases); ++at) {
    auto r = s.call("GET", "/");
    EXPECT_EQ(r.status, cases[at].status) << cases[at].err.message();
    // The body on the wire ends in a newline that the table leaves out.
    EXPECT_EQ(r.body, std::string(cases[at].body) + "\n");
    EXPECT_EQ(r.header("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
}

}  // namespace
