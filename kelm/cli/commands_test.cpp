// The text and key handling of status, ls, the browser, attach, set and ptys.
#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/browse.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/cli/ptys.hpp"
#include "kelm/cli/remote_attach.hpp"
#include "kelm/cli/sessions.hpp"
#include "kelm/cli/set.hpp"
#include "kelm/cli/status.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/tui/cells.hpp"

namespace {

using namespace kelm;
using namespace kelm::cli;

using kelm::clitest::D, kelm::clitest::R, kelm::clitest::Rd, kelm::clitest::G, kelm::clitest::Y;

health::Ptys ptys(int64_t used, int64_t max, std::string level, bool full = false) {
  health::Ptys p;
  p.used = used;
  p.max = max;
  p.level = std::move(level);
  p.full = full;
  return p;
}

TEST(Status, Lines) {
  health::Snapshot s;
  EXPECT_EQ(statusLines("not sharing", s),
            "  terminals    " + D + "no limit to run into here" + R + "\n  multiplexer  " + D + "not sharing" + R + "\n");
  s.ptys = ptys(81, 100, "warn");
  s.memory.totalMb = 8000;
  s.memory.availableMb = 500;
  s.memory.level = "warn";
  EXPECT_EQ(statusLines("ok", s), "  terminals    81 of 100 ptys in use (81%)  " + Y + "warn" + R +
                                      "\n  memory       500 MB free of 8000 MB  " + Y + "warn" + R +
                                      "\n  multiplexer  answering  " + G + "ok" + R + "\n");
  s.ptys = ptys(95, 100, "critical");
  s.memory.totalMb = 0;
  EXPECT_EQ(statusLines("gone", s), "  terminals    95 of 100 ptys in use (95%)  " + Rd + "critical" + R +
                                        "\n  multiplexer  stopped answering  " + Rd + "critical" + R + "\n");
  s.ptys = ptys(3, 100, "critical", true);
  // A share whose agent did not answer its health call has no multiplexer line.
  EXPECT_EQ(statusLines("", s), "  terminals    no free pty: terminals cannot open (3%)  " + Rd + "full" + R + "\n");
}

TEST(Status, SizesAndUploads) {
  struct {
    uint64_t n;
    std::string want;
  } sizes[] = {{999, "999 B"},
               {1500, "1.5 KB"},
               {999999, "1000.0 KB"},
               {2147483648ull, "2.1 GB"},
               {5000000000000000ull, "5000.0 TB"}};
  for (const auto& c : sizes) EXPECT_EQ(byteSize(c.n), c.want) << c.n;

  upload::Usage u;
  u.bytes = 1500;
  u.files = 1;
  EXPECT_EQ(uploadsLine(u, 0), "  uploads      1.5 KB in 1 file · kept until removed\n");
  u.files = 100001;
  u.bytesAtLeast = true;
  u.diskTotal = 100000000000;
  u.diskFree = 1000000000;
  u.floor = 2147483648;
  EXPECT_EQ(uploadsLine(u, 7), "  uploads      at least 1.5 KB in 100001 files · disk 1.0 GB free · kept 7 days  " + Rd +
                                   "new uploads are refused under 2.1 GB free" + R + "\n");
}

TEST(Printable, DropsEveryControl) {
  EXPECT_EQ(printable("ok\x1b]0;owned\x07 name\r\n\x7f"), "ok]0;owned name");
  EXPECT_EQ(printable("a\xc2\x9b" "31mb"), "a31mb");  // the one-character CSI
  EXPECT_EQ(printable("café · ✓"), "café · ✓");
}

std::string feedAll(Escaper& e, std::string_view chunk, bool* leave = nullptr, bool* help = nullptr) {
  auto f = e.feed(chunk);
  if (leave) *leave = f.leave;
  if (help) *help = f.help;
  return f.send;
}

TEST(RemoteAttach, Escapes) {
  struct {
    std::vector<std::string> reads;
    std::string sent;
    bool leave, help;
  } cases[] = {
      {{"\r", "~", "."}, "\r", true, false},
      {{"a~."}, "a~.", false, false},
      {{"~."}, "", true, false},
      {{"~~"}, "~", false, false},
      {{"~x"}, "~x", false, false},
      {{"~?"}, "", false, true},
      {{"\r\x1b[A~."}, "\r\x1b[A", true, false},
      {{"\r\x1b]0;a~b\x07"}, "\r\x1b]0;a~b\x07", false, false},
      {{"\r\x1b]0;a~b\x1b\\"}, "\r\x1b]0;a~b\x1b\\", false, false},
      {{"\rabc~."}, "\rabc~.", false, false},
      {{"\r~.", "more"}, "\r", true, false},
      {{"\r~", "x"}, "\r~x", false, false},
      {{"\x1b[200~", "\x1b[201~"}, "\x1b[200~\x1b[201~", false, false},
      {{"\x03\x1a"}, "\x03\x1a", false, false},
  };
  for (const auto& c : cases) {
    Escaper e;
    std::string sent;
    bool leave = false, help = false;
    for (const auto& r : c.reads) {
      if (leave) break;
      bool l = false, h = false;
      sent += feedAll(e, r, &l, &h);
      leave |= l;
      help |= h;
    }
    EXPECT_EQ(sent, c.sent) << c.reads[0];
    EXPECT_EQ(leave, c.leave) << c.reads[0];
    EXPECT_EQ(help, c.help) << c.reads[0];
  }
}

TEST(RemoteAttach, NamesTargetsAndReasons) {
  EXPECT_EQ(deviceName("laptop.local"), "kelm attach · laptop");
  EXPECT_EQ(deviceName(std::string(50, 'a')), "kelm attach");
  EXPECT_EQ(deviceName("-x"), "kelm attach");
  EXPECT_EQ(deviceName("a\x1b[31m"), "kelm attach");
  auto id = newClientID();
  EXPECT_EQ(id.size(), 15u);
  EXPECT_TRUE(mux::ValidClient(id));

  EXPECT_EQ(remoteTarget("box/work"), (std::pair<std::string, std::string>{"box", "work"}));
  EXPECT_EQ(remoteTarget("box/a/b")->second, "a/b");
  EXPECT_FALSE(remoteTarget("/work"));
  EXPECT_FALSE(remoteTarget("box/"));
  EXPECT_FALSE(remoteTarget("work"));

  Error e("the terminal closed with code 1012");
  EXPECT_EQ(closeWords(e, 1000, false), "the session ended");
  EXPECT_EQ(closeWords(e, 1001, false), "the machine's kelm went away (restarting?)");
  EXPECT_EQ(closeWords(e, 1012, false), "the terminal closed with code 1012");
  EXPECT_EQ(closeWords(Error("reset"), std::nullopt, true), "closed");
  EXPECT_EQ(closeWords(Error("reset"), std::nullopt, false), "the connection dropped: reset");
}

Row device(std::string id, std::string session, int64_t since, std::string name = "") {
  Row r;
  r.ID = std::move(id);
  r.Session = std::move(session);
  r.Since = since;
  r.Device = std::move(name);
  r.UserAgent = "curl/8";
  return r;
}

MuxSession session(std::string name, int64_t windows = 1) {
  MuxSession s;
  s.Name = std::move(name);
  s.Windows = windows;
  return s;
}

TEST(Sessions, ArrangedAndDrawn) {
  Json agents = {{"sessions", {{{"name", "b"}, {"teamEnded", 2}}}}};
  auto got = arrangeSessions({session("a"), session("b"), session("work")},
                             {device("d2", "work", 20), device("d1", "work", 10), device("x", "gone", 5)}, agents,
                             "tmux", "work");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "work");  // the shared session first, then the agent's order
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[3].Name, "gone");
  EXPECT_EQ(got[3].Windows, 0);
  EXPECT_EQ(got[0].Devices[0].ID, "d1");  // oldest first
  EXPECT_EQ(got[2].TeamEnded, 2);
  // Without a multiplexer only the sessions devices name remain.
  EXPECT_EQ(arrangeSessions({session("a")}, {device("x", "gone", 5)}, agents, "none", "work").size(), 1u);

  got[1].CurrentWindow = std::string(30, 'w');
  got[0].Devices[0].Device = "evil\x1b]0;x\x07";
  std::string plain = renderSessions(got, 0, "work", "tmux", false);
  EXPECT_TRUE(plain.starts_with("\n  " + D + "  SESSION")) << plain;
  EXPECT_NE(plain.find("\n  \x1b[36m*\x1b[0m work"), std::string::npos) << plain;
  EXPECT_NE(plain.find(std::string(23, 'w') + "…"), std::string::npos);
  EXPECT_NE(plain.find("evil]0;x "), std::string::npos);
  EXPECT_EQ(plain.find('\x07'), std::string::npos);
  EXPECT_NE(plain.find(Y + "team ended"), std::string::npos);
  // kelm exit's table filters what devices say of themselves the same way.
  Row evil = device("c1\x1b[2J", "work", 1, "\x1b]0;pwned\x07phone");
  evil.Address = "10.0.0.1\r";
  std::string table = renderRows({evil});
  EXPECT_EQ(table.find("\x1b]"), std::string::npos) << table;
  EXPECT_EQ(table.find("\x1b[2J"), std::string::npos) << table;
  EXPECT_EQ(table.find('\r'), std::string::npos) << table;
  EXPECT_NE(table.find("]0;pwnedphone"), std::string::npos) << table;
  EXPECT_EQ(renderSessions({}, 0, "work", "tmux", true),
            "\n  " + D + "No sessions running." + R + "\n\n  " + D + "enter start work here   q quit" + R + "\n");

  Other m;
  m.slug = "box";
  m.machine = "box";
  m.online = false;
  EXPECT_EQ(renderOthers({m}, -1), "\n  " + D + "OTHER MACHINES" + R + "\n  \x1b[1mbox" + R + D + "  offline" + R +
                                       "\n\n  " + D + "kelm attach <machine>/<session>, or enter on one; ~. leaves" +
                                       R + "\n");
}

// Three local lines (work, its device, a) and two other sessions.
Browser browser() {
  Browser b;
  b.shared = "work";
  b.mux = "tmux";
  b.sessions = {session("work"), session("a")};
  b.sessions[0].Devices = {device("d1", "work", 1)};
  Other m, s1, s2;
  m.slug = s1.slug = s2.slug = "box";
  m.online = true;
  s1.session = "x";
  s2.session = "y";
  b.others = {m, s1, s2};
  return b;
}

TEST(Browser, KeysAndCursor) {
  auto b = browser();
  for (int i = 0; i < 6; ++i) b.key("j");
  EXPECT_EQ(b.cursor, 4);
  EXPECT_EQ(b.key("\r").pick, "box/y");
  for (int i = 0; i < 9; ++i) b.key("k");
  EXPECT_EQ(b.cursor, 0);
  b.key("\x1bOB");  // application-mode arrows and pastes do nothing
  b.key("jj");
  EXPECT_EQ(b.cursor, 0);
  b.key("\x1b[B");
  EXPECT_EQ(b.key("\r").pick, "work");  // a device line gives its session
  b.mux = "none";
  auto stay = b.key("\r");
  EXPECT_FALSE(stay.leave);
  EXPECT_EQ(b.status, D + "no multiplexer: nothing to attach to");
  EXPECT_TRUE(b.key("q").leave);

  // A device that left moves the cursor to its session; a session that ended keeps the cursor in range.
  auto before = browser();
  Mark onDevice = markAt(before.sessions, before.others, 1);
  auto after = before.sessions;
  after[0].Devices.clear();
  EXPECT_EQ(restoreCursor(after, before.others, 1, onDevice), 0);
  Mark onA = markAt(before.sessions, before.others, 2);
  EXPECT_EQ(restoreCursor({session("work")}, before.others, 2, onA), 0);
  Mark onOther = markAt(before.sessions, before.others, 4);
  EXPECT_EQ(restoreCursor({session("new"), session("work"), session("a")}, before.others, 4, onOther), 4);

  // Disconnecting a session with two devices, one of which the agent no longer knows.
  auto d = browser();
  d.sessions[0].Devices.push_back(device("d2", "work", 2));
  d.disconnect = [](const std::string& id) { return id == "d1"; };
  d.key("d");
  EXPECT_EQ(d.status, Rd + "disconnected 1 of 2 from work");
  Browser none;
  none.shared = "work";
  none.mux = "tmux";
  EXPECT_EQ(none.key("\r").pick, "work");
}

TEST(Attach, Plans) {
  mux::Tmux t("tmux", "", {.socket_name = "kelm-plan-test"});
  auto plan = planAttach(t, "work", nullptr, {});
  ASSERT_EQ(plan.lines.size(), 1u);
  EXPECT_EQ(plan.lines[0], t.AttachArgs("work", "local"));
  auto lines = withWindow(t, "work", plan.lines, 3);
  std::string view = t.Grouped() ? mux::ViewNameFor("work", "local") : "work";
  ASSERT_EQ(lines.size(), t.Grouped() ? 3u : 2u);
  EXPECT_EQ(lines[lines.size() - 2], (std::vector<std::string>{"-L", "kelm-plan-test", "select-window", "-t",
                                                                 "=" + view + ":3"}));
  if (t.Grouped()) {
    EXPECT_EQ(lines[0], (std::vector<std::string>{"-L", "kelm-plan-test", "new-session", "-d", "-s", view, "-t", "work"}));
  }
  EXPECT_EQ(withWindow(t, "work", plan.lines, -1), plan.lines);

  auto other = planAttach(t, "work", "/tmp/other/default,123,0", [] { return std::string("/tmp/kelm/default"); });
  EXPECT_TRUE(other.lines.empty());
  EXPECT_TRUE(other.refusal.starts_with(
      "  this terminal is inside another tmux server (/tmp/other/default), not the one kelm shares (/tmp/kelm/default).\n"))
      << other.refusal;
  auto same = planAttach(t, "work", "/tmp/kelm/default,123,0", [] { return std::string("/tmp/kelm/default"); });
  EXPECT_EQ(same.lines, t.SwitchArgs("work", "local"));
  EXPECT_EQ(planAttach(t, "work", "", {}).lines.size(), 1u);  // TMUX= nests on purpose
}

TEST(Settings, ShownForms) {
  EXPECT_EQ(mask(""), "");
  EXPECT_EQ(mask("abcd"), "••••");
  EXPECT_EQ(mask("secret-token"), "••••••••oken");
  EXPECT_EQ(keepWord(0), "forever");
  EXPECT_EQ(keepWord(1), "1 day");
  EXPECT_EQ(keepWord(7), "7 days");
}

TEST(Ptys, Texts) {
  EXPECT_EQ(ghostAge(59 * 60), "59m");
  EXPECT_EQ(ghostAge(3 * 3600 + 59 * 60), "3h");
  EXPECT_EQ(ghostAge(86399), "23h");
  EXPECT_EQ(ghostAge(86400), "1d");
  EXPECT_EQ(ghostAge(47 * 3600), "1d");

  ghost::List none;
  EXPECT_EQ(ptysHeader(std::nullopt, none), "  no ghosts\n");
  EXPECT_EQ(ghostRows(none, "/home/u"), "");
  ghost::List l;
  ghost::Row row;
  row.TTY = "pts/7";
  row.AgeSec = 7200;
  row.Procs = 1;
  row.Argv = "-bash --login --norc";
  row.Cwd = "/home/u/src";
  l.Rows = {row};
  l.Ptys = 1;
  l.Shells = 2;
  l.Skipped = 3;
  EXPECT_EQ(ptysHeader(ptys(10, 100, "ok"), l),
            "  10 of 100 ptys in use  " + G + "ok" + R + "\n  1 of them are ghosts (2 shells): ending them gives 1 back\n  " +
                D + "3 more have no master but something else on them, and are left alone" + R + "\n");
  EXPECT_EQ(ghostRows(l, "/home/u"), "\n  pts/7        2h  1  -bash --login… " + D + "~/src" + R + "\n");
  l.Rows[0].Cwd = "/home/user2";
  EXPECT_NE(ghostRows(l, "/home/u").find("/home/user2"), std::string::npos);

  ghost::Result dry;
  dry.DryRun = true;
  dry.TTYs = {{"pts/1", "would-clean", {10, 11}, {}}, {"pts/2", "not-a-ghost", {}, {}}};
  dry.Freed = 1;
  EXPECT_EQ(cleanLines(dry), "  " + D + "pts/2 is not a ghost; left alone" + R +
                                 "\n  would end 2 shells on 1 ttys, giving 1 ptys back\n  " + D +
                                 "the same with --yes to do it" + R + "\n");
  ghost::Result real;
  real.TTYs = {{"pts/1", "cleaned", {10}, {}}, {"pts/3", "left", {4121, 4188}, {4121, 4188}},
               {"pts/4", "changed", {}, {}}};
  real.Freed = 1;
  EXPECT_EQ(cleanLines(real), "  " + Y + "pts/3: [4121 4188] did not end" + R + "\n  " + D +
                                  "pts/4 changed since it was looked at; left alone" + R +
                                  "\n  1 ptys back; 1 ttys still held\n");
}

}  // namespace

// kelm machines lines its addresses up by the terminal UI's cell widths:
// a joiner, a watch and an emoji past U+1F9FF take what they take there.
TEST(Machines, AddressesLineUpWhateverTheNames) {
  std::vector<account::Machine> list;
  for (const char* name : {"plain", "日本", "a\u200db", "\u231a time", "\U0001fa90 ring"}) {
    account::Machine m;
    m.name = name;
    m.slug = "s";
    list.push_back(m);
  }
  std::string text = renderMachines(list, "");
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < text.size();) {
    auto nl = text.find('\n', i);
    std::string line = tui::stripAnsi(text.substr(i, nl - i));
    if (auto m = line.find("/m/s"); m != std::string::npos) at.push_back(tui::cells(line.substr(0, m)));
    i = nl + 1;
  }
  ASSERT_EQ(at.size(), list.size()) << text;
  for (auto a : at) EXPECT_EQ(a, at[0]) << text;
}
