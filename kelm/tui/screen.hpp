#pragma once
// The terminal of kelm ui: raw mode on the alternate screen, a reader task
// that turns input into key names, and frames drawn in one write.

#include <termios.h>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/tui/chan.hpp"

namespace kelm::tui {

class Screen {
 public:
  // Checks that standard input and output are terminals, enters the
  // full-screen state and starts the reader; keys then arrive in keys().
  static Result<std::unique_ptr<Screen>> open(std::shared_ptr<Waker> waker);
  // The same on other descriptors (a terminal of one's own).
  static Result<std::unique_ptr<Screen>> open(int in, int out, std::shared_ptr<Waker> waker);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Raw mode (no echo, no line editing, no signal keys), alternate screen on,
  // cursor hidden, screen cleared.
  Result<> enter();
  // Everything enter did undone.
  void leave();
  // The end of the run: input is no longer read, the terminal is as before.
  void close();
  // While paused the reader leaves standard input to a child program; once
  // pause() returns, the reader reads nothing more until resume().
  void pause();
  void resume();

  // One frame: every line covers the whole width, so nothing is cleared.
  void draw(const std::vector<std::string>& lines);
  // Bytes written ahead of the next frame (a clear after a resize).
  void put(std::string_view bytes) { pending_ += bytes; }
  // Raw mode for one read of at most 16 bytes (one key or one escape
  // sequence), then the terminal as it was; false when raw mode is refused.
  bool waitKey();

  Chan<std::string>& keys() { return keys_; }

 private:
  Screen(int in, int out, std::shared_ptr<Waker> waker);
  void read(std::stop_token stop);

  int in_, out_;
  std::optional<termios> old_;
  std::string pending_;
  Chan<std::string> keys_;
  // Held only around a read that poll found ready, never across the wait
  // for input: a lock held for the reader's whole wait starved pause().
  std::mutex mu_;
  std::condition_variable_any resumed_;
  bool paused_ = false;
  bool left_ = true;
  std::jthread reader_;
};

// A size in cells.
struct Cells {
  int cols = 0;
  int rows = 0;
};
// The terminal's size; 80 by 24 when it cannot be read or is below 20 by 8.
Cells size();
// Whether the descriptor has input within the time.
bool ready(int fd, int ms);
// While a child program has the terminal, the keys that send interrupt and
// quit reach the whole foreground group: with on, they leave kelm ui alone.
void shieldFromTerminalSignals(bool on);
// Writes all of the bytes, whatever the descriptor takes at a time.
void writeAll(int fd, std::string_view bytes);

}  // namespace kelm::tui
