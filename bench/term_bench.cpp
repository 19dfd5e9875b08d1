// The desktop's terminal core: throughput over 64 MiB of plain lines,
// SGR-dense text, a recorded tmux client stream and 10,000 screen clears
// with a screenful between each, beside tmux and libvterm (where its
// package is installed) fed the same bytes; the parser alone; the width
// lookup; reflow; find; and how long a 64 KiB frame holds the session's
// lock (p99).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/session.hpp"
#include "desktop/term/parser.hpp"
#include "desktop/term/search.hpp"
#include "desktop/term/terminal.hpp"
#include "desktop/term/width.hpp"

#ifdef TERM_BENCH_LIBVTERM
#include <vterm.h>
#endif

namespace {

constexpr std::size_t kVolume = 64u << 20;

// Appends whole units only, so no line or escape sequence is cut at a seam. The result may pass
// size by up to one unit less a byte, which the reserve allows for. The unit must not be empty, or
// the loop would never end.
std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// Built on the first call and kept for the whole run. The benchmarks fetch their stream before the
// timed loop, so building it is not measured.
const std::string& plain() {
  static const std::string s = [] {
    std::string unit;
    for (int i = 0; i < 1000; ++i) unit += "line " + std::to_string(i) + " the quick brown fox jumps over the lazy dog\r\n";
    return repeat_to(unit, kVolume);
  }();
  return s;
}

const std::string& sgr_dense() {
  static const std::string s = [] {
    std::string unit;
    for (int i = 0; i < 1000; ++i) {
      // Each line switches bold, palette, direct colour and curly underline on and off again, so
      // the next starts with plain attributes. For i = 9 the codes are 1;31, then palette entry 9,
      // then the background 9, 20, 30.
      unit += "\x1b[1;3" + std::to_string(i % 8) + "mword\x1b[0m \x1b[38;5;" + std::to_string(i % 256) + "mcolour\x1b[m " +
              "\x1b[48;2;" + std::to_string(i % 256) + ";20;30mrgb\x1b[49m\x1b[4:3mcurly\x1b[24m\r\n";
    }
    return repeat_to(unit, kVolume);
  }();
  return s;
}

const std::string& recorded() {
  static const std::string s = [] {
    // TERM_TMUX_STREAM is the path of the recording, set when the program is built. Binary mode
    // keeps its bytes as they are.
    std::ifstream f(TERM_TMUX_STREAM, std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return repeat_to(b.str(), kVolume);
  }();
  return s;
}

// What a program clearing the screen in a loop writes (`clear` sends the
// home and the ED 2).
const std::string& clears() {
  static const std::string s = [] {
    std::string screenful;
    for (int r = 0; r < 24; ++r) {
      // The line break goes between rows and not after the last: a 24th break would scroll a
      // 24-row terminal and push the first row out before the clear.
      if (r) screenful += "\r\n";
      // The longest row has 77 characters, so none wraps at 80 columns.
      screenful += "row " + std::to_string(r) + " " + std::string(70, 'a' + r % 26);
    }
    std::string out;
    // This stream is set by its count of clears and not by kVolume: 7 bytes of clearing and 1,884
    // of text, 10,000 times, make 18,910,000 bytes.
    for (int i = 0; i < 10000; ++i) out += "\x1b[H\x1b[2J" + screenful;
    return out;
  }();
  return s;
}

// The numbers follow the argument names in the registrations below (plain0, sgr1, tmux2, clears3);
// a new stream needs both changed. Any number other than 0, 1 or 2 gives the clears.
const std::string& stream(int which) {
  return which == 0 ? plain() : which == 1 ? sgr_dense() : which == 2 ? recorded() : clears();
}

void BM_Terminal(benchmark::State& st) {
  const std::string& s = stream(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    // A new terminal for each iteration, so every pass starts with an empty history and pays for
    // filling it.
    term::Terminal t(80, 24, term::Options{.scrollback = 10000});
    // Pieces of 64 KiB can end in the middle of an escape sequence or a UTF-8 character, so the
    // state has to carry over from one feed to the next. substr shortens the last piece by itself.
    for (std::size_t i = 0; i < s.size(); i += 65536) t.feed(std::string_view(s).substr(i, 65536));
    benchmark::DoNotOptimize(t.cursor());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Terminal)->ArgName("plain0_sgr1_tmux2_clears3")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes the parser's calls and does next to nothing with them, which leaves the parsing as the
// cost. The count gives the benchmark a result to keep; a run of ASCII adds its length, so a
// character counts as one whichever print call brings it.
struct Null : term::Handler {
  std::size_t n = 0;
  void print(char32_t) override { ++n; }
  void print_ascii(std::string_view r) override { n += r.size(); }
  void execute(std::uint8_t) override { ++n; }
  void esc_dispatch(const term::Intermediates&, char) override { ++n; }
  void csi_dispatch(const term::Params&, const term::Intermediates&, char) override { ++n; }
  void osc_dispatch(std::string_view) override { ++n; }
  void dcs_hook(const term::Params&, const term::Intermediates&, char) override {}
  void dcs_put(std::string_view) override {}
  void dcs_unhook() override {}
};

// Uses the same streams and piece size as BM_Terminal, so the gap between the two is the work
// behind the parser.
void BM_ParserAlone(benchmark::State& st) {
  const std::string& s = stream(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    term::Parser p;
    Null h;
    for (std::size_t i = 0; i < s.size(); i += 65536) p.advance(h, std::string_view(s).substr(i, 65536));
    benchmark::DoNotOptimize(h.n);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_ParserAlone)->ArgName("plain0_sgr1_tmux2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// tmux fed the same bytes raw in a pane: the time from start until cat has
// handed tmux the last byte (tmux reads the pty only as fast as it parses).
void BM_Tmux(benchmark::State& st) {
  const std::string& s = stream(static_cast<int>(st.range(0)));
  char tmpl[] = "/tmp/term-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The process id in the socket name keeps this server apart from other tmux servers and from a
  // second bench running at the same time.
  const std::string file = dir + "/in.bin", done = dir + "/done", sock = "termbench" + std::to_string(::getpid());
  std::ofstream(file, std::ios::binary) << s;
  // The history limit equals the scrollback given to the terminal in BM_Terminal.
  std::ofstream(dir + "/conf") << "set -g status off\nset -g history-limit 10000\n";
  // An empty TMUX lets this start from inside a tmux session, where tmux would otherwise refuse to
  // nest. The socket and the configuration both stay in the temporary folder.
  const std::string base = "TMUX= TMUX_TMPDIR=" + dir + " tmux -L " + sock + " -f " + dir + "/conf ";
  for (auto _ : st) {
    // The marker of the previous iteration has to go first, or the wait below would end at once.
    std::filesystem::remove(done);
    const auto start = std::chrono::steady_clock::now();
    // Raw mode stops the pty from rewriting line ends on output. The marker is made only after cat
    // has ended, and the long sleep keeps the pane, and with it the server, alive until
    // kill-server.
    const std::string cmd = base + "new-session -d -x 80 -y 24 -s b \"stty raw -echo; cat " + file + "; touch " + done +
                            "; sleep 100000\"";
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError("tmux did not start");
      break;
    }
    while (!std::filesystem::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The time includes the server's start and up to about 2 ms of polling; stopping the server
    // comes after it and is left out. UseManualTime in the registration makes the library use this
    // value.
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)std::system((base + "kill-server").c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Tmux)->ArgName("plain0_sgr1_tmux2_clears3")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef TERM_BENCH_LIBVTERM
// libvterm's screen with a scrollback of 10,000 rows kept as ours keeps
// them (each row's cells copied out as it leaves the top).
void BM_Libvterm(benchmark::State& st) {
  const std::string& s = stream(static_cast<int>(st.range(0)));
  struct History {
    std::vector<std::vector<VTermScreenCell>> rows;
    std::size_t next = 0;
  };
  VTermScreenCallbacks cb{};
  // A ring of 10,000 rows: it grows by one row a call until full, then next wraps to the oldest,
  // so the 10,001st row lands in slot 0. Assigning to an old row can reuse its memory. The lambda
  // captures nothing, as a C callback requires, and reaches the history through user.
  cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
    auto& h = *static_cast<History*>(user);
    if (h.rows.size() < 10000) h.rows.emplace_back();
    auto& row = h.rows[h.next++ % 10000];
    row.assign(cells, cells + cols);
    return 1;
  };
  for (auto _ : st) {
    History h;
    // libvterm takes rows before columns, the reverse of term::Terminal.
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_set_callbacks(screen, &cb, &h);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (std::size_t i = 0; i < s.size(); i += 65536) {
      const auto piece = std::string_view(s).substr(i, 65536);
      vterm_input_write(vt, piece.data(), piece.size());
    }
    vterm_screen_flush_damage(screen);
    benchmark::DoNotOptimize(h.next);
    vterm_free(vt);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Libvterm)->ArgName("plain0_sgr1_tmux2_clears3")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

// One width lookup, over every code point in turn.
void BM_Width(benchmark::State& st) {
  int sum = 0;
  for (auto _ : st) {
    for (char32_t c = 0; c <= 0x10ffff; ++c) sum += term::char_width(c);
    benchmark::DoNotOptimize(sum);
  }
  // 0x110000 is 1,114,112 code points an iteration, with 0 and 0x10ffff both included, so the rate
  // is in lookups a second.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * 0x110000);
}
BENCHMARK(BM_Width)->Unit(benchmark::kMillisecond);

void BM_Reflow(benchmark::State& st) {
  term::Terminal base(200, 50, term::Options{.scrollback = 20000});
  std::string text;
  // The lines have 135 to 198 characters: each fits one row at 200 columns and needs two or three
  // at 80, so both resizes have wrapping to change.
  for (int i = 0; i < 10050; ++i) text += "history line " + std::to_string(i) + " " + std::string(120 + i % 60, 'x') + "\r\n";
  base.feed(text);
  for (auto _ : st) {
    st.PauseTiming();
    // Resizing changes the terminal, so each iteration works on a fresh copy, made while the clock
    // is stopped.
    term::Terminal t = base;
    st.ResumeTiming();
    t.resize(80, 50);
    t.resize(200, 50);
    benchmark::DoNotOptimize(t.grid().history_size());
  }
}
BENCHMARK(BM_Reflow)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& st) {
  term::Terminal t(80, 24, term::Options{.scrollback = 100000});
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + " some ordinary output of a program\r\n";
  t.feed(text);
  for (auto _ : st) {
    // The one match is the oldest line: the search walks the whole buffer.
    auto m = term::find(t, "line 0 some", term::Direction::Older, term::Point{23, 79});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

// How long one 64 KiB output frame holds the session's fair lock, as the
// session task takes it per frame.
void BM_LockHoldPerFrame(benchmark::State& st) {
  const std::string& s = stream(static_cast<int>(st.range(0)));
  auto input = varlith::core::make_channel<varlith::core::SessionInput>();
  // One session for the whole run, so its history keeps growing from frame to frame, unlike the
  // fresh terminals of BM_Terminal.
  varlith::core::SessionShared shared([] {}, input.first, {80, 24, 8, 16});
  std::vector<double> holds;
  std::size_t at = 0;
  for (auto _ : st) {
    const std::string_view frame = std::string_view(s).substr(at, 65536);
    // The offset stays below the size less one frame, so every frame has the full 65,536 bytes. At
    // 1,000 iterations it does not wrap: the last step ends at 65,536,000, below 67,043,328.
    at = (at + 65536) % (s.size() - 65536);
    // The clock runs around the whole call, so a sample also holds the time to take and release
    // the lock, with nothing else here competing for it.
    const auto t0 = std::chrono::steady_clock::now();
    shared.with_terminal([&](term::Terminal& t, term::Processor& p) { p.advance(t, frame, std::chrono::steady_clock::now()); });
    holds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(holds.begin(), holds.end());
  // With 1,000 samples this is index 990 of the sorted times.
  st.counters["p99_us"] = holds.empty() ? 0 : holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
}
BENCHMARK(BM_LockHoldPerFrame)->ArgName("plain0_sgr1_tmux2")->Arg(0)->Arg(1)->Arg(2)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
