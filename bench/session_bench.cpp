// Terminal sessions measured as a user meets them (a plain program; it
// prints its figures):
//   session_bench local FILE      a local shell's cat of FILE into the grid,
//                                 beside the same cat on a pty read to nothing
//   session_bench remote SESSION FILE
//                                 against the running agent of this machine:
//                                 the echo of 200 keys (p50/p99), then cat of
//                                 FILE through /ws into the grid, with the
//                                 wake-ups it took
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/connector.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/core/ttyd.hpp"
#include "desktop/term/pty.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Wakes {
  std::mutex m;
  std::condition_variable cv;
  long n = 0;
  void wake() {
    std::lock_guard l(m);
    ++n;
    cv.notify_all();
  }
  // Waits for the predicate, looking again after each wake-up (bounded).
  template <class P>
  bool until(P p, std::chrono::seconds limit = 120s) {
    const auto end = Clock::now() + limit;
    std::unique_lock l(m);
    for (;;) {
      l.unlock();
      const bool ok = p();
      l.lock();
      if (ok) return true;
      if (cv.wait_until(l, std::min(end, Clock::now() + 50ms)) == std::cv_status::timeout && Clock::now() >= end)
        return false;
    }
  }
};

std::string screen(varlith::core::SessionShared& s) {
  return s.with_terminal([](term::Terminal& t, term::Processor&) {
    std::string all;
    for (int r = 0; r < t.rows(); ++r) {
      std::string line;
      for (auto& c : t.grid().row(r).cells) t.append_cell_text(line, c);
      all += line + "\n";
    }
    return all;
  });
}

double mb_per_s(std::uintmax_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

int local(const std::string& file) {
  const auto size = std::filesystem::file_size(file);
  // The pty read to nothing.
  struct Null : term::Listener {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void loop_exit() override {
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    }
  };
  auto null = std::make_shared<Null>();
  term::PtyOptions o;
  o.program = std::vector<std::string>{"cat", file};
  auto t0 = Clock::now();
  auto loop = term::PtyLoop::start(o, {80, 24, 8, 16}, [](std::string_view) { return std::nullopt; }, null);
  if (!loop) return std::fprintf(stderr, "%s\n", loop.error().c_str()), 1;
  {
    std::unique_lock l(null->m);
    null->cv.wait(l, [&] { return null->done; });
  }
  const auto bare = Clock::now() - t0;

  Wakes w;
  varlith::core::LocalShellOptions so;
  so.program = std::vector<std::string>{"cat", file};
  so.size = {80, 24, 8, 16};
  t0 = Clock::now();
  auto s = varlith::core::start_local_shell_session(so, [&] { w.wake(); });
  // A view that draws at 60 Hz: each frame clears the flag, so a burst
  // between two frames wakes it once.
  std::jthread view([sh = s.shared](std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(16ms);
      sh->clear_redraw();
    }
  });
  w.until([&] { return std::holds_alternative<varlith::core::session_status::Ended>(s.shared->session_status()); }, 600s);
  const auto grid = Clock::now() - t0;
  s.input.send(varlith::core::session_input::Close{});
  std::printf("local cat of %ju MiB: into the grid %.1f MB/s, pty read to nothing %.1f MB/s, %ld wake-ups\n",
              size >> 20, mb_per_s(size, grid), mb_per_s(size, bare), w.n);
  return 0;
}

int remote(const std::string& session, const std::string& file) {
  Wakes w;
  varlith::core::SessionOptions so;
  so.session = session;
  so.client = "bench";
  so.size = {120, 40, 8, 16};
  auto s = varlith::core::start_remote_session(varlith::core::local_connector(), so, [&] { w.wake(); });
  // A view that draws at 60 Hz: each frame clears the flag, so a burst
  // between two frames wakes it once.
  std::jthread view([sh = s.shared](std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(16ms);
      sh->clear_redraw();
    }
  });
  if (!w.until([&] { return std::holds_alternative<varlith::core::session_status::Live>(s.shared->session_status()); }, 30s))
    return std::fprintf(stderr, "the session did not become live\n"), 1;
  std::this_thread::sleep_for(1s);
  auto cursor_row = [&] {
    return s.shared->with_terminal([](term::Terminal& t, term::Processor&) {
      std::string line;
      for (auto& c : t.grid().row(t.cursor().row).cells) t.append_cell_text(line, c);
      return line;
    });
  };
  std::vector<double> rtt;
  for (int i = 0; i < 200; ++i) {
    const std::string row = cursor_row();
    const auto before = std::count(row.begin(), row.end(), 'k');
    const auto t0 = Clock::now();
    varlith::core::write_session(s, "k");
    w.until([&] {
      auto r = cursor_row();
      return std::count(r.begin(), r.end(), 'k') > before;
    }, 10s);
    rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i % 50 == 49) varlith::core::write_session(s, "\x15");  // ^U: a fresh line
    if (i % 50 == 49) std::this_thread::sleep_for(100ms);
  }
  varlith::core::write_session(s, "\x15" "clear\r");
  std::this_thread::sleep_for(1s);
  std::sort(rtt.begin(), rtt.end());
  std::printf("echo of one key over /ws into the grid: p50 %.2f ms, p99 %.2f ms (200 keys)\n", rtt[100], rtt[197]);

  const auto size = std::filesystem::file_size(file);
  const long wakes0 = w.n;
  const auto t0 = Clock::now();
  varlith::core::write_session(s, "cat " + file + "; printf '%s\\n' DO''NE\r");
  w.until([&] { return screen(*s.shared).find("DONE\n") != std::string::npos || screen(*s.shared).find("DONE ") != std::string::npos; }, 600s);
  const auto d = Clock::now() - t0;
  std::printf("cat of %ju MiB through /ws into the grid: %.1f MB/s, %ld wake-ups\n", size >> 20, mb_per_s(size, d),
              w.n - wakes0);
  s.input.send(varlith::core::session_input::Close{});
  std::this_thread::sleep_for(500ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "local") return local(a[1]);
  if (a.size() == 3 && a[0] == "remote") return remote(a[1], a[2]);
  std::fprintf(stderr, "usage: session_bench local FILE | remote SESSION FILE\n");
  return 2;
}
