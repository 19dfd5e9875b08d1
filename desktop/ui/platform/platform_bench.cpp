// The X11 back end against a real X server of its own (Xvfb): a 1 MiB
// clipboard read through INCR beside `xclip -o` of the same selection,
// files dropped by an XDND source to their delivery, and a key through
// the input method beside the same key without one (each with the start
// of the program sending it).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace ui;
using Clock = std::chrono::steady_clock;

testing::Xvfb& xvfb() {
  static testing::Xvfb x;
  return x;
}

std::map<std::string, std::optional<std::string>> env() { return {{"DISPLAY", xvfb().display()}, {"XMODIFIERS", std::nullopt}}; }

// Dispatches until done answers true; false after 10 s.
bool pump(Platform& p, const std::function<bool()>& done) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > end) return false;
    pollfd f{p.fd(), POLLIN, 0};
    poll(&f, 1, 50);
    p.dispatch();
  }
  return true;
}

// Dispatches what comes for ms milliseconds.
void settle(Platform& p, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    pollfd f{p.fd(), POLLIN, 0};
    poll(&f, 1, 10);
    p.dispatch();
  }
}

struct Handler : WindowHandler {
  int drops = 0, keys = 0, preedits = 0;
  bool on_drop_over(Point) override { return true; }
  bool on_drop_paths(Point, const std::vector<std::string>&) override { return ++drops, true; }
  void on_key(const KeyEvent& e) override { keys += e.down; }
  void on_ime_preedit(const std::string& t, size_t) override { preedits += !t.empty(); }
};

std::string text_of_1mib() {
  std::string s;
  for (int i = 0; s.size() < (1u << 20); i++) s += "line " + std::to_string(i) + " of the clipboard\n";
  s.resize(1u << 20);
  return s;
}

kelm::Process own_clipboard(const std::string& data) {
  auto p = kelm::start({.argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"}, .env = env(), .death_signal = SIGKILL,
                        .pipe_input = true});
  (void)!write(p->input_fd(), data.data(), data.size());
  p->close_input();
  for (int i = 0; i < 200; i++) {
    auto r = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = env(), .max_output = 8 << 20});
    if (r && r->out.size() == data.size()) break;
  }
  return std::move(*p);
}

void BM_ReadClipboard1MiB(benchmark::State& state) {
  std::string data = text_of_1mib();
  kelm::Process owner = own_clipboard(data);
  auto p = Platform::x11(xvfb().display());
  if (!p) return state.SkipWithError(p.error().message().c_str());
  for (auto _ : state) {
    size_t got = 0;
    (*p)->read_clipboard(Selection::clipboard, [&](kelm::Result<std::vector<ClipboardItem>> r) {
      got = r && !r->empty() && (*r)[0].text ? (*r)[0].text->size() : 1;
    });
    if (!pump(**p, [&] { return got != 0; }) || got != data.size()) return state.SkipWithError("the read failed");
  }
}
BENCHMARK(BM_ReadClipboard1MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_XclipOut1MiB(benchmark::State& state) {
  std::string data = text_of_1mib();
  kelm::Process owner = own_clipboard(data);
  for (auto _ : state) {
    auto r = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = env(), .max_output = 8 << 20});
    if (!r || r->out.size() != data.size()) return state.SkipWithError("xclip failed");
  }
}
BENCHMARK(BM_XclipOut1MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DropToDelivery(benchmark::State& state) {
  auto p = Platform::x11(xvfb().display());
  if (!p) return state.SkipWithError(p.error().message().c_str());
  Handler h;
  auto w = (*p)->open_window({"drop", "io.varlith.bench", {0, 0, 200, 200}, {}}, h);
  if (!w) return state.SkipWithError("no window");
  pump(**p, [] { return true; });
  std::string id = std::to_string(std::strtoul((*w)->handle().substr(4).c_str(), nullptr, 16));
  for (auto _ : state) {
    int before = h.drops;
    auto s = kelm::start({.argv = {KIT_XDND_SEND_BIN, id, "50", "50", "file:///tmp/a", "file:///tmp/b"}, .env = env(),
                          .death_signal = SIGKILL});
    if (!s || !pump(**p, [&] { return h.drops > before; })) return state.SkipWithError("no drop");
    state.PauseTiming();
    s->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DropToDelivery)->Unit(benchmark::kMillisecond)->Iterations(20);

// A key typed by xdotool into a focused window, to its arrival: as a key
// without an input method, as the composition it starts with one.
void key_round_trip(benchmark::State& state, bool with_im) {
  std::optional<kelm::Process> server;
  if (with_im) {
    server = *kelm::start({.argv = {KIT_FAKE_XIM_BIN}, .env = env(), .death_signal = SIGKILL});
    testing::Lines out(server->output_fd());
    out.until("ready", Clock::now() + std::chrono::seconds(10));
    setenv("XMODIFIERS", "@im=kittest", 1);
  }
  auto p = Platform::x11(xvfb().display());
  unsetenv("XMODIFIERS");
  if (!p) return state.SkipWithError(p.error().message().c_str());
  Handler h;
  auto w = (*p)->open_window({"keys", "io.varlith.bench", {0, 0, 200, 200}, {}}, h);
  if (!w) return state.SkipWithError("no window");
  pump(**p, [] { return true; });
  std::string id = std::to_string(std::strtoul((*w)->handle().substr(4).c_str(), nullptr, 16));
  kelm::run({.argv = {"xdotool", "windowfocus", "--sync", id}, .env = env()});
  settle(**p, 500);  // the input context is made and focused
  auto count = [&] { return with_im ? h.preedits : h.keys; };
  for (auto _ : state) {
    int before = count();
    // k composes with the server; space commits, so each round starts afresh.
    auto s = kelm::start({.argv = {"xdotool", "key", "k"}, .env = env(), .death_signal = SIGKILL});
    if (!s || !pump(**p, [&] { return count() > before; })) return state.SkipWithError("no key");
    state.PauseTiming();
    s->wait();
    if (with_im) kelm::run({.argv = {"xdotool", "key", "space"}, .env = env()});
    settle(**p, 50);
    state.ResumeTiming();
  }
}
void BM_KeyWithoutInputMethod(benchmark::State& state) { key_round_trip(state, false); }
void BM_KeyThroughInputMethod(benchmark::State& state) { key_round_trip(state, true); }
BENCHMARK(BM_KeyWithoutInputMethod)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KeyThroughInputMethod)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
