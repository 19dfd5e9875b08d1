// desk-term: the terminal core driven by commands on standard input, for
// tests and for looking at what a byte stream does. `desk-term grid` keeps
// one session record with its terminal; the clock is manual (`wait`).
//
//   feed FILE [CHUNK]   feedx TEXT   wait MS   theme KEY=#rrggbb...
//   options LINES SHAPE   snapshot FILE          (these print nothing)
//   screen  cells (and each row's kind)  history  modes  replies  clipboard  events
//   resize C R [CW CH]   select KIND R1 C1 R2 C2   find PATTERN older|newer [R C]
//   status KIND [N] [TEXT]   child_exit STATUS
//
// `desk-term session --session S --client C [--cols 80 --rows 24]
// [--base URL --token T|--cookie K]` and `desk-term shell [--dir D]
// [-- PROGRAM ARGS...]` run a real session task and print each status
// change as one JSON line; their commands are
//   type TEXT   resize C R   pause   resume   reconnect   close   screen
// and the program ends once its input has ended and the task with it.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/records/calls.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/session.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/core/ttyd.hpp"
#include "desktop/term/search.hpp"

using varlith::core::SessionShared;
using nlohmann::ordered_json;
namespace ss = varlith::core::session_status;
namespace si = varlith::core::session_input;

namespace {

// Strips spaces only; a tab or other character at the end stays.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Joins the text of a row's cells and drops the padding at the right. A row 80 cells wide that
// shows ab reads as "ab", and an empty row as "".
std::string line_text(const term::Terminal& t, const term::Row& r) {
  std::string s;
  for (const auto& c : r.cells) t.append_cell_text(s, c);
  return rtrim(std::move(s));
}

// Gives d for the default, i and a number for a palette entry such as i3, and #rrggbb for a direct
// colour. The buffer holds exactly the hash, six digits and the closing zero.
std::string colour(term::Color c) {
  if (c.is_default()) return "d";
  if (c.is_indexed()) return "i" + std::to_string(c.index());
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", c.rgb24());
  return buf;
}

// fg|bg|flags, then the underline colour ("l" and a colour) and the link
// ("@" and its id). Under DECSCNM a default colour reads as the one it is
// drawn in: the default foreground "bg", the default background "fg".
std::string style_text(const term::Terminal& t, const term::Cell& c) {
  namespace a = term::attr;
  // Flags are appended in a fixed order, so equal styles give equal text. A bold cell in palette
  // colour 1 on the default background, with link 5, reads "i1|d|b@5".
  std::string f;
  if (c.attrs & a::Bold) f += 'b';
  if (c.attrs & a::Dim) f += 'd';
  if (c.attrs & a::Italic) f += 'i';
  if (auto u = static_cast<int>(c.underline()); u) f += "u" + std::to_string(u);
  if (c.attrs & a::Blink) f += 'k';
  if (c.attrs & a::Inverse) f += 'r';
  if (c.attrs & a::Hidden) f += 'h';
  if (c.attrs & a::Strike) f += 's';
  if (c.attrs & a::Protected) f += 'p';
  // A palette underline colour is written without the i, as l3, while a direct one keeps its hash,
  // as l#00ff00.
  if (const auto ul = t.underline_colour(c); !ul.is_default())
    f += "l" + (ul.is_indexed() ? std::to_string(ul.index()) : colour(ul));
  if (c.link) f += "@" + std::to_string(c.link);
  const bool reverse = t.modes().reverse_screen;
  // Swaps default colours only; an explicit colour reads the same in both modes. The Inverse
  // attribute does not swap anything here and shows up just as the flag r.
  auto side = [&](term::Color x, const char* swapped) { return reverse && x.is_default() ? std::string(swapped) : colour(x); };
  return side(c.fg, "bg") + "|" + side(c.bg, "fg") + "|" + f;
}

// Lets a one-line command carry control bytes. Unknown escapes are copied with their backslash, so
// \q stays \q.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'e': out.push_back('\x1b'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        // Here i stands on the x, and both digits must exist. Exactly two are used, so \x41B gives
        // AB. Otherwise \x is written out literally and the following characters are copied by
        // later rounds.
        if (i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out.push_back('\\'), out.push_back(c); break;
    }
  }
  return out;
}

// Opened in binary mode so that the bytes reach the terminal unchanged. Nothing is returned if the
// file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Accepts exactly a hash and six hex digits, in either case.
std::optional<term::Rgb> hex_colour(std::string_view v) {
  if (v.size() != 7 || v[0] != '#') return std::nullopt;
  unsigned x = 0;
  for (char c : v.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    x = x * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  // The narrowing to eight bits cuts off the higher channels. For #ff8000, x >> 16 is 0xff, x >> 8
  // is 0xff80 and keeps 0x80, and x keeps 0x00, giving 255, 128, 0.
  return term::Rgb{std::uint8_t(x >> 16), std::uint8_t(x >> 8), std::uint8_t(x)};
}

// The title is a parameter because its source differs: a live session's title comes from
// SessionShared, a snapshot's from the terminal itself. Shared by the grid commands and by Runner.
ordered_json screen_json(const term::Terminal& t, const std::string& title) {
  ordered_json lines = ordered_json::array();
  for (int r = 0; r < t.rows(); ++r) lines.push_back(line_text(t, t.grid().row(r)));
  return {{"cols", t.cols()},
          {"rows", t.rows()},
          {"cursor", {t.cursor().row, t.cursor().col}},
          {"cursor_visible", t.modes().cursor_visible},
          {"alt", t.alt_screen()},
          {"title", title},
          {"lines", lines}};
}

// Drives one SessionShared with no session task behind it. The struct holds both ends of the input
// channel, so whatever the session queues for a task can be read back and printed by later
// commands.
struct Grid {
  using Clock = term::Processor::Clock;
  std::pair<varlith::core::InputSender, varlith::core::InputReceiver> input = varlith::core::make_channel<varlith::core::SessionInput>();
  // notified counts the wake-ups from SessionShared and notified_seen is the count at the last
  // report. Their difference is what the events command prints.
  int notified = 0, notified_seen = 0;
  // Declared after the channel and the counters and therefore destroyed before them, as its
  // callback increments notified. It stays null until main fills it in, which must happen before
  // the first command.
  std::unique_ptr<SessionShared> shared;
  // Once set, the commands that go through view() read this terminal, while feed and wait keep
  // acting on the live one.
  std::unique_ptr<term::Terminal> snapshot;
  // Moves only through the wait command, which makes timing repeatable. It starts an hour past the
  // clock's zero, so it never equals a default time_point.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::string replies;
  // Raised by drain when it meets a SetSize; resize lowers it first in order to see its own effect
  // alone.
  bool queued_size = false;

  // The lambda spells out its reference return type; a deduced one would hand back a copy of the
  // terminal, and a selection set through it would be lost.
  term::Terminal& view() { return snapshot ? *snapshot : shared->with_terminal([](auto& t, auto&) -> term::Terminal& { return t; }); }

  // Empties the channel without blocking. Bytes are collected in replies until that command prints
  // them, a SetSize is only noted, and other kinds of input are dropped.
  void drain() {
    std::optional<varlith::core::SessionInput> in;
    while (input.second.try_recv(in) == varlith::core::Recv::Value) {
      if (auto* b = std::get_if<si::Bytes>(&*in)) replies += b->bytes;
      if (std::holds_alternative<si::SetSize>(*in)) queued_size = true;
    }
  }

  void feed(std::string_view bytes) {
    shared->with_terminal([&](term::Terminal& t, term::Processor& p) { p.advance(t, bytes, now); });
  }

  // Terminal text may contain bytes that are not valid UTF-8, on which a plain dump would throw.
  // The replace handler substitutes them, and the indent of -1 keeps the object on one line.
  static void out(const ordered_json& j) { std::cout << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n" << std::flush; }
  static void error(const std::string& s) { std::cout << ordered_json{{"error", s}}.dump() << "\n" << std::flush; }

  // Runs one line of input. A bad command prints an error object and returns, so the loop in main
  // goes on with the next line.
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // The remainder of the line with one separating space removed. Further spaces belong to the
    // text, so "feedx" followed by two spaces and a gives " a".
    auto rest = [&] {
      std::string r;
      std::getline(in, r);
      if (!r.empty() && r[0] == ' ') r.erase(0, 1);
      return r;
    };
    if (cmd.empty() || cmd[0] == '#') return;
    if (cmd == "feed") {
      std::string path;
      std::size_t chunk = 0;
      in >> path >> chunk;
      auto data = read_file(path);
      if (!data) return error("cannot read " + path);
      // Without a chunk size the whole file is fed at once. A file of 10 bytes with chunk 4 is fed
      // as 4, 4 and 2, which shows how sequences split between reads are handled. The fallback to
      // 1 keeps the step from being zero for an empty file.
      if (chunk == 0) chunk = data->size() ? data->size() : 1;
      for (std::size_t i = 0; i < data->size(); i += chunk) feed(std::string_view(*data).substr(i, chunk));
    } else if (cmd == "feedx") {
      feed(unescape(rest()));
    } else if (cmd == "wait") {
      long ms = 0;
      in >> ms;
      now += std::chrono::milliseconds(ms);
      // The processor learns the time only through feed, so an empty feed is what lets it notice
      // that the clock has moved.
      feed({});
    } else if (cmd == "theme") {
      // Starts from the current colours, so keys that are not named keep their value. The result
      // is stored after the loop, and a bad entry therefore leaves the whole theme unchanged.
      auto theme = varlith::core::terminal_theme_colours();
      std::string kv;
      while (in >> kv) {
        auto eq = kv.find('=');
        auto c = eq == kv.npos ? std::nullopt : hex_colour(std::string_view(kv).substr(eq + 1));
        if (!c) return error("bad theme entry " + kv);
        const auto key = kv.substr(0, eq);
        // Besides the three names, a key is a palette index from 0 to 15: 7=#c0c0c0 sets ansi[7],
        // while 16 is reported as a bad key.
        if (key == "foreground") theme.foreground = *c;
        else if (key == "background") theme.background = *c;
        else if (key == "cursor") theme.cursor = *c;
        else if (key.size() <= 2 && std::isdigit(static_cast<unsigned char>(key[0])) && std::stoi(key) < 16) theme.ansi[static_cast<std::size_t>(std::stoi(key))] = *c;
        else return error("bad theme key " + key);
      }
      varlith::core::set_terminal_theme_colours(theme);
    } else if (cmd == "options") {
      std::size_t lines = 0;
      std::string shape;
      in >> lines >> shape;
      // Any shape other than beam or underline, also a missing one, selects the block.
      shared->apply_terminal_options(lines, shape == "beam" ? term::CursorShape::Beam
                                            : shape == "underline" ? term::CursorShape::Underline
                                                                   : term::CursorShape::Block);
    } else if (cmd == "snapshot") {
      std::string path;
      // An optional second argument, 0 when it is not given.
      std::size_t lines = 0;
      in >> path >> lines;
      auto body = read_file(path);
      if (!body) return error("cannot read " + path);
      // The file is read and decoded before the assignment, so a failure leaves the previous view
      // in place.
      auto h = varlith::core::answers::decode_pane_history(*body);
      if (!h) return error(h.error().text());
      snapshot = varlith::core::pane_snapshot(*h, lines);
    } else if (cmd == "screen") {
      auto& t = view();
      out(screen_json(t, snapshot ? t.title() : shared->session_title()));
    } else if (cmd == "cells") {
      auto& t = view();
      // A spacer cell becomes an empty string, a blank one a single space, and any other a pair of
      // text and style. Each row therefore keeps one entry per cell, and positions in the array
      // match columns.
      ordered_json rows = ordered_json::array(), kinds = ordered_json::array();
      for (int r = 0; r < t.rows(); ++r) {
        ordered_json row = ordered_json::array();
        for (const auto& c : t.grid().row(r).cells) {
          if (c.spacer()) row.push_back("");
          else if (c.is_blank()) row.push_back(" ");
          else row.push_back({t.cell_text(c), style_text(t, c)});
        }
        rows.push_back(row);
        // Indexed by the numeric value of the row's kind, so the names must stay in the order of
        // that enum.
        constexpr const char* names[] = {"single", "double-width", "double-top", "double-bottom"};
        kinds.push_back(names[static_cast<int>(t.grid().row(r).kind)]);
      }
      out({{"rows", rows}, {"kinds", kinds}});
    } else if (cmd == "history") {
      auto& t = view();
      ordered_json lines = ordered_json::array();
      // History lines have negative indexes, running up to the screen. With three of them the loop
      // visits -3, -2 and -1.
      const int n = static_cast<int>(t.grid().history_size());
      for (int i = -n; i < 0; ++i) lines.push_back(line_text(t, t.grid().line(i)));
      out({{"lines", lines}});
    } else if (cmd == "resize") {
      // Reads that find no more input leave the cell size at -1, and the session's current cell
      // size is then used.
      int c = 0, r = 0, cw = -1, ch = -1;
      in >> c >> r >> cw >> ch;
      auto old = shared->size();
      if (cw < 0) cw = old.cell_width, ch = old.cell_height;
      const auto before = std::pair{view().cols(), view().rows()};
      // Empties the channel first and lowers the flag after it, so that a SetSize left by an
      // earlier command is not taken for one caused by this resize. The second drain then sees
      // only what the call queued.
      drain();
      queued_size = false;
      // Clamped before the cast, which would otherwise wrap: 70000 would become 4464 instead of
      // 65535.
      shared->resize_session_grid(static_cast<std::uint16_t>(std::clamp(c, 0, 65535)), static_cast<std::uint16_t>(std::clamp(r, 0, 65535)),
                                  static_cast<std::uint16_t>(cw), static_cast<std::uint16_t>(ch));
      drain();
      const auto s = shared->size();
      out({{"size", {s.columns, s.rows, s.cell_width, s.cell_height}},
           {"resized", before != std::pair{view().cols(), view().rows()}},
           {"queued", queued_size}});
    } else if (cmd == "select") {
      std::string kind;
      term::Point a, b;
      in >> kind >> a.line >> a.col >> b.line >> b.col;
      b.right = true;
      // An unknown kind falls back to a simple selection. The selection is set on the viewed
      // terminal and stays there after the text is printed.
      term::SelectionKind k = kind == "word" ? term::SelectionKind::Word
                              : kind == "line" ? term::SelectionKind::Line
                              : kind == "block" ? term::SelectionKind::Block
                                                : term::SelectionKind::Simple;
      auto& t = view();
      t.set_selection(term::Selection{k, a, b});
      out({{"text", t.selection_text()}});
    } else if (cmd == "find") {
      std::string pattern, dir;
      in >> pattern >> dir;
      auto& t = view();
      // Without R and C the search starts at the last cell of the screen, {23, 79} on 80 by 24.
      // The origin is replaced only if both numbers can be read.
      term::Point origin{t.rows() - 1, t.cols() - 1, false};
      int r, c;
      if (in >> r >> c) origin = {r, c, false};
      auto m = term::find(t, pattern, dir == "older" ? term::Direction::Older : term::Direction::Newer, origin);
      if (m) out({{"match", {{m->start.line, m->start.col}, {m->end.line, m->end.col}}}});
      else out({{"match", nullptr}});
    } else if (cmd == "modes") {
      // The mouse fields are printed as the numbers of their enums, so renumbering those enums
      // changes this output.
      const auto& m = view().modes();
      out({{"insert", m.insert},
           {"cursor_keys", m.cursor_keys},
           {"origin", m.origin},
           {"autowrap", m.autowrap},
           {"cursor_blink", view().cursor_blinking()},
           {"cursor_visible", m.cursor_visible},
           {"app_keypad", m.app_keypad},
           {"mouse", static_cast<int>(m.mouse)},
           {"focus", m.focus_events},
           {"mouse_encoding", static_cast<int>(m.mouse_encoding)},
           {"alternate_scroll", m.alternate_scroll},
           {"bracketed_paste", m.bracketed_paste},
           {"sync", m.sync},
           {"alt", view().alt_screen()},
           {"cursor_shape", view().cursor_shape() == term::CursorShape::Block ? "block"
                            : view().cursor_shape() == term::CursorShape::Beam ? "beam"
                                                                                : "underline"},
           {"scrollback", view().options().scrollback}});
    } else if (cmd == "replies") {
      // Prints everything collected since the last replies command, including bytes that a resize
      // drained in between, and then clears it so that nothing is reported twice.
      drain();
      out({{"bytes", replies}});
      replies.clear();
    } else if (cmd == "clipboard") {
      auto c = shared->take_clipboard();
      out({{"text", c ? ordered_json(*c) : ordered_json(nullptr)}});
    } else if (cmd == "events") {
      // With notified at 5 and notified_seen at 3 this prints 2. The count is then marked as seen,
      // so the next events command starts from zero.
      out({{"notified", notified - notified_seen}, {"bell", shared->take_bell()}, {"title", shared->session_title()}});
      notified_seen = notified;
      shared->clear_redraw();
    } else if (cmd == "status") {
      std::string kind;
      in >> kind;
      // Remembered so that the answer tells whether this one status change woke the callback.
      const int before = notified;
      if (kind == "Reconnecting") {
        std::uint32_t n = 0;
        in >> n;
        // The number is read before rest() takes the remainder: "status Reconnecting 3 link lost"
        // gives attempt 3 and the reason "link lost".
        shared->set_session_status(ss::Reconnecting{rest(), n});
      } else if (kind == "Ended") {
        shared->set_session_status(ss::Ended{rest()});
      } else if (kind == "Failed") {
        shared->set_session_status(ss::Failed{rest()});
      } else if (kind == "Connecting") {
        shared->set_session_status(ss::Connecting{});
      } else if (kind == "Live") {
        shared->set_session_status(ss::Live{});
      } else if (kind == "NoFreePty") {
        shared->set_session_status(ss::NoFreePty{});
      } else {
        return error("unknown status " + kind);
      }
      out({{"notified", notified > before}});
      // The wake-ups up to here have been answered for, so a following events command does not
      // count them again.
      notified_seen = notified;
    } else if (cmd == "child_exit") {
      int status = 0;
      in >> status;
      shared->child_exit(status);
      auto m = shared->exit_message();
      out({{"exit_message", m ? ordered_json(*m) : ordered_json(nullptr)}});
    } else {
      error("unknown command " + cmd);
    }
  }
};

// Returns 2, the exit status used throughout for bad arguments.
int usage() {
  std::cerr << "usage: desk-term grid [--cols 80 --rows 24 --cell 8x16 --scrollback 1000]\n"
               "       desk-term session --session S --client C [--cols 80 --rows 24] [--base URL --token T|--cookie K]\n"
               "       desk-term shell [--dir D] [-- PROGRAM ARGS...]\n";
  return 2;
}

// One JSON line at a time, from any thread.
std::mutex out_m;
// The task's wake-ups, the connector and the command thread all print through here; the lock keeps
// their lines from mixing.
void emit(const ordered_json& j) {
  std::lock_guard l(out_m);
  std::cout << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n" << std::flush;
}

// The time t is in milliseconds since the Runner was created. The last branch has no type test, so
// a status added to the variant needs a branch of its own above it, or it would print as
// NoFreePty.
ordered_json status_json(const varlith::core::SessionStatus& st, long long t) {
  ordered_json j{{"t", t}};
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ss::Connecting>) j["status"] = "Connecting";
        else if constexpr (std::is_same_v<V, ss::Live>) j["status"] = "Live";
        else if constexpr (std::is_same_v<V, ss::Reconnecting>) {
          j["status"] = "Reconnecting";
          j["attempt"] = v.attempt;
          j["reason"] = v.reason;
        } else if constexpr (std::is_same_v<V, ss::Ended>) {
          j["status"] = "Ended";
          j["message"] = v.message;
        } else if constexpr (std::is_same_v<V, ss::Failed>) {
          j["status"] = "Failed";
          j["reason"] = v.reason;
        } else {
          j["status"] = "NoFreePty";
        }
      },
      st);
  return j;
}

// Runs a session task and feeds it the commands read from standard input.
struct Runner {
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0 = Clock::now();
  // Guards shared and printed, which are reached from the task's thread as well as from run.
  std::mutex m;
  std::shared_ptr<SessionShared> shared;
  // The last status written, empty before the first one, used to skip repeats.
  std::optional<varlith::core::SessionStatus> printed;

  long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); }

  // The task's wake-up: called right after each status it sets, on its own
  // thread, so each change is seen before the next one.
  void woken() {
    std::lock_guard l(m);
    // A wake-up that arrives before run has stored the session has nothing to read and is ignored;
    // run calls woken itself once the pointer is set.
    if (!shared) return;
    auto st = shared->session_status();
    // Wake-ups also come for reasons other than a status change, and those print nothing. The lock
    // is held through emit, so the lines come out in the order in which the statuses were read.
    if (printed && *printed == st) return;
    printed = st;
    emit(status_json(st, ms()));
  }

  // Sets up the channel and the session, starts the task as a job, reads commands on a second
  // thread and waits for the job. It does not return to its caller: the process ends here.
  int run(std::function<varlith::core::Task<void>(std::shared_ptr<SessionShared>, varlith::core::InputReceiver)> task,
          varlith::core::GridSize size) {
    auto [tx, rx] = varlith::core::make_channel<varlith::core::SessionInput>();
    auto sh = std::make_shared<SessionShared>([this] { woken(); }, tx, size);
    {
      std::lock_guard l(m);
      shared = sh;
    }
    woken();  // the first status, Connecting
    // The task, session and receiver are passed as parameters, not captured. A coroutine copies
    // its parameters into its own frame, while captures would die with this temporary lambda at
    // the first suspension.
    auto done = varlith::core::spawn_job([](auto task, auto sh, varlith::core::InputReceiver rx) -> varlith::core::Task<int> {
      co_await task(sh, std::move(rx));
      co_return 0;
    }(task, sh, std::move(rx)));
    // Commands come on a thread of their own: the program ends when the task
    // does, also while a line is still being read.
    std::thread([this, sh, tx = std::move(tx)]() mutable {
      std::string line;
      while (std::getline(std::cin, line)) command(*sh, tx, line);
      tx = varlith::core::InputSender{};  // the input has ended: so has the channel
    }).detach();
    // Only the end of the task lets this go on, not the end of the input. The poll after it tests
    // whether the shell still exists, up to 500 times with 10 ms between, so for about 5 seconds.
    done.wait();
    // A closed local shell is hung up and reaped by its loop's own thread,
    // which the task does not wait for; the program does, so it leaves no
    // process behind.
    if (const pid_t pid = sh->shell_pid(); pid > 0)
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // std::_Exit does not flush C++ streams, so it has to be done by hand.
    std::cout << std::flush;
    // Leaves without running destructors, since the detached thread may still be blocked in
    // getline while using std::cin and this Runner. The status is 0 however the session ended; a
    // failure is seen only in the printed lines.
    std::_Exit(0);
  }

  // Runs on the reading thread. Most commands are queued for the task, while resize and screen act
  // on the session directly.
  void command(SessionShared& sh, const varlith::core::InputSender& tx, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') return;
    if (cmd == "type") {
      std::string r;
      std::getline(in, r);
      if (!r.empty() && r[0] == ' ') r.erase(0, 1);
      // No line end is added to what is typed: "type ls\r" sends ls and a carriage return, and
      // without the \r the line is not entered.
      tx.send(si::Bytes{unescape(r)});
    } else if (cmd == "resize") {
      int c = 0, r = 0;
      in >> c >> r;
      // The command has no cell size, so the current one is passed back unchanged.
      const auto old = sh.size();
      sh.resize_session_grid(static_cast<std::uint16_t>(std::clamp(c, 0, 65535)),
                             static_cast<std::uint16_t>(std::clamp(r, 0, 65535)), old.cell_width, old.cell_height);
    } else if (cmd == "pause") {
      tx.send(si::Pause{});
    } else if (cmd == "resume") {
      tx.send(si::Resume{});
    } else if (cmd == "reconnect") {
      tx.send(si::Reconnect{});
    } else if (cmd == "close") {
      tx.send(si::Close{});
    } else if (cmd == "screen") {
      // Read beforehand, so the callback working on the terminal makes no further call into the
      // session.
      const std::string title = sh.session_title();
      emit(sh.with_terminal([&](term::Terminal& t, term::Processor&) { return screen_json(t, title); }));
    } else {
      emit({{"error", "unknown command " + cmd}});
    }
  }
};

// Parses the options, builds a connector and runs the session. Index 0 holds the mode name, so
// parsing starts at 1.
int session_main(const std::vector<std::string>& args) {
  std::string session, client, base, token, cookie;
  // Whether an option was given is tracked apart from its value, because an empty value still has
  // to switch away from the plain local connector.
  bool has_token = false, has_cookie = false;
  int cols = 80, rows = 24;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // Each option here takes a value, so one in last place is an error whatever its name.
    if (i + 1 >= args.size()) {
      std::cerr << "desk-term: " << a << " needs a value\n";
      return 2;
    }
    const auto& v = args[++i];
    // std::stoi throws for text that is not a number and for one out of range; both end as a
    // message and status 2.
    try {
      if (a == "--session") session = v;
      else if (a == "--client") client = v;
      else if (a == "--cols") cols = std::stoi(v);
      else if (a == "--rows") rows = std::stoi(v);
      else if (a == "--base") base = v;
      else if (a == "--token") token = v, has_token = true;
      else if (a == "--cookie") cookie = v, has_cookie = true;
      else {
        std::cerr << "desk-term: unknown option " << a << "\n";
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "desk-term: bad value for " << a << ": " << v << "\n";
      return 2;
    }
  }
  if (session.empty() || client.empty()) return usage();
  varlith::core::Connector inner;
  // With none of the three options the standard connector for this machine does all the work.
  if (base.empty() && !has_token && !has_cookie) {
    inner = varlith::core::local_connector();
  } else {
    // Without a base the token or cookie goes to this machine's agent.
    std::optional<varlith::core::Url> url;
    if (!base.empty()) url = varlith::core::parse_url(base);
    // Catches both a base that does not parse and one with another scheme, before any connection
    // is tried.
    if (!base.empty() && (!url || (url->scheme != "http" && url->scheme != "https"))) {
      std::cerr << "desk-term: --base must be an http or https URL\n";
      return 2;
    }
    // Captures copies, since the connector is called again whenever the session connects.
    inner = varlith::core::make_connector([url, token, cookie, has_cookie](bool) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> {
      varlith::core::ApiTarget t;
      if (url) {
        t.base = *url;
      } else {
        // Loaded on every call, not once at the start, so that a reconnect uses the address in the
        // current record.
        auto rec = varlith::core::load_agent_record();
        if (!rec) co_return varlith::core::fail("kelm is not running on this machine");
        t.base = varlith::core::loopback_target(*rec).base;
      }
      // If both a cookie and a token were given, the cookie is used.
      if (has_cookie) t.auth = varlith::core::CookieAuth{cookie};
      else t.auth = varlith::core::TokenAuth{token};
      co_return t;
    });
  }
  // Wraps the chosen connector to print a line for each connection attempt, with the fresh flag it
  // was asked with, before passing the request on.
  auto connector = varlith::core::make_connector([inner](bool fresh) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> {
    emit({{"connector", {{"fresh", fresh}}}});
    co_return co_await varlith::core::connect_target(inner, fresh);
  });
  Runner live;
  // The terminal size is clamped to 2 to 4096 columns and 1 to 2048 rows before it is narrowed to
  // 16 bits, so --cols 1 starts with 2. The cell size is fixed at 8 by 16.
  return live.run(
      [=](std::shared_ptr<SessionShared> sh, varlith::core::InputReceiver rx) {
        return varlith::core::run_terminal_session(session, client, connector, sh, std::move(rx));
      },
      {static_cast<std::uint16_t>(std::clamp(cols, 2, 4096)), static_cast<std::uint16_t>(std::clamp(rows, 1, 2048)), 8, 16});
}

int shell_main(const std::vector<std::string>& args) {
  varlith::core::LocalShellRequest rq;
  rq.env = varlith::core::local_shell_environment();
  for (std::size_t i = 1; i < args.size(); ++i) {
    // All that follows the two dashes belongs to the program, even if it looks like an option
    // here. With nothing after them the program is left unset, the same as when the dashes are
    // missing.
    if (args[i] == "--") {
      rq.program = std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end());
      if (rq.program->empty()) rq.program.reset();
      break;
    }
    // A --dir in last place has no value, fails this test and is reported below as an unknown
    // option.
    if (args[i] == "--dir" && i + 1 < args.size()) {
      rq.working_directory = args[++i];
      continue;
    }
    std::cerr << "desk-term: unknown option " << args[i] << "\n";
    return 2;
  }
  Runner live;
  // Always starts at 80 by 24; a resize command can change it afterwards.
  return live.run(
      [rq](std::shared_ptr<SessionShared> sh, varlith::core::InputReceiver rx) {
        return varlith::core::run_local_shell_session(rq, sh, std::move(rx));
      },
      {80, 24, 8, 16});
}

}  // namespace

// The first argument picks the mode. Anything but session, shell or grid prints the usage text.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "session") return session_main(args);
  if (!args.empty() && args[0] == "shell") return shell_main(args);
  if (args.empty() || args[0] != "grid") return usage();
  int cols = 80, rows = 24, cw = 8, ch = 16;
  std::size_t scrollback = 1000;
  // The condition amounts to i < args.size(), so an option in last place still enters the loop and
  // is reported as lacking its value.
  for (std::size_t i = 1; i + 1 < args.size() + 1; ++i) {
    const auto& a = args[i];
    if (i + 1 >= args.size()) {
      std::cerr << "desk-term: " << a << " needs a value\n";
      return 2;
    }
    const auto& v = args[++i];
    try {
      // A cell size such as 8x16 is split at the first x into 8 and 16; without an x the option
      // falls through to the unknown ones.
      if (a == "--cols") cols = std::stoi(v);
      else if (a == "--rows") rows = std::stoi(v);
      else if (a == "--scrollback") scrollback = std::stoul(v);
      else if (a == "--cell" && v.find('x') != v.npos) cw = std::stoi(v.substr(0, v.find('x'))), ch = std::stoi(v.substr(v.find('x') + 1));
      else {
        std::cerr << "desk-term: unknown option " << a << "\n";
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "desk-term: bad value for " << a << ": " << v << "\n";
      return 2;
    }
  }
  Grid g;
  term::Options o;
  o.scrollback = scrollback;
  // Built after g because its callback and sender refer to members of g. Sizes are clamped to what
  // 16 bits can hold, so a negative one becomes 0.
  g.shared = std::make_unique<SessionShared>([&g] { ++g.notified; }, g.input.first,
                                             varlith::core::GridSize{static_cast<std::uint16_t>(std::clamp(cols, 0, 65535)),
                                                                 static_cast<std::uint16_t>(std::clamp(rows, 0, 65535)),
                                                                 static_cast<std::uint16_t>(std::clamp(cw, 0, 65535)),
                                                                 static_cast<std::uint16_t>(std::clamp(ch, 0, 65535))},
                                             o);
  std::string line;
  while (std::getline(std::cin, line)) g.command(line);
  // Reached at the end of input, with status 0 even if some commands printed errors.
  return 0;
}
