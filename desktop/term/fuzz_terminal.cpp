// libFuzzer entry: any bytes, fed to a terminal whole and in pieces of a
// size taken from the input, must not crash, hang or leak, and the two
// feeds must leave the same screen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/term/processor.hpp"
#include "desktop/term/search.hpp"
#include "desktop/term/terminal.hpp"

namespace {

std::string dump(const term::Terminal& t) {
  std::string s;
  for (int l = -static_cast<int>(t.grid().history_size()); l < t.rows(); ++l) {
    for (const auto& c : t.grid().line(l).cells) s += t.cell_text(c) + std::to_string(c.attrs);
    s += '\n';
  }
  return s + std::to_string(t.cursor().row) + "," + std::to_string(t.cursor().col) + t.title();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  term::Terminal whole(30, 8, term::Options{.scrollback = 20});
  whole.feed(in);
  term::Terminal pieces(30, 8, term::Options{.scrollback = 20});
  for (std::size_t i = 0; i < in.size(); i += chunk) pieces.feed(in.substr(i, chunk));
  if (dump(whole) != dump(pieces)) std::abort();
  // What the view does next: reflow, select, find, the processor.
  whole.resize(11 + data[0] % 40, 3 + data[0] % 9);
  whole.set_selection(term::Selection{term::SelectionKind::Word, {0, 0}, {1, 5, true}});
  (void)whole.selection_text();
  (void)term::find(whole, "[a-z]+", term::Direction::Older, term::Point{0, 0});
  term::Processor p;
  term::Terminal synced(30, 8);
  p.advance(synced, in, term::Processor::Clock::time_point{});
  p.advance(synced, {}, term::Processor::Clock::time_point{} + std::chrono::seconds(1));
  return 0;
}
