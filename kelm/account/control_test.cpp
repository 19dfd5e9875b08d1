/*
 * Runs the account calls against a fake account service that records what it receives, and the
 * goodbye note against files in a temporary home. A test that needs an account signs in through
 * the fake, sets flags that change its answers, then checks both the returned value and what was
 * recorded. Flags and note files outlive the statement that set them, so the steps inside a test
 * depend on their order.
 */
#include "kelm/account/control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "kelm/account/goodbye.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"
#include "kelm/state/state.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using testkit::FakeAccount;

struct ControlTestEnv : testkit::AccountEnv {
};

// Cleaning lowers the case, turns each unsuitable byte into a dash, trims dashes at the end and
// cuts at 32 characters. In "My Laptop (2)" the space and the opening bracket leave two dashes
// while the closing one's is trimmed; the accented letter is two UTF-8 bytes, so it adds two
// dashes to the literal one.
TEST(Machine, Names) {
  struct Case {
    const char* raw;
    const char* name;
  } cases[] = {
      {"My Laptop (2)", "my-laptop--2"},
      {"Build", "build"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"---", "machine"},
      {"caf\xc3\xa9-box", "caf---box"},
  };
  for (const auto& c : cases) EXPECT_EQ(account::cleanMachineName(c.raw), c.name) << c.raw;
  ::setenv("VARLITH_MACHINE", "Studio PC", 1);
  EXPECT_EQ(account::MachineName(), "studio-pc");
  ::unsetenv("VARLITH_MACHINE");
}

TEST(Machine, OneIdForEveryProcess) {
  testkit::TempHome home;
  std::vector<std::string> ids(8);
  std::vector<std::thread> ts;
  // Each thread writes its own element of a vector already at full size, so the threads contend
  // only inside MachineID, where several may find no file at once.
  for (std::size_t i = 0; i < ids.size(); ++i) ts.emplace_back([&, i] { ids[i] = account::MachineID(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ids[0].size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat((home.path + "/machine-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(home.path + "/machine-id"), ids[0] + "\n");
  // A damaged id is replaced.
  ASSERT_TRUE(write_file_atomic(home.path + "/machine-id", "XYZ\n", 0600));
  // The file has to be read again here: an id remembered in memory would hide the damage and come
  // back equal to ids[0].
  std::string fresh = account::MachineID();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, ids[0]);
  EXPECT_EQ(account::identity(), (Json{{"machine", account::MachineName()}, {"id", fresh}}));
}

TEST(ControlPlane, NotSignedInAsksNobody) {
  ControlTestEnv e;
  auto r = account::send({}, "GET", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(account::ErrNotSignedIn()));
  EXPECT_TRUE(account::Machines().empty());
  EXPECT_TRUE(account::Goodbye({}, "", "stop", "stopped").error().is(account::ErrNotSignedIn()));
  // Being signed out is settled before anything is sent, so none of the three calls may show up at
  // the fake.
  EXPECT_TRUE(e.fake.requests.empty());
}

TEST(ControlPlane, HeartbeatBodyAndAnswers) {
  ControlTestEnv e;
  e.fake.signIn();
  account::Session s;
  s.name = "main";
  s.windows = 2;
  s.attached = 1;
  account::Window w;
  w.index = 0;
  w.name = "editor";
  w.active = true;
  s.windowList = {w};
  account::HeartbeatInfo info;
  info.Tunnel = "ok";
  info.Kelm = "1.2.3";
  info.MuxName = "tmux";
  info.Resumed = account::Resumed{1, 2};
  auto hb = account::Heartbeat({}, "https://box.example", {s}, Json{{"level", "ok"}}, info);
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(hb->slug, "this-box");
  EXPECT_EQ(hb->name, "test-box");
  ASSERT_EQ(e.fake.heartbeats.size(), 1u);
  const Json& b = e.fake.heartbeats[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  // Optional values become keys only when given: Mux and MuxVersion are empty and Metrics and
  // Usage unset, so none of the four appears. The client adds "os" by itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "id", "kelm", "machine", "muxName", "os", "resumedAfterSleep",
                                            "sessions", "tunnel", "url"}));
  EXPECT_EQ(b["url"], "https://box.example");
  EXPECT_EQ(b["machine"], "test-box");
  // The comparison is exact, so an empty icon, command or agents value sent along would fail it,
  // for the session and the window alike.
  EXPECT_EQ(b["sessions"][0],
            (Json{{"name", "main"}, {"windows", 2}, {"attached", 1},
                  {"windowList", {{{"index", 0}, {"name", "editor"}, {"active", true}}}}}));
  EXPECT_EQ(account::Announce("https://box.example"), e.fake.control() + "/m/this-box");

  // Revoked, and a refusal that is not.
  e.fake.revoked = true;
  auto r = account::Heartbeat({}, "https://box.example", {}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(account::ErrRevoked()));
  // revoked is still true, so the fake keeps refusing and only the word in its answer changes.
  // ErrRevoked therefore hangs on that word; another refusal keeps the plain status message.
  e.fake.revokedWord = "plan";
  r = account::Heartbeat({}, "https://box.example", {}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(account::ErrRevoked()));
  EXPECT_EQ(r.error().message(), "PUT /api/machines: HTTP 403");
}

TEST(ControlPlane, MachinesRenameGoodbyeLeave) {
  ControlTestEnv e;
  e.fake.signIn();
  e.fake.machines = Json::array({{{"slug", "lap"}, {"name", "laptop"}, {"hostname", "lap-host"}, {"url", "u"}, {"seen", 5}}});
  auto ms = account::Machines();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Host(), "lap-host");
  // A blank name still goes out as a PATCH, and the machine comes back not marked as renamed.
  auto renamed = account::Rename("lap", "   ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(e.fake.requests.back(), "PATCH /api/machines/lap");
  EXPECT_FALSE(renamed->renamed);
  auto none = account::Rename("nope", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such machine on this account");

  ASSERT_TRUE(account::Goodbye({}, "lap", "stop", "kelm stop"));
  // The goodbye reaches the service under this machine's id, although the call named a slug.
  EXPECT_EQ(e.fake.goodbyes.back().first, account::MachineID());
  e.fake.goodbyeUnknown = true;
  auto g = account::Goodbye({}, "lap", "stop", "kelm stop");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(account::ErrNoGoodbye()));
  ASSERT_TRUE(account::Leave({}));
  EXPECT_EQ(e.fake.leaves.back(), account::identity());
}

TEST(GoodbyeNote, ForItsOwnAgentAndFresh) {
  testkit::TempHome home;
  std::string path = home.path + "/goodbye.json";
  auto note = [&](int pid, int64_t age) {
    ASSERT_TRUE(write_file_atomic(
        path, Json{{"pid", pid}, {"reason", "upgrade"}, {"detail", "kelm upgrade"}, {"at", unix_millis() - age}}.dump(),
        0600));
  };
  // At 61000 ms the note is past the 60000 ms limit, so the plain stop is given, yet the file is
  // gone: a stale note for the right pid is used up too.
  note(4242, 61000);
  EXPECT_EQ(account::stopReason(4242, [] { return false; }), (std::pair<std::string, std::string>{"stop", "stopped"}));
  EXPECT_FALSE(std::filesystem::exists(path));
  note(4243, 0);
  EXPECT_FALSE(account::takeGoodbyeNote(4242));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(account::stopReason(4243, [] { return false; }),
            (std::pair<std::string, std::string>{"upgrade", "kelm upgrade"}));
  // The call before consumed the note, so from here the later sources decide.
  EXPECT_EQ(account::stopReason(4243, [] { return true; }),
            (std::pair<std::string, std::string>{"shutdown", "computer shutting down"}));
  ::setenv("INVOCATION_ID", "abc", 1);
  EXPECT_EQ(account::stopReason(4243, [] { return false; }),
            (std::pair<std::string, std::string>{"stop", "service stopped"}));
  ::unsetenv("INVOCATION_ID");
  // The real writer replaces the handmade file, which checks that both sides agree on path, fields
  // and mode.
  state::NoteGoodbye(::getpid(), "stop", "kelm stop");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(account::stopReason(::getpid(), [] { return false; }),
            (std::pair<std::string, std::string>{"stop", "kelm stop"}));
}

}  // namespace
