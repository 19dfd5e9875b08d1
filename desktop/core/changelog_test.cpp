/*
 * Checks version parsing and ordering, the choice of releases between two versions, the rules for
 * the server's base address, and the downloads themselves. The first groups call the functions
 * directly on literal tables. The later ones put files on a test server and read them back, once
 * through the library's jobs and once through the desk helper, whose exit code, output and error
 * text are compared. Small helpers turn versions and release lists into plain strings, so that a
 * failed comparison is readable.
 */
#include "desktop/core/changelog.hpp"

#include <gtest/gtest.h>

#include "desktop/core/download_test_support.hpp"

using namespace varlith::core;

namespace {

// Spelling out "final" keeps a release without a candidate number apart from candidate 0, which
// shows as "rc 0".
std::string version_shown(const std::optional<ReleaseVersion>& v) {
  if (!v) return "nothing";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch) +
         (v->rc ? " rc " + std::to_string(*v->rc) : " final");
}

// The title is derived from the version, so a test can tell that a kept entry carries its other
// fields along.
feeds::Release release(std::string v) {
  feeds::Release r;
  r.version = std::move(v);
  r.title = "t " + r.version;
  r.changes = {"c"};
  return r;
}

std::vector<std::string> versions(const std::vector<feeds::Release>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.version);
  return out;
}

}  // namespace

TEST(ReleaseVersion, ReadsOnlyTheReleaseForms) {
  // The two escapes are Unicode spaces, trimmed like ASCII ones. 18446744073709551615 is the
  // largest 64-bit value, and one more must fail rather than wrap to 0. A plus sign is accepted
  // before digits, but "1.+.3" leaves an empty part once the sign is removed.
  const std::pair<std::string, std::string> cases[] = {
      {"0.2.0", "0.2.0 final"},
      {" v1.4.2\n", "1.4.2 final"},
      {"\u3000v1.4.2\u2003", "1.4.2 final"},
      {"vv0.3.0-rc.7", "0.3.0 rc 7"},
      {"1.2", "nothing"},
      {"1.2.3.4", "nothing"},
      {"1.2.3-beta.1", "nothing"},
      {"1.2.3-rc1", "nothing"},
      {"1.2.3-rc.", "nothing"},
      {"1.2.x", "nothing"},
      {"V1.2.3", "nothing"},
      {"1.2.3-RC.1", "nothing"},
      {"01.002.3", "1.2.3 final"},
      {"1.2.3-rc.0", "1.2.3 rc 0"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0 final"},
      {"18446744073709551616.0.0", "nothing"},
      {"1.2.3-rc.18446744073709551616", "nothing"},
      {"+1.2.3", "1.2.3 final"},
      {"1.2.3-rc.+4", "1.2.3 rc 4"},
      {"1.2.3-rc.-4", "nothing"},
      {"1.+.3", "nothing"},
      {"1..3", "nothing"},
      {"", "nothing"},
      {"1.2.3-rc.1-rc.2", "nothing"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version_shown(parse_release_version(text)), want) << text;
  // Without trimming, the leading space reaches the number reader and fails. "../x" fails because
  // its first part, before the dot, is empty. A leading "v" is still allowed in the exact form.
  EXPECT_FALSE(parse_exact_release_version(" 0.3.0"));
  EXPECT_FALSE(parse_exact_release_version("../x"));
  EXPECT_TRUE(parse_exact_release_version("v0.3.0"));
}

TEST(ReleaseVersion, OrdersCandidatesBelowTheirRelease) {
  // Parts compare as numbers: 0.9.9 comes before 0.10.0 and rc.9 before rc.10, both of which text
  // order would reverse. 0.3.1-rc.1 sits above 0.3.0 because the patch number decides before the
  // candidate does.
  const char* ascending[] = {"0.3.0-rc.1", "0.3.0-rc.2", "0.3.0-rc.9", "0.3.0", "0.3.1-rc.1", "0.3.1",
                             "0.9.9",      "0.10.0",     "1.0.0-rc.9", "1.0.0-rc.10", "1.0.0"};
  // Comparing neighbours is enough, since the order is transitive.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*parse_release_version(ascending[i]), *parse_release_version(ascending[i + 1])) << ascending[i];
  // The prefix and leading zeros are gone after parsing, so both texts give equal fields.
  EXPECT_EQ(*parse_release_version("v01.2.3"), *parse_release_version("1.2.3"));
}

TEST(ReleasesBetween, KeepsFeedOrderBetweenTheFloorAndTheCeiling) {
  std::vector<feeds::Release> feed = {release("0.3.0"), release("0.2.1"), release("0.2.0"), release("0.1.0")};
  struct Case {
    std::string since, current;
    std::vector<std::string> want;
  };
  // The floor is exclusive and the ceiling inclusive, so equal bounds keep nothing. An empty or
  // unreadable floor narrows the result to the running version alone.
  const Case cases[] = {
      {"0.2.0", "0.3.0", {"0.3.0", "0.2.1"}},
      {"", "0.2.1", {"0.2.1"}},
      {"0.3.0", "0.3.0", {}},
      {"garbage", "0.2.0", {"0.2.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(versions(releases_between(feed, c.since, c.current)), c.want) << c.since;

  std::vector<feeds::Release> rc = {release("0.3.0"), release("next"), release("0.3.0-rc.2"), release("0.3.0-rc.1")};
  // "next" is not a version, so it drops out when the floor reads; rc.1 is the floor itself and
  // drops out too.
  EXPECT_EQ(versions(releases_between(rc, "0.3.0-rc.1", "0.3.0")), (std::vector<std::string>{"0.3.0", "0.3.0-rc.2"}));
  // Both candidates lie under the ceiling, but without a floor only an exact match with 0.3.0
  // counts.
  EXPECT_EQ(versions(releases_between(rc, "", "0.3.0")), (std::vector<std::string>{"0.3.0"}));
  // Neither the release nor the running version reads: the release is kept.
  EXPECT_EQ(versions(releases_between(rc, "", "dev")), (std::vector<std::string>{"next"}));
  auto kept = releases_between(feed, "0.2.0", "0.2.1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, "t 0.2.1");
  // The source feed keeps its four entries, because the kept releases are copies.
  EXPECT_EQ(feed.size(), 4u);
}

TEST(DownloadServer, TheBaseMustBeHttpsOrThisMachine) {
  // One column holds either the full URL or the error text. An empty variable counts as unset, so
  // the first case needs a build whose own default is empty as well. Trailing slashes are removed
  // before the base is quoted or joined, so two of them still give a single one before the path.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no download server is configured (KELM_BASE_URL)"},
      {"http://downloads.example.com/", "the download server \"http://downloads.example.com\" is not an https address"},
      {"ftp://x", "the download server \"ftp://x\" is not an https address"},
      {"https://dl.example.com//", "https://dl.example.com/changelog/kelm.json"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/changelog/kelm.json"},
  };
  for (const auto& [base, want] : cases) {
    ::setenv("KELM_BASE_URL", base.c_str(), 1);
    // The variable is read anew on each call, so every case sees its own base.
    auto u = download_url("changelog/kelm.json");
    EXPECT_EQ(u ? u->text() : u.error().text, want) << base;
  }
  ::unsetenv("KELM_BASE_URL");
}

TEST(Changelogs, FeedsAndTheLatestVersionFromTheServer) {
  auto& d = test_download::process_download();
  d.files.put("changelog/desktop.json",
              R"({"extra":{"a":1},"releases":[{"version":"0.2.0","date":"d","changes":["x"],"title":"T","notes":"N"},)"
              R"({"version":"0.1.0","date":"","changes":[],"title":"","notes":""}]})");
  // A feed without a "releases" key reads as an empty list, and keys the decoder does not know,
  // here and in the stable feed, are no error.
  d.files.put("changelog/desktop-rc.json", R"({"other":true})");
  d.files.put("changelog/kelm.json", "not json");
  d.files.put("latest/version.txt", "0.4.12\n");

  auto stable = changelog_job(false).wait();
  // The outer value tells whether the job delivered anything, the inner one whether it succeeded,
  // so both are tested before the list is read.
  ASSERT_TRUE(stable && *stable) << (stable ? stable->error().chain() : "dropped");
  EXPECT_EQ(versions(**stable), (std::vector<std::string>{"0.2.0", "0.1.0"}));
  auto rc = changelog_job(true).wait();
  ASSERT_TRUE(rc && *rc);
  EXPECT_TRUE((*rc)->empty());

  // Called directly, because changelog_job asks only for the two desktop feeds. Just the start of
  // the message is compared, as the rest is the decoder's own wording.
  auto bad = run_blocking(fetch_changelog(*parse_url(d.base() + "changelog/kelm.json")));
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().chain().starts_with("error decoding response body: ")) << bad->error().chain();
  auto missing = run_blocking(fetch_changelog(*parse_url(d.base() + "changelog/none.json")));
  ASSERT_TRUE(missing && !*missing);
  // Nothing was put at this path, and the status is reported before any attempt to decode the
  // body.
  EXPECT_EQ(missing->error().text, "HTTP 404");

  auto latest = latest_kelm_version().wait();
  ASSERT_TRUE(latest && *latest) << (latest ? latest->error().chain() : "dropped");
  EXPECT_EQ(**latest, "0.4.12");
  // The page arrives as an ordinary answer, so only the version check can refuse it. The error
  // quotes the text after trimming, without the outer spaces and newline.
  d.files.put("latest/version.txt", "  <html>oops</html>\n");
  latest = latest_kelm_version().wait();
  ASSERT_TRUE(latest && !*latest);
  EXPECT_EQ(latest->error().text, "not a version: \"<html>oops</html>\"");
}

TEST(Changelogs, DeskCoreSpeaksToTheServer) {
  test_download::TlsDownload d;
  d.files.put("changelog/desktop.json",
              R"({"releases":[{"version":"0.3.0","date":"","changes":[],"title":"","notes":""},)"
              R"({"version":"0.2.0","date":"","changes":[],"title":"","notes":""}],"next":1})");
  d.files.put("latest/version.txt", "0.4.12\n");
  auto feed = d.desk({"changelog_job"});
  EXPECT_EQ(feed.code, 0) << feed.err;
  // The newer release must be printed first, as it stands in the feed.
  EXPECT_LT(feed.out.find("\"0.3.0\""), feed.out.find("\"0.2.0\"")) << feed.out;
  EXPECT_EQ(d.desk({"latest_kelm_version"}).out, "\"0.4.12\"\n");
  // The refused base fails while the address is built, so the message is the same one download_url
  // gives in the table above.
  auto no = d.desk({"latest_kelm_version"}, {{"KELM_BASE_URL", "http://downloads.example.com"}});
  EXPECT_EQ(no.err, "the download server \"http://downloads.example.com\" is not an https address\n");

  // Arguments are JSON texts, so a string carries its own quotes. A version that does not read
  // prints as null, and a comparison prints 1, -1 or 0.
  const std::pair<std::vector<std::string>, std::string> calls[] = {
      {{"parse_release_version", "\"vv0.3.0-rc.7\""}, R"({"major":0,"minor":3,"patch":0,"rc":7})"},
      {{"parse_release_version", "\"1.2\""}, "null"},
      {{"release_cmp", "\"0.3.0\"", "\"0.3.0-rc.9\""}, "1"},
      {{"release_cmp", "\"1.0.0-rc.9\"", "\"1.0.0-rc.10\""}, "-1"},
      {{"release_cmp", "\"v1.0.0\"", "\"1.0.0\""}, "0"},
  };
  for (const auto& [args, want] : calls) {
    std::vector<std::string> all = {"call"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(d.desk(all).out, want + "\n") << args[0];
  }
  // The two adjacent literals form one JSON argument. 0.3.0 lies above the ceiling 0.2.1, while
  // 0.2.1 equals it and is above the floor 0.2.0, so one entry remains.
  auto between = d.desk({"call", "releases_between",
                         R"([{"version":"0.3.0","date":"","changes":[],"title":"","notes":""},)"
                         R"({"version":"0.2.1","date":"","changes":[],"title":"","notes":""}])",
                         "\"0.2.0\"", "\"0.2.1\""});
  EXPECT_EQ(between.out, R"([{"version":"0.2.1","date":"","changes":[],"title":"","notes":""}])" "\n");
  // Arguments are counted from 1 after the function's name, so a single version leaves number 2
  // missing.
  EXPECT_EQ(d.desk({"call", "release_cmp", "\"x\""}).err, "argument 2 is missing\n");
}
