#include "kelm/cli/browse.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"

namespace kelm::cli {
namespace {

std::vector<const Other*> otherSessions(const std::vector<Other>& others) {
  std::vector<const Other*> out;
  for (const auto& o : others)
    if (!o.session.empty()) out.push_back(&o);
  return out;
}

int clamp(int v, int hi) { return std::max(0, std::min(v, hi)); }

}  // namespace

Mark markAt(const std::vector<MuxSession>& sessions, const std::vector<Other>& others, int cursor) {
  auto table = tableLines(sessions);
  if (cursor >= 0 && cursor < int(table.size())) {
    const auto& l = table[std::size_t(cursor)];
    const auto& s = sessions[std::size_t(l.session)];
    return {s.Name, l.device >= 0 ? s.Devices[std::size_t(l.device)].ID : "", "", ""};
  }
  auto os = otherSessions(others);
  int i = cursor - int(table.size());
  if (i >= 0 && i < int(os.size())) return {"", "", os[std::size_t(i)]->slug, os[std::size_t(i)]->session};
  return {};
}

int restoreCursor(const std::vector<MuxSession>& sessions, const std::vector<Other>& others, int old, const Mark& m) {
  auto table = tableLines(sessions);
  int L = int(table.size());
  auto os = otherSessions(others);
  int S = int(os.size());
  if (!m.otherSession.empty()) {
    for (int i = 0; i < S; ++i)
      if (os[std::size_t(i)]->slug == m.slug && os[std::size_t(i)]->session == m.otherSession) return L + i;
    return clamp(old, L + S - 1);
  }
  int remembered = -1;
  for (int i = 0; i < L; ++i) {
    const auto& l = table[std::size_t(i)];
    const auto& s = sessions[std::size_t(l.session)];
    if (s.Name != m.session) continue;
    if (l.device < 0) {
      if (m.device.empty()) return i;
      remembered = i;
    } else if (s.Devices[std::size_t(l.device)].ID == m.device) {
      return i;
    }
  }
  if (remembered >= 0) return remembered;
  return clamp(old, L - 1);
}

int Browser::localLines() const { return int(tableLines(sessions).size()); }
int Browser::otherSessionLines() const { return int(otherSessions(others).size()); }

std::string Browser::screen() const {
  std::string text = header + renderSessions(sessions, cursor, shared, mux, true) +
                     renderOthers(others, cursor - localLines());
  std::string out = "\x1b[2J\x1b[H";
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  if (!status.empty()) out += "  " + status + "\x1b[0m\r\n";
  return out;
}

Browser::Outcome Browser::key(std::string_view chunk) {
  status.clear();
  int L = localLines(), S = otherSessionLines();
  auto table = tableLines(sessions);
  if (chunk.size() == 1) {
    char c = chunk[0];
    if (c == 'q' || c == 27 || c == 3) return {true, ""};
    if (c == '\r' || c == '\n') {
      if (cursor >= L && cursor - L < S) {
        const Other* o = otherSessions(others)[std::size_t(cursor - L)];
        return {true, o->slug + "/" + o->session};
      }
      if (mux == "none") {
        status = std::string(kDim) + "no multiplexer: nothing to attach to";
      } else if (L == 0) {
        return {true, shared};
      } else {
        return {true, sessions[std::size_t(table[std::size_t(clamp(cursor, L - 1))].session)].Name};
      }
    }
  }
  if (chunk == "\x1b[B" || chunk == "j") cursor = std::min(cursor + 1, L + S - 1);
  else if (chunk == "\x1b[A" || chunk == "k") cursor = std::max(cursor - 1, 0);
  else if (chunk == "r") {
    if (refresh) refresh();
  } else if (chunk == "d" && cursor >= 0 && cursor < L) {
    const auto& l = table[std::size_t(cursor)];
    const auto& s = sessions[std::size_t(l.session)];
    std::vector<const Row*> targets;
    std::string label;
    if (l.device < 0) {
      for (const auto& d : s.Devices) targets.push_back(&d);
      label = printable(s.Name);
    } else {
      const Row& d = s.Devices[std::size_t(l.device)];
      targets.push_back(&d);
      label = deviceLabel(d) + " (" + printable(d.ID) + ")";
    }
    if (targets.empty()) {
      status = std::string(kDim) + "no devices on " + printable(s.Name);
    } else {
      int ok = 0;
      for (const Row* t : targets)
        if (disconnect && disconnect(t->ID)) ++ok;
      std::string g(kGreen), r(kRed);
      if (ok == int(targets.size()))
        status = l.device < 0 ? fmt::format("{}disconnected {} from {}", g, ok, printable(s.Name))
                              : fmt::format("{}disconnected {}", g, label);
      else
        status = fmt::format("{}disconnected {} of {} from {}", r, ok, targets.size(), label);
      if (refresh) refresh();
    }
  }
  if (cursor < 0) cursor = 0;
  return {};
}

std::string browse(state::Agent& a) {
  Browser b;
  b.shared = a.session;
  std::tie(b.sessions, b.mux) = fetchSessions(a);
  std::string tunnel = tunnelHeader(a, liveTunnel(a));
  b.header = tunnel;
  b.others = otherMachines();
  termios saved{};
  bool raw = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios t = saved;
    ::cfmakeraw(&t);
    raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  if (!raw) {
    std::fputs((b.header + renderSessions(b.sessions, 0, b.shared, b.mux, false) + renderOthers(b.others, -1)).c_str(),
               stdout);
    return "";
  }
  b.refresh = [&] {
    Mark m = markAt(b.sessions, b.others, b.cursor);
    std::tie(b.sessions, b.mux) = fetchSessions(a);
    b.header = tunnelHeader(a, liveTunnel(a));
    b.cursor = restoreCursor(b.sessions, b.others, b.cursor, m);
  };
  b.disconnect = [&](const std::string& id) { return api(a, "DELETE", "/api/clients/" + id); };
  auto draw = [&] {
    std::string s = b.screen();
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  std::fputs("\x1b[?25l", stdout);
  draw();
  // Keys are read here, between ticks, so nothing is read once the browser
  // has left: what is typed then belongs to the attached session.
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + std::chrono::seconds(2);
  int ticks = 0;
  Browser::Outcome out;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<long long>(0, left)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      char buf[16];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out = b.key(std::string_view(buf, std::size_t(n)));
      if (out.leave) break;
      draw();
      continue;
    }
    nextTick = Clock::now() + std::chrono::seconds(2);
    Mark m = markAt(b.sessions, b.others, b.cursor);
    if (++ticks % 8 == 0) b.others = otherMachines();
    std::tie(b.sessions, b.mux) = fetchSessions(a);
    b.header = tunnelHeader(a, liveTunnel(a));
    b.cursor = restoreCursor(b.sessions, b.others, b.cursor, m);
    draw();
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\x1b[?25h\x1b[2J\x1b[H", stdout);
  std::fflush(stdout);
  return out.pick;
}

}  // namespace kelm::cli
