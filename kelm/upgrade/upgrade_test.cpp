/*
 * Pins down what callers of the upgrade module rely on: version order, the channel file, the
 * holding and eligibility rules, the status record, digest-checked downloads, the cached newest
 * version and the changelog selection. Tests that touch kept files make a TempHome first, and
 * those that fetch fill the files map of a FakeDownload with a status and body per path. Changing
 * a map entry between two calls is how one test shows both a refusal and a success. The
 * cached-version test replaces the fetch function instead and polls, because the refresh runs in
 * the background.
 */
#include "kelm/upgrade/upgrade.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {
using namespace kelm;
using namespace kelm::upgrade;
using testkit::eventually;

TEST(Versions, OrderParseAndSame) {
  // The newer column is the expected Newer(a, b), so false covers an equal, older or unparsable
  // pair alike. The rc.10 against rc.9 row proves numeric comparison, since as text "10" would
  // sort before "9".
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},         {"v1.2.3", "1.2.3", false},       {"1.2.3", "v1.2.3", false},
      {"1.2.3", "1.2.3-rc.9", true},     {"1.2.3-rc.10", "1.2.3-rc.9", true}, {"1.2.3-rc.a", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3-rc", true},  {"1.2.0-beta", "1.2.0-alpha.1", true}, {"1.2.0-alpha.1", "1.2.0-alpha", true},
      {"1.2.3-rc.1", "1.2.3", false},    {"1.2", "1.0.0", false},           {"2.0.0", "junk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // "1.2.-3" fails because the text before its first dash is "1.2.", whose third part is empty.
  // "1.2.3-" and "rc..1" fail on an empty prerelease identifier.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.-3", "1.2.3-", "1.2.3-rc..1", "V1.2.3"})
    EXPECT_FALSE(parse(bad)) << bad;
  ASSERT_TRUE(parse("1.2.3+build.7"));
  // Leading zeros are accepted, so a stricter parser would break this expectation.
  EXPECT_TRUE(parse("01.2.3"));
  EXPECT_TRUE(Same("v1.2.3", "1.2.3"));
  // Same compares text, so build metadata makes two versions differ, although Newer ignores it and
  // puts neither after the other.
  EXPECT_FALSE(Same("1.2.3+b1", "1.2.3"));
  EXPECT_FALSE(Same("", ""));
}

TEST(Channels, FileAndFallback) {
  testkit::TempHome home;
  EXPECT_EQ(Channel("0.5.0-rc.2"), "rc");
  EXPECT_EQ(Channel("0.5.0"), "stable");
  // An unknown name in the channel file is ignored, and the running version's kind decides as if
  // there were no file.
  ASSERT_TRUE(write_file_atomic(ChannelPath(), "beta\n"));
  EXPECT_EQ(Channel("0.5.0"), "stable");
  ASSERT_TRUE(SetChannel("rc"));
  EXPECT_EQ(read_file(ChannelPath()).value_or(""), "rc\n");
  EXPECT_EQ(Channel("0.5.0"), "rc");
  auto bad = SetChannel("beta");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the channel is stable or rc");
  // An empty name drops the choice, so the rc stored above no longer applies.
  ASSERT_TRUE(SetChannel(""));
  EXPECT_EQ(Channel("0.5.0"), "stable");
  EXPECT_EQ(ChangelogPath("0.5.0-rc.1"), "changelog/kelm-rc.json");
  EXPECT_EQ(ChangelogPath("0.5.0"), "changelog/kelm.json");
}

TEST(Held, PrereleaseNeverGoesBack) {
  auto [c, held] = Held("0.5.0-rc.2", "0.4.9", "stable");
  EXPECT_TRUE(held);
  EXPECT_EQ(c.Why, "prerelease");
  EXPECT_EQ(c.Detail,
            "kelm is running the prerelease 0.5.0-rc.2, and the stable channel's newest, 0.4.9, is not newer than it; "
            "kelm does not go back. On the machine: kelm upgrade --channel rc, or wait for the release.");
  // A release comes after its own prereleases, so 0.5.0 may replace 0.5.0-rc.2 and nothing is
  // held.
  EXPECT_FALSE(Held("0.5.0-rc.2", "0.5.0", "stable").second);
  // The rule protects running prereleases; a running release is not held here even though the
  // channel's newest is older.
  EXPECT_FALSE(Held("0.5.0", "0.4.0", "stable").second);
  // On the rc channel the advice to switch to rc would be pointless, so the detail leaves it out.
  EXPECT_EQ(Held("0.5.0-rc.2", "0.4.9", "rc").first.Detail.find("On the machine"), std::string::npos);
}

TEST(Eligible, FirstRuleWins) {
  // The fields are filled by position, so a member added in the middle of Machine shifts the
  // values here and in the table below.
  Machine ok{"1.0.0", true, "/home/u/.local/bin/kelm", "/home/u/.varlith/bin", true, false, ""};
  EXPECT_TRUE(Eligible(ok).Can);
  // Some rows break more than one rule to fix the order of the checks: the Homebrew row is pinned
  // as well, yet must answer "homebrew".
  struct Case {
    Machine m;
    const char* why;
  } cases[] = {
      {{"dev", true, ok.Exe, ok.KeptDir, true, false, ""}, "dev"},
      {{"1.0.0", false, ok.Exe, ok.KeptDir, true, false, ""}, "dev"},
      {{"1.0.0", true, "/Applications/Varlith.app/Contents/MacOS/kelm", ok.KeptDir, true, false, ""}, "app-bundle"},
      {{"1.0.0", true, "/opt/homebrew/Cellar/kelm/1.0.0/bin/kelm", ok.KeptDir, true, false, "1.0.0"}, "homebrew"},
      {{"1.0.0", true, "/home/u/.varlith/bin/kelm-0.9.0", ok.KeptDir, true, false, ""}, "fallback"},
      {{"1.0.0", true, ok.Exe, ok.KeptDir, false, true, ""}, "signed-out"},
      {{"1.0.0", true, ok.Exe, ok.KeptDir, true, false, "v1.0.0"}, "pinned"},
  };
  for (const auto& c : cases) {
    auto r = Eligible(c.m);
    EXPECT_FALSE(r.Can) << c.why;
    EXPECT_EQ(r.Why, c.why);
  }
  EXPECT_EQ(InAppBundle("/Applications/Varlith.app/Contents/MacOS/kelm").first, "Varlith.app");
}

TEST(Status, WriteStampsAndReadToleratesBadFields) {
  testkit::TempHome home;
  EXPECT_EQ(Read().State, "");
  Status s;
  s.ID = "abc";
  s.State = "checking";
  s.Log = {"one"};
  ASSERT_TRUE(Write(s));
  // Write takes the record by reference, so the stamp shows on the caller's copy too.
  EXPECT_GT(s.UpdatedAt, 0);
  auto text = read_file(Path()).value_or("");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"state\": \"checking\""), std::string::npos);
  // A flag that is false is left out of the file.
  EXPECT_EQ(text.find("alreadyLatest"), std::string::npos);
  // One field of the wrong type falls back to its default without costing the others, so the
  // numeric id reads as empty while state and pid survive.
  ASSERT_TRUE(write_file_atomic(Path(), R"({"id": 5, "state": "done", "pid": 12})"));
  auto back = Read();
  EXPECT_EQ(back.ID, "");
  EXPECT_EQ(back.State, "done");
  EXPECT_EQ(back.PID, 12);
  ASSERT_TRUE(write_file_atomic(Path(), "not json"));
  EXPECT_EQ(Read().State, "");
}

using Download = testkit::FakeDownload;

TEST(Fetch, LatestReadsOnlyAVersion) {
  Download d;
  d.files["latest/version.txt"] = {200, "0.4.2\n"};
  // The first line alone would parse. The newline stays inside the prerelease identifier, because
  // trim strips just the ends, so the body as a whole is refused.
  d.files["rc/version.txt"] = {200, "0.5.0-rc.1\nmore text that is no version at all, long enough to pass 64 bytes"};
  EXPECT_EQ(FetchLatest(std::chrono::seconds(5), "linux", "stable").value_or(""), "0.4.2");
  EXPECT_FALSE(FetchLatest(std::chrono::seconds(5), "linux", "rc"));
  d.files["latest/version.txt"] = {200, "<html>hello</html>"};
  auto html = FetchLatest(std::chrono::seconds(5), "linux", "stable");
  ASSERT_FALSE(html);
  // A good status with an unusable body is still an error, reported by path and status without
  // quoting the body.
  EXPECT_EQ(html.error().message(), "latest/version.txt answered 200 OK");
}

TEST(Fetch, BaseMustBeSecureUnlessLoopback) {
  // The last row begins with the loopback address but names another host, so the host has to be
  // compared whole and not by prefix.
  for (auto [base, ok] : std::vector<std::pair<const char*, bool>>{{"https://dl.example.com/", true},
                                                                  {"http://127.0.0.1:8080", true},
                                                                  {"http://localhost:1", true},
                                                                  {"http://dl.example.com", false},
                                                                  {"http://127.0.0.1.evil.com", false}}) {
    ::setenv("KELM_BASE_URL", base, 1);
    EXPECT_EQ(bool(SecureBase()), ok) << base;
  }
  ::unsetenv("KELM_BASE_URL");
  EXPECT_EQ(Base(), "");
}

TEST(Fetch, CheckedDownloadsNeedTheirDigest) {
  Download d;
  d.files["install.sh"] = {200, "echo hi\n"};
  EXPECT_FALSE(FetchChecked("install.sh", std::chrono::seconds(5)));
  // The digest file may carry a file name after the digest; here the digest is well formed but
  // belongs to other bytes. The later entry has the digest alone.
  d.files["install.sh.sha256"] = {200, Sha256Hex("echo other\n") + "  install.sh\n"};
  auto wrong = FetchChecked("install.sh", std::chrono::seconds(5));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("does not match"), std::string::npos);
  d.files["install.sh.sha256"] = {200, Sha256Hex("echo hi\n") + "\n"};
  EXPECT_EQ(FetchChecked("install.sh", std::chrono::seconds(5)).value_or(""), "echo hi\n");
}

TEST(Latest, OneRefreshAndChannelChange) {
  testkit::TempHome home;
  // Atomic because the fetch runs in the background while the test reads the count.
  std::atomic<int> calls{0};
  Latest l;
  l.Version = "0.4.0";
  l.Fetch = [&](std::chrono::milliseconds, const std::string&, const std::string& ch) -> Result<std::string> {
    ++calls;
    return ch == "rc" ? "0.5.0-rc.1" : "0.4.2";
  };
  // The first call returns at once with nothing and starts the refresh that the polling below
  // waits for.
  EXPECT_EQ(l.Get(), "");
  ASSERT_TRUE(eventually([&] { return l.Get() == "0.4.2"; }));
  l.Get();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(SetChannel("rc"));
  // A value fetched for another channel is not handed out, so the answer is empty again until the
  // rc fetch lands.
  EXPECT_EQ(l.Get(), "");
  ASSERT_TRUE(eventually([&] { return l.Get() == "0.5.0-rc.1"; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST(Changelog, FetchAndBetween) {
  testkit::TempHome home;
  Download d;
  d.files["changelog/kelm.json"] = {200, R"({"releases": [
    {"version": "0.4.3", "date": "", "changes": ["c"]},
    {"version": "0.4.2", "date": "", "changes": ["b"], "title": "T"},
    {"version": "0.4.1", "date": "", "changes": []},
    {"version": "bad", "date": "", "changes": ["x"]},
    {"version": "0.4.0", "date": "", "changes": ["a"]}]})"};
  auto feed = FetchChangelog(std::chrono::seconds(5), "0.4.2");
  ASSERT_TRUE(feed) << feed.error().message();
  // The range leaves out its start and includes its end: 0.4.0 and 0.4.3 fall outside, 0.4.1 has
  // nothing to say, "bad" has no place in the order, and 0.4.2 remains.
  auto sel = Between(*feed, "0.4.0", "0.4.2");
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].Version, "0.4.2");
  // A bound that does not parse selects nothing rather than everything.
  EXPECT_TRUE(Between(*feed, "junk", "0.4.2").empty());
  d.files["changelog/kelm.json"] = {500, "no"};
  auto bad = FetchChangelog(std::chrono::seconds(5), "0.4.2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "changelog answered 500 Internal Server Error");
}

}  // namespace
