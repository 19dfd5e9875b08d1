// The parser on its own: events for whole and split input, limits, and
// arbitrary bytes fed in any chunking giving one outcome.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "desktop/term/parser.hpp"
#include "desktop/term/terminal.hpp"

namespace term {
namespace {

// Records every event as one line of text.
struct Recorder : Handler {
  std::vector<std::string> ev;
  // Consecutive prints gather here, so a run the parser hands over in one call or in several still
  // makes one "print" event, and the cut of the input does not show.
  std::string text;  // printed characters since the last other event
  void flush() {
    if (!text.empty()) ev.push_back("print " + text), text.clear();
  }
  void print(char32_t c) override {
    // Other characters are written as decimal with no separator: the bytes c3 a9 decode to 0xE9
    // and read "U+233".
    if (c < 0x80) text.push_back(static_cast<char>(c));
    else text += "U+" + std::to_string(static_cast<unsigned>(c));
  }
  void execute(std::uint8_t c) override { flush(), ev.push_back("exec " + std::to_string(c)); }
  void esc_dispatch(const Intermediates& in, char f) override {
    flush(), ev.push_back("esc " + std::string(in.view()) + f);
  }
  static std::string params(const Params& p) {
    std::string s;
    // The separator comes from the parameter that follows it, so 38:2::1:2:3 gives "38:2:0:1:2:3",
    // the empty place reading 0.
    for (std::size_t i = 0; i < p.count; ++i) s += (i ? (p.sub[i] ? ":" : ";") : "") + std::to_string(p.value[i]);
    return s;
  }
  void csi_dispatch(const Params& p, const Intermediates& in, char f) override {
    flush();
    // Intermediates come after the parameters, as on the wire; CSI, space, q therefore has two
    // spaces, one from the label and one from the intermediate.
    ev.push_back(std::string("csi ") + (in.marker ? std::string(1, in.marker) : "") + params(p) + std::string(in.view()) + f);
  }
  void osc_dispatch(std::string_view d) override { flush(), ev.push_back("osc " + std::string(d)); }
  void dcs_hook(const Params& p, const Intermediates& in, char f) override {
    flush(), ev.push_back("hook " + params(p) + std::string(in.view()) + f);
  }
  // Needs no flush: dcs_hook has already pushed the pending text, and the payload comes between
  // hook and unhook.
  void dcs_put(std::string_view d) override { ev.push_back("put " + std::string(d)); }
  void dcs_unhook() override { ev.push_back("unhook"); }
};

// One parser lives through all the pieces, so its state must carry over each cut. The result of
// advance can be ignored because Recorder never pauses. The chunk must not be zero, or the loop
// would not move on.
std::vector<std::string> run(std::string_view in, std::size_t chunk) {
  Parser p;
  Recorder r;
  for (std::size_t i = 0; i < in.size(); i += chunk) p.advance(r, in.substr(i, chunk));
  // Text at the very end has no later event to push it out.
  r.flush();
  return r.ev;
}

TEST(Parser, EventsAreTheSameWholeAndSplit) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // ST shows as its own "esc \\" event after the string it ends, while BEL leaves none. CAN (0x18)
  // drops an open CSI or OSC without an event, but a newline inside a CSI runs at once and the
  // sequence goes on. Literals such as "\xff" "a" are split so the hex escape does not take in the
  // next letter.
  const std::vector<Case> cases = {
      {"ab\r\n", {"print ab", "exec 13", "exec 10"}},
      {"\x1b[1;31mX", {"csi 1;31m", "print X"}},
      {"\x1b[38:2::1:2:3m", {"csi 38:2:0:1:2:3m"}},
      {"\x1b[?1049h", {"csi ?1049h"}},
      {"\x1b[ q", {"csi  q"}},
      {"\x1b(0", {"esc (0"}},
      {"\x1b]2;title\x07", {"osc 2;title"}},
      {"\x1b]2;t\xc3\xa9\x1b\\", {"osc 2;t\xc3\xa9", "esc \\"}},
      {"\x1bP$qm\x1b\\", {"hook $q", "put m", "unhook", "esc \\"}},
      {"\x1b_apc payload\x1b\\after", {"esc \\", "print after"}},
      {"\x1b^pm\x1b\\x", {"esc \\", "print x"}},
      {"\x1bXsos\x1b\\y", {"esc \\", "print y"}},
      {"\xc3\xa9\xe2\x94\x8c", {"print U+233U+9484"}},
      {"\xff" "a\xc3" "b", {"print U+65533aU+65533b"}},
      {"\x1b[99999999m", {"csi 65535m"}},
      {"\x1b[1\x18" "a", {"print a"}},
      {"\x1b]0;x\x18" "b", {"print b"}},
      {"\x1b[1\nA", {"exec 10", "csi 1A"}},
  };
  for (const auto& c : cases) {
    // By single bytes, each sequence and multibyte character is cut at every possible place.
    for (std::size_t chunk : {c.in.size() ? c.in.size() : 1, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(run(c.in, chunk), c.want) << "input " << testing::PrintToString(c.in) << " by " << chunk;
    }
  }
}

TEST(Parser, ParametersBeyondTheLimitAreDropped) {
  std::string in = "\x1b[";
  for (int i = 1; i <= 40; ++i) in += std::to_string(i) + (i < 40 ? ";" : "");
  in += "mok";
  Parser p;
  struct : Recorder {
    std::size_t count = 0;
    std::uint16_t last = 0;
    // Each value equals its position, so a last value of 32 shows that the first 32 were kept and
    // none overwritten by 33 to 40.
    void csi_dispatch(const Params& ps, const Intermediates&, char) override { count = ps.count, last = ps.value[ps.count - 1]; }
  } r;
  p.advance(r, in);
  r.flush();
  EXPECT_EQ(r.count, kMaxParams);
  EXPECT_EQ(r.last, 32);
  EXPECT_EQ(r.ev.back(), "print ok");
}

TEST(Parser, StringsAreReassembledAndBounded) {
  // An OSC 52 split three ways lands whole.
  auto ev = run("\x1b]52;c;aGVsbG8gd29y\x07", 5);
  // The 20 bytes arrive in four pieces of 5, yet only one dispatch may come out.
  EXPECT_EQ(ev, (std::vector<std::string>{"osc 52;c;aGVsbG8gd29y"}));
  // A 2 MiB OSC is dropped whole; the text after it is kept.
  std::string big = "\x1b]2;" + std::string(2u << 20, 'x') + "\x07next";
  ev = run(big, 65536);
  EXPECT_EQ(ev, (std::vector<std::string>{"print next"}));
  // A DCS too long is unhooked without its payload.
  std::string dcs = "\x1bPq" + std::string((1u << 20) + 10, 'y') + "\x1b\\z";
  ev = run(dcs, 4096);
  // The hook is reported before the payload's length is known, so unhook must still follow; at ten
  // bytes past kMaxString only the put is left out.
  EXPECT_EQ(ev, (std::vector<std::string>{"hook q", "unhook", "esc \\", "print z"}));
}

// Recorded-looking streams with random bytes and mutations, fed in three
// chunkings under the sanitizers: no crash, and one screen whatever the cut.
std::string screen_of(const std::string& in, std::size_t chunk) {
  Terminal t(40, 12, Options{.scrollback = 50});
  for (std::size_t i = 0; i < in.size(); i += chunk) t.feed(std::string_view(in).substr(i, chunk));
  std::string s;
  // Negative line numbers reach into the scrollback, oldest first; with 50 lines of history this
  // runs from -50 to 11.
  for (int l = -static_cast<int>(t.grid().history_size()); l < t.rows(); ++l) {
    for (const auto& c : t.grid().line(l).cells) {
      s += t.cell_text(c);
      // Colours and attributes are part of the text, so two screens with equal letters but
      // different styling compare unequal.
      s += std::to_string(c.fg.v) + "/" + std::to_string(c.bg.v) + "/" + std::to_string(c.attrs) + ",";
    }
    s += t.grid().line(l).wrapped ? "+\n" : "\n";
  }
  s += std::to_string(t.cursor().row) + "," + std::to_string(t.cursor().col) + " " + t.title();
  return s;
}

TEST(Parser, RandomAndMutatedStreamsGiveOneScreenForAnyChunking) {
  const std::vector<std::string> seeds = {
      "\x1b[H\x1b[2J\x1b[1;31mred\x1b[0m plain \xe4\xb8\xad\xe6\x96\x87 " "\xf0\x9f\x98\x80\r\n",
      "\x1b[?1049h\x1b[5;10H" "x\x1b[K\x1b[3L\x1b[2M\x1b[4@\x1b[2P\x1b[?1049l",
      "\x1b]2;a title\x07\x1b]8;id=1;http://x\x1b\\link\x1b]8;;\x1b\\",
      "\x1b(0lqk\x1b(B" "\x1b[38;5;196;48;2;1;2;3mc\x1b[4:3mu\x1b[m\ttab\x1b[3g",
      "\x1b[2;5r\x1b[5H\n\n\n\x1b" "M\x1b" "M\x1b[r\x1b" "7\x1b[10;10H\x1b" "8e\xcc\x81",
      "\x1bP$qm\x1b\\\x1b_" "x\x1b\\\x1b[?2004h\x1b[20b",
  };
  // A fixed seed, with plain remainders instead of library distributions, gives the same streams
  // on each run, so a failing round can be repeated.
  std::mt19937 rng(66);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const int parts = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 3 == 0) {
        const int n = static_cast<int>(rng() % 64);
        for (int j = 0; j < n; ++j) s.push_back(static_cast<char>(rng() % 256));
      } else {
        s += seeds[rng() % seeds.size()];
      }
    }
    // Mutations: flipped, dropped and doubled bytes.
    for (int m = static_cast<int>(rng() % 6); m > 0 && !s.empty(); --m) {
      const auto at = rng() % s.size();
      switch (rng() % 3) {
        // Flips a single bit: with bit 0, ESC (0x1b) becomes 0x1a and the sequence after it loses
        // its start.
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, s[at]); break;
      }
    }
    const std::string whole = screen_of(s, s.size() ? s.size() : 1);
    ASSERT_EQ(screen_of(s, 1), whole) << "round " << round << " input " << testing::PrintToString(s);
    ASSERT_EQ(screen_of(s, 7), whole) << "round " << round << " input " << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace term
