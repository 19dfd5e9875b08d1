// The grid held against a real tmux 3.3a pane: the same bytes fed raw to a
// pane on a private server and to our terminal (whole, by 1 and by 7 bytes)
// give the same lines, cells, cursor and history as capture-pane.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app/testkit/tmux.hpp"
#include "desktop/term/terminal.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace term {
namespace {

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    auto nl = s.find('\n', at);
    if (nl == s.npos) nl = s.size();
    out.emplace_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string row_text(const Terminal& t, const Row& r) {
  std::string s;
  for (const auto& c : r.cells) t.append_cell_text(s, c);
  return rtrim(s);
}

// Cells of a row as text and style, trailing spaces left out (capture-pane
// leaves them out whatever their colour).
std::vector<std::string> row_cells(const Terminal& t, const Row& r) {
  std::vector<std::string> out;
  for (const auto& c : r.cells) {
    std::string s = t.cell_text(c) + "|" + std::to_string(c.fg.v) + "|" + std::to_string(c.bg.v) + "|" +
                    std::to_string(c.attrs);
    out.push_back(c.is_space() ? "" : s);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& c = r.cells[i];
    if (out[i].empty()) out[i] = " |" + std::to_string(c.fg.v) + "|" + std::to_string(c.bg.v) + "|" + std::to_string(c.attrs & ~attr::Spacer);
  }
  return out;
}

class TmuxPane : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.dir().ok()); }

  std::optional<std::string> tmux(std::vector<std::string> args) { return server_.run(args); }

  // Feeds the bytes raw to a fresh 80x24 pane and checks our terminal
  // against it for each chunking.
  void check(const std::string& name, const std::string& bytes, bool compare_history) {
    SCOPED_TRACE(name);
    const std::string file = dir_ + "/" + name + ".bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string done = dir_ + "/" + name + ".done";
    tmux({"kill-session", "-t", "=p"});
    ASSERT_TRUE(tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "p",
                      "stty raw -echo; cat '" + file + "'; touch '" + done + "'; exec sleep 100000"}));
    ASSERT_TRUE(kelm::testkit::eventually([&] { return std::filesystem::exists(done); }));

    for (std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      Terminal t(80, 24, Options{.scrollback = 5000});
      for (std::size_t i = 0; i < bytes.size(); i += chunk) t.feed(std::string_view(bytes).substr(i, chunk));
      std::vector<std::string> ours;
      for (int r = 0; r < 24; ++r) ours.push_back(row_text(t, t.grid().row(r)));
      std::vector<std::string> hist;
      for (int i = -static_cast<int>(t.grid().history_size()); i < 0; ++i) hist.push_back(row_text(t, t.grid().line(i)));

      // tmux reads the pane's output on its own time: poll until it shows.
      std::vector<std::string> theirs;
      const bool same = kelm::testkit::eventually([&] {
        auto out = tmux({"capture-pane", "-p", "-t", "=p:"});
        theirs = out ? split_lines(*out) : std::vector<std::string>{};
        return theirs == ours;
      });
      EXPECT_TRUE(same) << "lines differ\n ours:   " << testing::PrintToString(ours)
                        << "\n theirs: " << testing::PrintToString(theirs);

      // Cells: tmux's own escapes, fed to a second terminal, must give the
      // same cells as ours.
      auto coded = tmux({"capture-pane", "-p", "-e", "-t", "=p:"});
      ASSERT_TRUE(coded);
      std::string fed;
      std::string_view text = *coded;
      if (text.ends_with('\n')) text.remove_suffix(1);
      for (char c : text) fed += c == '\n' ? std::string("\r\n") : std::string(1, c);
      Terminal mirror(80, 24);
      mirror.feed(fed);
      for (int r = 0; r < 24; ++r)
        EXPECT_EQ(row_cells(t, t.grid().row(r)), row_cells(mirror, mirror.grid().row(r))) << "cells of row " << r;

      auto cur = tmux({"display-message", "-p", "-t", "=p:", "#{cursor_y} #{cursor_x}"});
      ASSERT_TRUE(cur);
      int cy = -1, cx = -1;
      std::sscanf(cur->c_str(), "%d %d", &cy, &cx);
      EXPECT_EQ(t.cursor().row, cy);
      EXPECT_EQ(t.cursor().col, std::min(cx, 79));

      auto h = tmux({"capture-pane", "-p", "-S", "-", "-E", "-1", "-t", "=p:"});
      ASSERT_TRUE(h);
      auto their_hist = split_lines(*h);
      // With no history the range is empty and tmux prints the screen's top line instead.
      if (hist.empty() && their_hist.size() == 1 && their_hist[0] == ours[0]) their_hist.clear();
      if (compare_history) {
        EXPECT_EQ(hist, their_hist);
      }
    }
  }

  desk_test::PrivateTmux server_{"set -g status off\nset -g history-limit 5000\n", "termtest"};
  const std::string dir_ = server_.dir().str(), socket_ = server_.socket();
};

std::string lines(int n, const std::string& stem) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += stem + std::to_string(i) + "\r\n";
  return s;
}

TEST_F(TmuxPane, StreamsGiveWhatCapturePaneShows) {
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"plain", lines(100, "line ")},
      {"colours",
       "\x1b[1;31mbold red\x1b[0m \x1b[2;3;4mdim italic underline\x1b[0m \x1b[7minverse\x1b[27m \x1b[9mstrike\x1b[m\r\n"
       "\x1b[38;5;196mfg196\x1b[48;5;21mbg21\x1b[0m \x1b[38;2;10;200;30mrgb\x1b[48:2::1:2:3mcolon\x1b[m\r\n"
       "\x1b[91mbright\x1b[101mbg\x1b[39;49m default \x1b[5mblink\x1b[25m \x1b[8mhidden\x1b[28m\r\n"},
      {"moves",
       "\x1b[2J\x1b[H0123456789\x1b[5;5Hxy\x1b[2Az\x1b[3Bw\x1b[10Cq\x1b[4Dr\x1b[2Ep\x1b[Fo\x1b[20Gn\x1b[12dm"
       "\x1b[7;7fH\x1b[10`k\r\n\tT\tT\x1b[2ZU\tV"},
      {"erase",
       "\x1b[H" + lines(23, "abcdefghijklmnopqrstuvwxyz ") + "\x1b[3;5H\x1b[K\x1b[4;5H\x1b[1K\x1b[5;5H\x1b[2K"
       "\x1b[6;5H\x1b[3X\x1b[7;5H\x1b[2P\x1b[8;5H\x1b[3@\x1b[9;1H\x1b[2L\x1b[12;1H\x1b[3M\x1b[41m\x1b[15;3H\x1b[K\x1b[m"
       "\x1b[20;10H\x1b[J"},
      {"regions",
       lines(30, "r") + "\x1b[5;15r\x1b[15;1H\n\n\nafter\x1b[5;1H\x1bM\x1bMtop\x1b[r\x1b[24;1H\nend"},
      {"wrap",
       std::string(85, 'w') + "\r\n" + std::string(80, 'e') + "\r\n" + std::string(79, 'a') + "\xe4\xb8\xad" + "b\r\n" +
           "\x1b[?7l" + std::string(90, 'n') + "\x1b[?7h\r\n" + std::string(80, 'p') + "\r\n"},
      // A pending wrap survives bare LFs (a file cat to a raw pane); BS with
      // a wrap pending follows xterm instead, so it is not here.
      {"bare_lf", std::string(80, 'a') + "\nY\r\n" + std::string(80, 'b') + "\n\nZ\r\n" + std::string(80, 'c') + "\x1b" "Dd\r\n"},
      // EL and ECH with a wrap pending, as a line exactly as wide as the
      // pane in grep's or gcc's colours ends: the last column stays for EL 0
      // and ECH, and the next character still wraps.
      {"erase_at_pending_wrap",
       std::string(79, 'a') + "A\x1b[K" + "1\r\n" + std::string(79, 'b') + "B\x1b[m\x1b[K\x1b[K" + "2\r\n" +
           std::string(79, 'c') + "C\x1b[X" + "3\r\n" + std::string(79, 'd') + "D\x1b[5X\x1b[0K" + "4\r\n" +
           std::string(79, 'e') + "E\x1b[1K" + "5\r\n" + std::string(79, 'f') + "F\x1b[2K" + "6\r\n"},
      // Widths are wcwidth's; a joiner joins the next character tmux writes
      // cell by cell. (What glibc 2.36 calls unprintable, such as Unicode 15's
      // emoji, tmux drops; we show it in one cell, so none is here.)
      {"widths",
       "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8X a\xe2\x80\x8d| \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbbX"
       " a\xe2\x80\x8d\x1b[1m\xc3\xa9Z\x1b[m \xf0\x9f\x91\xa9\xe2\x80\x8dXZ \xe4\xb8\xad\xe2\x80\x8d\xe2\x80\x8d\xe4\xb8\xadZ\r\n"
       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xe2\x9d\xa4\xef\xb8\x8f \xe1\x84\x80\xe1\x85\xa1 \xc2\xad \xf0\xa0\x80\x80 \xe2\x80\x8b|"
       " \xe3\x80\x80| \xef\xbd\xa1| \xe2\x8c\x9a \xe2\x98\x94 \xf0\x9f\xa5\xb0 \xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\r\n"},
      {"clears",
       lines(30, "c") + "\x1b[2J" + "after\r\n\r\nmore\r\n" + "\x1b[44m\x1b[2J\x1b[2J\x1b[m\x1b[Hx\x1b" "cend\r\n"},
      {"wide",
       "\xe4\xb8\xad\xe6\x96\x87 text \xf0\x9f\x98\x80 e\xcc\x81 \xea\xb0\x80\r\n"
       "ab\xe4\xb8\xad" "cd\x1b[1;1H\x1b[@\r\n\x1b[3;1H\xef\xbc\xa1\xef\xbc\xa2"},
      {"insert",
       "abcdef\r\x1b[4hXY\x1b[4l\r\n\x1b[5;5H\x1b" "7\x1b[1;31m\x1b[10;10Hmoved\x1b" "8saved\x1b[s\x1b[20;1Hfar\x1b[u back"},
      {"alt",
       lines(5, "main ") + "\x1b[?1049h\x1b[2J\x1b[Halt screen\x1b[5;5Hhere\x1b[?1049l" + "back\r\n" +
           "\x1b[?1049h\x1b[3;3Hstay"},
      {"rep_and_misc",
       "x\x1b[5b\r\n\x1b#8\x1b[3;3Hdecaln\x1b[10;1H\x1b[3g\x1b[5G\x1bH\r\tT\x1b[0c\x1b[>c\x1b[6n"},
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "keep"})) << "tmux is needed for this test";
  // tmux keeps the lines a scroll region loses in its history; a terminal
  // showing tmux's own client must not (a split pane scrolling would mix
  // its lines into the window's history), so that one stream's history is
  // not held against tmux.
  for (const auto& [name, bytes] : streams) check(name, bytes, name != "regions");
}

// A tmux client attached on a pty of ours (TERM xterm-256color, 80x24,
// status off) while programs draw in its pane: what the client wrote, fed
// to our terminal whole, by 1 and by 7 bytes, shows the pane as tmux holds it.
TEST_F(TmuxPane, ARecordedClientStreamShowsThePane) {
  ASSERT_TRUE(tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "inner", "sh"})) << "tmux is needed for this test";
  int master = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  const std::string conf = dir_ + "/tmux.conf";
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    ::unsetenv("TMUX");
    ::execlp("tmux", "tmux", "-L", socket_.c_str(), "-f", conf.c_str(), "attach", "-t", "=inner", nullptr);
    ::_exit(127);
  }
  std::string recorded;
  auto pump = [&] {
    pollfd p{master, POLLIN, 0};
    char buf[65536];
    while (::poll(&p, 1, 50) > 0) {
      const auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      recorded.append(buf, static_cast<std::size_t>(n));
    }
  };
  const std::vector<std::string> programs = {
      "seq 1 40",
      "printf '\\033[1;31mred \\033[42mon green\\033[0m \\033[4munder\\033[0m \\033[38;5;208mfg208\\033[0m\\n'",
      "printf '\\344\\270\\255\\346\\226\\207 wide and e\\314\\201\\n'",
      "printf '%0150d\\n' 5",
      "printf '\\033[2J\\033[5;10Hplaced\\033[10;1H'",
      // RGB is left out: without an RGB capability in its terminfo the client
      // draws the nearest of the 256 colours, which is not what the pane holds.
      "printf '\\033[7minverse\\033[0m\\ttab\\n'",
  };
  auto screen_of = [&](std::size_t chunk, Terminal& t) {
    for (std::size_t i = 0; i < recorded.size(); i += chunk) t.feed(std::string_view(recorded).substr(i, chunk));
    std::vector<std::string> v;
    for (int r = 0; r < 24; ++r) v.push_back(row_text(t, t.grid().row(r)));
    return v;
  };
  for (const auto& prog : programs) {
    SCOPED_TRACE(prog);
    ASSERT_TRUE(tmux({"send-keys", "-t", "=inner:", prog, "Enter"}));
    std::vector<std::string> ours, theirs;
    const bool same = kelm::testkit::eventually([&] {
      pump();
      Terminal t(80, 24);
      ours = screen_of(recorded.size() ? recorded.size() : 1, t);
      auto out = tmux({"capture-pane", "-p", "-t", "=inner:"});
      theirs = out ? split_lines(*out) : std::vector<std::string>{};
      return ours == theirs;
    });
    ASSERT_TRUE(same) << "ours:   " << testing::PrintToString(ours) << "\ntheirs: " << testing::PrintToString(theirs);
  }
  pump();
  auto coded = tmux({"capture-pane", "-p", "-e", "-t", "=inner:"});
  ASSERT_TRUE(coded);
  std::string fed;
  std::string_view text = *coded;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (char c : text) fed += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Terminal mirror(80, 24);
  mirror.feed(fed);
  auto cur = tmux({"display-message", "-p", "-t", "=inner:", "#{cursor_y} #{cursor_x}"});
  ASSERT_TRUE(cur);
  int cy = -1, cx = -1;
  std::sscanf(cur->c_str(), "%d %d", &cy, &cx);
  for (std::size_t chunk : {recorded.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Terminal t(80, 24);
    const auto lines = screen_of(chunk, t);
    EXPECT_EQ(lines, split_lines(*tmux({"capture-pane", "-p", "-t", "=inner:"})));
    for (int r = 0; r < 24; ++r)
      EXPECT_EQ(row_cells(t, t.grid().row(r)), row_cells(mirror, mirror.grid().row(r))) << "cells of row " << r;
    EXPECT_EQ(t.cursor().row, cy);
    EXPECT_EQ(t.cursor().col, cx);
  }
  ::kill(pid, SIGTERM);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace term
