/*
 * Checks how remote addresses turn into a host, owner and name, how such repositories compare and
 * print, and how a checkout's state is written as JSON. One table drives the address parsing, and
 * its rows without a host are the refusals. The other tests build their values by hand, with no
 * checkout behind them.
 */
#include "kelm/actions/where.hpp"

#include <gtest/gtest.h>

namespace kelm::actions {
namespace {

TEST(ParseRemote, AddressesOfRepositories) {
  struct Case {
    const char* address;
    const char* host;  // null: refused
    const char* owner;
    const char* name;
  };
  const Case cases[] = {
      {"git@GitHub.com:Owner/Repo.git", "github.com", "Owner", "Repo"},
      {"  https://github.com:8443/owner/repo/  ", "github.com", "owner", "repo"},
      {"ssh://git@ssh.github.com:443/o/r.git", "github.com", "o", "r"},
      {"git://GHE.example.com/team/tool", "ghe.example.com", "team", "tool"},
      {"http://user:pw@example.org/a/b.git/", "example.org", "a", "b"},
      {"host.example:o/r", "host.example", "o", "r"},
      {"file:///srv/o/r", nullptr, nullptr, nullptr},
      {"file://host/o/r", nullptr, nullptr, nullptr},
      {"ftp://github.com/o/r", nullptr, nullptr, nullptr},
      {"C:\\work\\repo", nullptr, nullptr, nullptr},
      {"git@github.com:a/b/c", nullptr, nullptr, nullptr},
      {"git@github.com:repo", nullptr, nullptr, nullptr},
      {"/home/me/repo", nullptr, nullptr, nullptr},
      {"h\\x:o/r", nullptr, nullptr, nullptr},
      // Owners and names become API paths: nothing but plain names.
      {"git@github.com:../r", nullptr, nullptr, nullptr},
      {"https://github.com/o/..", nullptr, nullptr, nullptr},
      {"git@github.com:o%2f/r", nullptr, nullptr, nullptr},
      {"git@github.com:o/r?x=1", nullptr, nullptr, nullptr},
      {"git@github.com:o/r name", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParseRemote(c.address);
    if (!c.host) {
      // The fields are streamed only when the check fails, and then p holds a value, so this never
      // reads through an empty result.
      EXPECT_FALSE(p) << c.address << " gave " << p->host << " " << p->owner << " " << p->name;
      continue;
    }
    // ASSERT, because the checks below read through p.
    ASSERT_TRUE(p) << c.address;
    EXPECT_EQ(p->host, c.host) << c.address;
    EXPECT_EQ(p->owner, c.owner) << c.address;
    EXPECT_EQ(p->name, c.name) << c.address;
  }
}

TEST(Repo, FormsAndOtherRepositories) {
  Repo pub{"github.com", "o", "r"}, ent{"ghe.example", "o", "r"};
  EXPECT_EQ(pub.Arg(), "o/r");
  EXPECT_EQ(ent.Arg(), "ghe.example/o/r");
  EXPECT_EQ(ent.URL(), "https://ghe.example/o/r");
  EXPECT_TRUE(sameRepo(pub, Repo{"GitHub.com", "O", "R"}));
  EXPECT_FALSE(sameRepo(pub, ent));

  // "origin" and "mine" equal pub apart from letter case, and "again" repeats "upstream" in the
  // same way. "third" equals none of them and is still expected to fall out: the result ends at
  // two entries.
  std::vector<Remote> remotes = {{"origin", pub},
                                 {"mine", {"github.com", "O", "r"}},
                                 {"upstream", {"github.com", "up", "r"}},
                                 {"again", {"github.com", "UP", "R"}},
                                 {"ent", ent},
                                 {"third", {"github.com", "x", "y"}}};
  auto kept = others(remotes, pub);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "upstream");
  EXPECT_EQ(kept[1].Name, "ent");
}

TEST(Where, JsonLeavesEmptyFieldsOut) {
  Where w;
  w.State = "not-git";
  EXPECT_EQ(to_json(w).dump(), R"({"state":"not-git"})");
  // The sixth value, a program path, is filled in and yet absent from the expected text, so being
  // non-empty is not enough for a field to be written.
  w = {"no-auth", "/r", "", Repo{"github.com", "o", "n"}, "You are not logged in", "/usr/bin/gh", {}, "", "", {}};
  EXPECT_EQ(to_json(w).dump(),
            R"({"state":"no-auth","root":"/r","repo":{"host":"github.com","owner":"o","name":"n"},"detail":"You are not logged in"})");
}

}  // namespace
}  // namespace kelm::actions
