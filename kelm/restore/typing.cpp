#include "kelm/restore/typing.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "kelm/base/format.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::restore {

namespace {

constexpr std::chrono::milliseconds kPoll{100};

void type(const Ctx& ctx, const Tmux& tmux, const Typed& t) {
  // "-l": the text is characters, not key names; "--": a line that starts
  // with "-" is still the line. The runner makes a final ";" stand for
  // itself: escaping it here too would type a backslash of our own.
  (void)tmux.Run(ctx, {"send-keys", "-t", t.pane, "-l", "--", t.line});
  if (t.enter) (void)tmux.Run(ctx, {"send-keys", "-t", t.pane, "Enter"});
}

}  // namespace

TtyMode ttyEditing(const std::string& tty) {
  if (tty.empty()) return {};
  int fd = ::open(tty.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  termios t{};
  bool read = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  if (!read) return {};
  return {(t.c_lflag & (ICANON | ECHO)) == 0, true};
}

TtyMode Editing(const std::string& tty) { return ttyEditing(tty); }

namespace internal {

void typeWhenReadyWithin(const Ctx& ctx, const Tmux& tmux, const std::vector<Typed>& lines,
                         std::chrono::milliseconds limit, Clock& clock) {
  if (lines.empty()) return;
  struct Pending {
    const Typed* typed;
    std::string tty;
  };
  std::vector<Pending> pending;
  for (const auto& t : lines) {
    auto tty = tmux.Run(ctx, {"display-message", "-p", "-t", t.pane, "#{pane_tty}"});
    pending.push_back({&t, tty ? std::string(trim(*tty)) : std::string()});
  }
  const auto deadline = clock.steady() + limit;
  while (true) {
    std::vector<Pending> waiting;
    for (auto& p : pending) {
      TtyMode m = Editing(p.tty);
      if (m.editing || !m.known)
        type(ctx, tmux, *p.typed);
      else
        waiting.push_back(std::move(p));
    }
    pending = std::move(waiting);
    if (pending.empty() || clock.steady() > deadline || ctx.done()) break;
    clock.pause(ctx.bound(kPoll), ctx.stop());
  }
  for (const auto& p : pending) type(ctx, tmux, *p.typed);
}

}  // namespace internal

void typeWhenReady(const Ctx& ctx, const Tmux& tmux, const std::vector<Typed>& lines) {
  internal::typeWhenReadyWithin(ctx, tmux, lines, TypingLimit);
}

void TypeWhenReady(const Ctx& ctx, const Tmux& tmux, const std::string& pane, const std::string& line) {
  typeWhenReady(ctx, tmux, {{pane, line, true}});
}

}  // namespace kelm::restore
