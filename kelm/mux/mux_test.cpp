/*
 * Tests the backend-independent multiplexer functions, the process helpers under them, the None
 * backend and the choice of a backend. Most cases are tables of inputs and expected answers, but
 * some start real programs such as sh, sleep and tmux. Tests that depend on environment variables
 * change them through ScopedEnv, so the next test finds the old values again.
 */
#include "kelm/mux/mux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/mux/capability.hpp"
#include "kelm/mux/exec.hpp"
#include "kelm/mux/icon.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;

// Sets a variable (or removes it, with nullptr) for one scope.
struct ScopedEnv {
  std::string name;
  // Stays empty when the variable was unset, so that the destructor removes it instead of leaving
  // an empty value behind.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* v) : name(std::move(n)) {
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not outlive such a change.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v) ::setenv(name.c_str(), v, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The lengths sit on both sides of each limit: 64 and 65 for names, 16 and 17 for clients. A text
// of 17 letters is therefore still a name but no longer a client id.
TEST(Mux, ValidNameAndClient) {
  struct Case {
    std::string text;
    bool name, client;
  } cases[] = {
      {"", false, false},
      {std::string(65, 'a'), false, false},
      {std::string(64, 'a'), true, false},
      {"a.b", false, false},
      {"a:b", false, false},
      {"a b", false, false},
      {"a=b", false, false},
      {"a#b", false, false},
      {"a\x01", false, false},
      {"Ab-_9z", true, false},
      {"-lead", true, false},
      {"ab12", true, true},
      {"AB12", true, false},
      {"ab-12", true, false},
      {std::string(16, 'z'), true, true},
      {std::string(17, 'z'), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidName(c.text), c.name) << quote(c.text);
    EXPECT_EQ(ValidClient(c.text), c.client) << quote(c.text);
  }
}

// Pins the size and several positions, so an action added, removed or moved in the list is likely
// to show here.
TEST(Mux, ActionsInTheirFixedOrder) {
  const auto& all = AllActions();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), "next-window");
  EXPECT_EQ(all[4], "goto-window");
  EXPECT_EQ(all[14], "detach");
  EXPECT_EQ(all.back(), "unzoom");
  EXPECT_EQ(std::find(all.begin(), all.end(), "prev-pane"), all.end());
}

// The case "3.4" has a single word on its line and gives no version, since the number is looked
// for in the second word.
TEST(Mux, ParseVersion) {
  struct Case {
    std::string id, out, want;
  } cases[] = {
      {"tmux", "tmux 3.3a\n", "3.3a"},
      {"tmux", "3.4\n", ""},
      {"tmux", "something 1.2\n", "1.2"},
      {"tmux", "\nnoise\nsomething 1.2\ntmux 3.5\n", "3.5"},
      {"psmux", "something 1.2\n", ""},
      {"psmux", "psmux 0.9\n", "0.9"},
      {"zellij", "zellij 0.41.2\n", "0.41.2"},
      {"tmux", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.id, c.out), c.want) << c.id << " " << quote(c.out);
}

// A line of blanks is dropped like an empty one, while a line that is kept retains its outer
// spaces.
TEST(Mux, LinesDropsBlankLinesOnly) {
  EXPECT_EQ(internal::lines("one\n\n   \ntwo"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(internal::lines(" a \n\t\n"), (std::vector<std::string>{" a "}));
  EXPECT_TRUE(internal::lines("").empty());
}

TEST(Mux, Installed) {
  std::string dir = testkit::tempDir("kelm-inst");
  std::string plain = dir + "/plain";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode is changed.
  std::ofstream(plain) << "x";
  ::chmod(plain.c_str(), 0644);
  EXPECT_FALSE(internal::installed(""));
  EXPECT_FALSE(internal::installed(dir + "/missing"));
  EXPECT_TRUE(internal::installed(plain));  // a path counts unless it is missing
  // A bare name, unlike a path, has to be found as a program through PATH.
  EXPECT_TRUE(internal::installed("sh"));
  EXPECT_FALSE(internal::installed("kelm-no-such-program-here"));
  std::filesystem::remove_all(dir);
}

TEST(Mux, RunEnvDeadlineAndEnvironment) {
  Ctx ctx;
  // The sleep of 5 s far exceeds the 100 ms allowed, so only the deadline can end the call this
  // early, and that counts as a failure.
  auto slow = internal::runEnv(ctx, std::chrono::milliseconds(100), {}, "sleep", {"5"});
  EXPECT_FALSE(slow.ok);
  auto env = internal::runEnv(ctx, internal::kRunTimeout, {"ONLY=this"}, "/usr/bin/env", {});
  EXPECT_TRUE(env.ok);
  // The exact comparison shows that the child receives the given list and inherits nothing beside
  // it.
  EXPECT_EQ(env.out, "ONLY=this\n");
  // Exit status 3 makes the run fail, yet what was written before it is kept, with the two streams
  // apart.
  auto bad = internal::shErr(ctx, "sh", {"-c", "echo out; echo oops >&2; exit 3"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.out, "out\n");
  EXPECT_EQ(bad.err, "oops\n");
  // The plain sh helper differs from shErr in that it does not hand back the error stream.
  EXPECT_TRUE(internal::sh(ctx, "sh", {"-c", "echo oops >&2; exit 3"}).err.empty());
  // A context that is done starts nothing.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(internal::sh(Ctx(stop.get_token()), "true", {}).ok);
  // A deadline of now has already been reached when the helper looks at it.
  EXPECT_FALSE(internal::sh(Ctx(Ctx::Clock::now()), "true", {}).ok);
  // The bound may not exceed what the context has left. It is compared with <= because part of the
  // 200 ms is gone by the time it is computed.
  EXPECT_EQ(Ctx().with_timeout(std::chrono::milliseconds(200)).bound(internal::kRunTimeout).count() <= 200, true);
}

// None accepts every session operation and does nothing. Even "x y", which ValidName refuses,
// passes here, because the name is ignored.
TEST(Mux, NoneBackend) {
  None none("/bin/sh");
  EXPECT_EQ(none.ID(), "none");
  EXPECT_EQ(none.Label(), "/bin/sh");
  EXPECT_EQ(none.Command(), "/bin/sh");
  EXPECT_TRUE(none.Available());
  EXPECT_TRUE(none.Actions().empty());
  EXPECT_FALSE(none.Persistent());
  EXPECT_TRUE(none.IndependentClientSize());
  EXPECT_TRUE(none.AttachArgs("main", "ab12").empty());
  Ctx ctx;
  EXPECT_TRUE(none.HasSession(ctx, "anything"));
  EXPECT_TRUE(none.CreateSession(ctx, "x y"));
  EXPECT_TRUE(none.KillSession(ctx, "x y"));
  EXPECT_TRUE(none.ListWindows(ctx, "main", "").empty());
  EXPECT_TRUE(none.Run(ctx, "main", "zoom", "", ""));

  auto list = none.ListSessions(ctx);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "default");
  EXPECT_EQ(list[0].Windows, 1);
  EXPECT_EQ(list[0].CurrentWindow, "/bin/sh");
  EXPECT_EQ(list[0].Attached, 0);
  none.SetSession("work");
  EXPECT_EQ(none.Session(), "work");
  EXPECT_EQ(none.ListSessions(ctx)[0].Name, "work");
  EXPECT_FALSE(None("/no/such/shell").Available());
  // Version stops at the id "none", so /bin/sh is not run to ask for one.
  EXPECT_EQ(Version(ctx, none), "");
}

TEST(Mux, CapabilitiesAreFoundOrAbsent) {
  None none("sh");
  Multiplexer& m = none;
  EXPECT_NE(as<None>(m), nullptr);
  EXPECT_EQ(as<Tmux>(m), nullptr);
  EXPECT_EQ(as<PaneLister>(m), nullptr);
  EXPECT_EQ(as<Closer>(m), nullptr);
  Tmux tmux("tmux", "");
  // The cast to const selects the const overload of as, which the checks above do not reach.
  EXPECT_NE(as<Tmux>(static_cast<const Multiplexer&>(tmux)), nullptr);
}

TEST(Mux, RecordsAsJson) {
  SessionInfo s;
  s.Name = "main", s.Windows = 2, s.Attached = 1, s.Created = 1700000000, s.CurrentWindow = "vim";
  // Both are set here although neither may appear in the JSON; the round trip below relies on
  // that.
  s.Pane = "%1", s.proc = "vim";
  EXPECT_EQ(Json(s).dump(), R"({"name":"main","windows":2,"attached":1,"created":1700000000,"currentWindow":"vim"})");
  s.Icon = "vim";
  s.Command = "vim";
  s.Agents = 2;
  EXPECT_EQ(Json(s).dump(),
            R"({"name":"main","windows":2,"attached":1,"created":1700000000,"currentWindow":"vim",)"
            R"("icon":"vim","command":"vim","agents":2})");
  // kelm ui reads it by the same description: what was written comes back,
  // and what is never written stays empty.
  SessionInfo back;
  ASSERT_EQ(record::read(Json(s), back), std::nullopt);
  EXPECT_EQ(Json(back), Json(s));
  EXPECT_EQ(back.Pane + back.proc, "");
  // A text where a number belongs is refused, and read answers with the name of the offending key.
  EXPECT_EQ(record::read(Json::parse(R"({"name":"main","windows":"2"})"), back), "windows");

  WindowInfo w;
  // The count of panes is zero and the zoom is off, so both keys are left out, while active is
  // written even when false.
  w.Index = 1, w.Name = "w", w.Width = 80, w.Pane = "%2", w.proc = "sh", w.path = "/tmp";
  EXPECT_EQ(Json(w).dump(), R"({"index":1,"name":"w","active":false,"width":80})");
  w.Index = 3, w.ID = "@4", w.Name = "build", w.Active = true, w.Width = 120, w.Panes = 2, w.Zoomed = true;
  w.Icon = "go", w.Command = "go", w.Restored = "1", w.RestoredAgent = "claude", w.Repo = "Owner/Repo";
  w.Forge = Forge{"github", "github.com", "Owner/Repo"};
  EXPECT_EQ(Json(w).dump(),
            R"({"index":3,"id":"@4","name":"build","active":true,"width":120,"panes":2,"zoomed":true,)"
            R"("icon":"go","command":"go","restored":"1","restoredAgent":"claude","repo":"Owner/Repo",)"
            R"("forge":{"kind":"github","host":"github.com","path":"Owner/Repo"}})");
}

TEST(Mux, AgentIconsOverwriteOnlyAgentPanes) {
  std::vector<WindowInfo> ws(3);
  ws[0].Pane = "%1", ws[0].proc = "node", ws[0].Icon = "nodedotjs", ws[0].Command = "node";
  ws[1].Pane = "%2", ws[1].Icon = "zsh", ws[1].Command = "zsh";
  ws[2].Pane = "", ws[2].Icon = "x", ws[2].Command = "x";
  auto copy = ws;
  AgentIcons(ws, nullptr);
  EXPECT_EQ(ws[0].Icon, "nodedotjs");
  // Answers for an empty pane id as well, so that the third window keeps its icon only through the
  // check on its own Pane.
  AgentOf agents = [](const std::string& pane) { return pane == "%1" || pane.empty() ? "claude" : ""; };
  AgentIcons(ws, agents);
  auto want = resolveAgent("claude", "node");
  EXPECT_EQ(ws[0].Icon, want.icon);
  EXPECT_EQ(ws[0].Command, want.command);
  EXPECT_EQ(ws[1].Icon, "zsh");
  EXPECT_EQ(ws[2].Icon, "x");

  std::vector<SessionInfo> ss(2);
  ss[0].Pane = "%1", ss[0].proc = "node", ss[0].Icon = "a";
  // The callback knows no agent in %9, so this icon must survive.
  ss[1].Pane = "%9", ss[1].Icon = "b";
  AgentSessionIcons(ss, agents);
  EXPECT_EQ(ss[0].Icon, want.icon);
  EXPECT_EQ(ss[1].Icon, "b");
}

TEST(Mux, ResolveChoices) {
  // Resolving writes the zellij configuration into the kelm home.
  std::string home = testkit::tempDir("kelm-home");
  ScopedEnv homeEnv("VARLITH_HOME", home.c_str());
  ScopedEnv zellij("VARLITH_ZELLIJ_BIN", nullptr);
  Ctx ctx;
  // An empty error means the choice must succeed with the given id. The table expects a machine
  // with tmux installed and zellij not.
  struct Case {
    std::string choice, id, error;
  } cases[] = {
      {"none", "none", ""},
      {"auto", "tmux", ""},
      {"", "tmux", ""},
      {"tmux", "tmux", ""},
      {"zellij", "", "zellij is not installed"},
      {"psmux", "", "psmux is tmux for Windows -- use --mux tmux here"},
      {"TMUX", "", "unknown multiplexer: TMUX"},
      {"screen", "", "unknown multiplexer: screen"},
      {" tmux", "", "unknown multiplexer:  tmux"},
  };
  for (const auto& c : cases) {
    auto m = Resolve(ctx, c.choice, "/bin/sh");
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.choice << ": " << m.error().message();
      EXPECT_EQ((*m)->ID(), c.id) << c.choice;
    } else {
      ASSERT_FALSE(m) << c.choice;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  auto n = Resolve(ctx, "none", "/bin/sh");
  ASSERT_TRUE(n);
  ASSERT_NE(as<None>(**n), nullptr);
  // The pointer refers to the backend held by n, so the new name shows when the same object is
  // asked through the interface.
  as<None>(**n)->SetSession("share");
  EXPECT_EQ((*n)->ListSessions(ctx)[0].Name, "share");
  std::filesystem::remove_all(home);
}

TEST(Mux, ResolveWithoutAnyMultiplexer) {
  std::string empty = testkit::tempDir("kelm-path");
  // With an empty directory as the whole PATH, no multiplexer can be found by its name.
  ScopedEnv path("PATH", empty.c_str());
  ScopedEnv runtime("VARLITH_TMUX_BIN", nullptr);
  ScopedEnv zellij("VARLITH_ZELLIJ_BIN", nullptr);
  ScopedEnv home("VARLITH_HOME", empty.c_str());
  Ctx ctx;
  auto t = Resolve(ctx, "tmux", "/bin/sh");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tmux is not installed");
  // Where the explicit choice of tmux is an error, auto falls back to None and runs the given
  // command.
  auto a = Resolve(ctx, "auto", "/bin/sh");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->ID(), "none");
  EXPECT_EQ((*a)->Command(), "/bin/sh");
  std::filesystem::remove_all(empty);
}

TEST(Mux, VersionOfRealTmux) {
  Ctx ctx;
  auto tmux = NewTmux();
  ASSERT_TRUE(tmux->Available());
  std::string v = Version(ctx, *tmux);
  EXPECT_FALSE(v.empty());
  // The cast matters because isdigit is undefined for negative values. On an empty string v[0] is
  // the terminating null, so this line merely fails too.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(v[0]))) << v;
}

}  // namespace
