// The tmux backend's windows and actions: each action runs in the client's
// own view, falling back to the base session when the view cannot do it.

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/mux/icon.hpp"
#include "kelm/mux/repo.hpp"
#include "kelm/mux/formats.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

using internal::atoiOr0;
using internal::parseInt;

namespace internal {

std::vector<WindowInfo> parseWindows(std::string_view out) {
  std::vector<WindowInfo> list;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 13);
    f.resize(13);
    WindowInfo w;
    w.Index = atoiOr0(f[0]);
    w.Width = atoiOr0(f[1]);
    w.Active = f[2] == "1";
    w.proc = f[3];
    w.Pane = f[4];
    w.Restored = f[6];
    if (!w.Restored.empty()) w.RestoredAgent = f[7];
    w.ID = f[8];
    w.Panes = atoiOr0(f[9]);
    w.Zoomed = f[10] == "1";
    w.path = unvis(f[11]);
    w.Name = unvis(f[12]);
    auto icon = resolve(f[3], f[5]);
    w.Icon = std::move(icon.icon);
    w.Command = std::move(icon.command);
    list.push_back(std::move(w));
  }
  return list;
}

long long num(std::string_view arg) {
  if (auto v = parseInt(arg)) return *v;
  std::string_view f = arg;
  if (f.starts_with('+') && f.size() > 1 && f[1] != '-' && f[1] != '+') f.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
  if (!f.empty() && ec == std::errc() && p == f.data() + f.size() && std::isfinite(d)) {
    d = std::trunc(d);
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  // The whole number at the start, as ^-?\d+ finds it.
  std::size_t i = arg.starts_with('-') ? 1 : 0, j = i;
  while (j < arg.size() && arg[j] >= '0' && arg[j] <= '9') ++j;
  if (j == i) return 0;
  long long v = 0;
  auto [q, ec2] = std::from_chars(arg.data(), arg.data() + j, v);
  (void)q;
  if (ec2 == std::errc::result_out_of_range)
    return arg[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  return v;
}

std::vector<std::string> retarget(std::vector<std::string> line, std::string_view from, std::string_view to) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == "--") break;  // only operands follow
    if (line[i] == "-t" && line[i + 1].starts_with(from))
      line[i + 1] = std::string(to) + line[i + 1].substr(from.size());
  }
  return line;
}

std::string literalArg(std::string_view s) {
  std::string out(s);
  if (out.ends_with(';')) out.insert(out.size() - 1, 1, '\\');
  return out;
}

std::string unvis(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[i + 1];
    if (i + 3 < s.size() && octal(n) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += char((n - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    static constexpr std::string_view from = "\\ntrabfv", to = "\\\n\t\r\a\b\f\v";
    if (auto k = from.find(n); k != std::string_view::npos) {
      out += to[k];
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080 to U+009F, in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace internal

std::vector<WindowInfo> Tmux::listWindowsOf(const Ctx& ctx, const std::string& session) const {
  auto r = sh(ctx, {"list-windows", "-t", "=" + session + ":", "-F", std::string(internal::kWindowFormat)});
  if (!r.ok) return {};
  return internal::parseWindows(r.out);
}

std::vector<WindowInfo> Tmux::ListWindows(const Ctx& ctx, const std::string& session,
                                          const std::string& client) const {
  std::vector<WindowInfo> list;
  if (grouped_) list = listWindowsOf(ctx, ViewNameFor(session, client));
  if (list.empty()) list = listWindowsOf(ctx, session);
  for (auto& w : list) {
    if (!grouped_ && w.Pane.starts_with('%')) w.Pane = session + ":" + w.Pane;
    w.Repo = originOf(w.path).repo;
    w.Forge = ForgeOf(w.path);
  }
  return list;
}

Result<> Tmux::general(const Ctx& ctx, const std::vector<std::string>& line, const std::string& view,
                       const std::string& base) const {
  if (sh(ctx, line).ok) return {};
  const bool other = view != base;
  const std::string from = "=" + view, to = "=" + base;
  if (other && sh(ctx, internal::retarget(line, from, to)).ok) return {};
  for (std::size_t i = 0; i + 1 < line.size() && line[i] != "--"; ++i) {
    if (line[i] != "-c") continue;
    // A tmux that refuses -c still opens the window, in its own folder.
    auto shorter = line;
    shorter.erase(shorter.begin() + std::ptrdiff_t(i), shorter.begin() + std::ptrdiff_t(i) + 2);
    if (sh(ctx, shorter).ok) return {};
    if (other && sh(ctx, internal::retarget(shorter, from, to)).ok) return {};
    break;
  }
  return fail("tmux " + line[0] + " on " + view + ": failed");
}

Result<> Tmux::Run(const Ctx& ctx, const std::string& base, const Action& action, const std::string& arg,
                   const std::string& client) const {
  const std::string view = grouped_ ? ViewNameFor(base, client) : base;
  // "=" asks tmux for exactly this session: a bare name would also reach
  // another session that merely starts with it.
  const std::string v = "=" + view;
  auto general = [&](std::vector<std::string> line) { return this->general(ctx, line, view, base); };
  auto count = [&] { return std::max(1LL, internal::num(arg)); };

  if (action == "next-window") return general({"next-window", "-t", v + ":"});
  if (action == "prev-window") return general({"previous-window", "-t", v + ":"});
  if (action == "new-window") return general({"new-window", "-t", v + ":", "-c", std::string(kPaneFolder)});
  if (action == "close-window") return general({"kill-window", "-t", v + ":"});
  if (action == "goto-window") return general({"select-window", "-t", v + ":" + std::to_string(internal::num(arg))});
  if (action == "rename-window") {
    if (internal::hasControl(arg)) return fail("invalid window name: " + quote(arg));
    return general({"rename-window", "-t", v + ":", "--", internal::literalArg(arg)});
  }
  if (action == "next-pane") return general({"select-pane", "-t", v + ":.+"});
  if (action == "zoom") return general({"resize-pane", "-t", v + ":", "-Z"});
  if (action == "split-right") return general({"split-window", "-t", v + ":", "-h", "-c", std::string(kPaneFolder)});
  if (action == "split-down") return general({"split-window", "-t", v + ":", "-v", "-c", std::string(kPaneFolder)});
  if (action == "close-pane") return general({"kill-pane", "-t", v + ":"});
  if (action == "detach") {
    if (sh(ctx, {"detach-client", "-s", v}).ok) return {};
    return fail("tmux detach-client on " + view + ": failed");
  }
  if (action == "scroll-up" || action == "scroll-down") {
    scroll(ctx, v + ":", action == "scroll-up", count());
    return {};
  }
  if (action == "scroll-end") {
    leaveCopyMode(ctx, v + ":");
    return {};
  }
  if (action == "zoom-pane" || action == "select-pane") {
    selectPane(ctx, view, base, internal::num(arg), action == "zoom-pane");
    return {};
  }
  if (action == "unzoom") {
    std::string target = arg.empty() ? v + ":" : "=" + base + ":" + std::to_string(internal::num(arg));
    if (ask(ctx, target, "#{window_zoomed_flag}") == "1") sh(ctx, {"resize-pane", "-Z", "-t", target});
    return {};
  }
  return {};
}

void Tmux::selectPane(const Ctx& ctx, const std::string& view, const std::string& base, long long n,
                      bool zoom) const {
  std::optional<std::string> worked;
  std::string t = "=" + view + ":." + std::to_string(n);
  if (sh(ctx, {"select-pane", "-t", t}).ok) {
    worked = t;
  } else if (view != base) {
    t = "=" + base + ":." + std::to_string(n);
    if (sh(ctx, {"select-pane", "-t", t}).ok) worked = t;
  }
  if (zoom && worked && ask(ctx, *worked, "#{window_zoomed_flag}") == "0")
    sh(ctx, {"resize-pane", "-Z", "-t", *worked});
}

std::optional<long long> Tmux::scrollPosition(const Ctx& ctx, const std::string& target) const {
  auto v = ask(ctx, target, "#{scroll_position}");
  if (!v) return std::nullopt;
  return atoiOr0(*v);
}

std::optional<long long> Tmux::settledPosition(const Ctx& ctx, const std::string& target) const {
  auto last = scrollPosition(ctx, target);
  for (int i = 0; i < 8 && !ctx.done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto now = scrollPosition(ctx, target);
    if (now == last) return now;
    last = now;
  }
  return last;
}

void Tmux::leaveCopyMode(const Ctx& ctx, const std::string& target) const {
  auto live = [&] {
    auto m = ask(ctx, target, "#{pane_in_mode}");
    return m && *m != "1";
  };
  if (live()) return;
  sh(ctx, {"send-keys", "-t", target, "-X", "cancel"});
  if (live()) return;
  sh(ctx, {"send-keys", "-t", target, "Escape"});
  sh(ctx, {"send-keys", "-t", target, "-X", "cancel"});
}

void Tmux::scroll(const Ctx& ctx, const std::string& target, bool up, long long count) const {
  auto inMode = [&] { return ask(ctx, target, "#{pane_in_mode}"); };
  if (up) {
    auto m = inMode();
    if (m && *m != "1") sh(ctx, {"copy-mode", "-t", target});
  }
  if (!inMode()) leaveCopyMode(ctx, target);
  auto m = inMode();
  if (!m || *m != "1") return;
  auto pos = scrollPosition(ctx, target);
  if (!up && pos && *pos <= 0) {
    leaveCopyMode(ctx, target);
    return;
  }
  sh(ctx, {"send-keys", "-t", target, "-XN", std::to_string(count), up ? "scroll-up" : "scroll-down"});
  if (up) return;
  auto settled = settledPosition(ctx, target);
  if (settled && *settled > 0) return;
  leaveCopyMode(ctx, target);
}

}  // namespace kelm::mux
