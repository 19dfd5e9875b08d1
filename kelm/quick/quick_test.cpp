/*
 * Tests the quick prompts at three levels: over HTTP for statuses and ETags, on Clean() alone for
 * the normalising rules, and on one Store from many threads. Each fixture has its own temporary
 * home, so versions start at 0 in each test that uses one.
 */
#include "kelm/quick/quick.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::quick {
namespace {

// The members build on each other in this order: the path needs the home, the store the path, and
// the served service the store.
struct Fixture {
  testkit::TempHome home{"kelm-quick"};
  std::string path = home.path + "/quick.json";
  std::shared_ptr<Store> store = std::make_shared<Store>(path);
  testkit::Served s{std::make_shared<Service>(store)};

  http::Response put(const std::string& body, const std::string& ifMatch) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty ifMatch sends no header at all, which is how the 428 case is reached.
    if (!ifMatch.empty()) h.emplace_back("if-match", ifMatch);
    return s.call("PUT", "/api/quick", body, h);
  }
};

std::string one(const std::string& id, const std::string& text = "say hi") {
  return Json{{"prompts", Json::array({Json{{"id", id}, {"text", text}}})}, {"by", "test"}}.dump();
}

TEST(Quick, VersionsAndPreconditions) {
  Fixture f;
  auto r = f.s.call("GET", "/api/quick");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("etag"), "\"0\"");
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"version":0,"prompts":[]})"));

  r = f.put(one("a"), "");
  EXPECT_EQ(r.status, 428);
  EXPECT_NE(r.body.find("If-Match is required"), std::string::npos);
  // "-1" is a number but must not pass for "any version", and a pair of quotes leaves nothing to
  // parse.
  for (std::string bad : {"-1", "abc", "\"\""}) {
    r = f.put(one("a"), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Json::parse(r.body)["error"], "If-Match is not a version");
  }
  r = f.put(one("a"), "0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("etag"), "\"1\"");
  EXPECT_EQ(Json::parse(r.body)["by"], "test");
  r = f.put(one("b"), "W/\"1\"");
  EXPECT_EQ(r.status, 200);
  r = f.put(one("c"), "\"2\"");
  EXPECT_EQ(r.status, 200);
  // A stale version: 409 with the winner's list.
  r = f.put(one("d"), "\"2\"");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.header("etag"), "\"3\"");
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["error"], "changed on the machine");
  EXPECT_EQ(j["quick"]["prompts"][0]["id"], "c");
  // Accepted over version 3 without naming it, and still raises the version to 4.
  EXPECT_EQ(f.put(one("e"), "*").status, 200);
  EXPECT_EQ(f.store->Get().version, 4);
  EXPECT_EQ(f.s.call("DELETE", "/api/quick").status, 405);
}

TEST(Quick, BadListsLeaveTheFileAlone) {
  Fixture f;
  ASSERT_EQ(f.put(one("keep"), "0").status, 200);
  std::string before = *read_file(f.path);
  Json many = Json::array();
  // 41 prompts, one over the limit.
  for (int i = 0; i < 41; ++i) many.push_back(Json{{"id", "p" + std::to_string(i)}, {"text", "x"}});
  Json twice = Json::array({Json{{"id", "a"}, {"text", "x"}}, Json{{"id", "a"}, {"text", "y"}}});
  for (std::string body : {Json{{"prompts", many}}.dump(), Json{{"prompts", twice}}.dump(), one("has space"),
                           one(std::string(101, 'a')), one("ok", "   \n ")}) {
    auto r = f.put(body, "*");
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_NE(r.body.find("at most 40 prompts"), std::string::npos);
  }
  // The last body would be a valid empty list but for its 600 KiB of leading blanks, which exceed
  // the 512 KiB limit.
  for (std::string body : std::vector<std::string>{"{}", "{\"prompts\":null}", "not json", std::string(600 * 1024, ' ') + "{\"prompts\":[]}"})
    EXPECT_EQ(f.put(body, "*").status, 400);
  EXPECT_EQ(*read_file(f.path), before);
  // A hand-damaged file reads as empty and the next save starts again at 1.
  ASSERT_TRUE(write_file_atomic(f.path, "{\"version\": -3}"));
  EXPECT_EQ(f.store->Get().version, 0);
  EXPECT_EQ(f.put(one("x"), "0").status, 200);
  EXPECT_EQ(f.store->Get().version, 1);
}

TEST(Quick, CleaningRules) {
  std::string longText(5000, 'x');
  std::string korean;
  for (int i = 0; i < 70; ++i) korean += "\xED\x95\x9C";  // one Hangul syllable, 3 bytes
  auto c = Clean({{"a", "", "first line is a long one that goes past forty characters\nsecond", "EN"},
                  {"b", korean, longText, "ko"},
                  {"c", "  t  ", "text", "fr"}});
  ASSERT_TRUE(c);
  // Cut at 40 characters, the last being the blank before "characters": the derived title is not
  // trimmed again.
  EXPECT_EQ((*c)[0].title, "first line is a long one that goes past ");
  // The match is exact, so "EN" is cleared just as "fr" is.
  EXPECT_EQ((*c)[0].language, "");
  // 70 syllables are cut to 60, which is 180 bytes: the limit counts characters, not bytes.
  EXPECT_EQ((*c)[1].title.size(), 60u * 3);
  EXPECT_EQ((*c)[1].text.size(), 4000u);
  EXPECT_EQ((*c)[1].language, "ko");
  EXPECT_EQ((*c)[2].title, "t");
  EXPECT_EQ((*c)[2].language, "");
}

TEST(Quick, ConcurrentSavesFromOneVersion) {
  Fixture f;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0}, conflict{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // All eight name version 0, so whichever gets the lock first writes version 1 and the other
      // seven find their base stale.
      auto r = f.store->Put({{"p" + std::to_string(i), "", "t", ""}}, 0, "");
      if (r) ++ok;
      else if (r.error().is(ErrChanged())) ++conflict;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 7);
}

}  // namespace
}  // namespace kelm::quick
