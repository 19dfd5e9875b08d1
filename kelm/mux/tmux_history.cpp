// A pane's screen and scrollback for clients that draw the pane themselves,
// and the UI mode of a client's view (tmux's status line and mouse).

#include <algorithm>

#include "kelm/base/format.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

namespace internal {

std::optional<mux::PaneHistory> parseHistoryState(std::string_view answer) {
  std::vector<long long> v;
  std::size_t i = 0;
  while (true) {
    i = answer.find_first_not_of(" \t\r\n\v\f", i);
    if (i == std::string_view::npos) break;
    auto end = answer.find_first_of(" \t\r\n\v\f", i);
    auto n = parseInt(answer.substr(i, end == std::string_view::npos ? end : end - i));
    if (!n) return std::nullopt;
    v.push_back(*n);
    if (end == std::string_view::npos) break;
    i = end;
  }
  if (v.size() != 8) return std::nullopt;
  mux::PaneHistory h;
  h.Width = v[0];
  h.Height = v[1];
  h.Alt = v[2] == 1;
  h.Mouse = v[3] == 1;
  h.InMode = v[4] == 1;
  h.HistorySize = v[5];
  h.CursorX = v[6];
  h.CursorY = v[7];
  return h;
}

long long historyStart(long long historySize, long long lines) {
  lines = std::clamp(lines, 1LL, 10000LL);
  if (historySize <= 0) return 0;
  return -std::min(historySize, lines);
}

}  // namespace internal

std::optional<mux::PaneHistory> Tmux::PaneHistory(const Ctx& ctx, const std::string& session, const std::string& pane,
                                                  int64_t lines) const {
  if (!ValidName(session) || !ValidPaneID(pane)) return std::nullopt;
  auto [own, bare] = SplitPaneID(pane);
  if (!own.empty() && own != session) return std::nullopt;
  // Only a pane of the session named: a client reads no other session's screen.
  auto listed = sh(ctx, {"list-panes", "-s", "-t", "=" + session + ":", "-F", "#{pane_id}"});
  if (!listed.ok || !internal::containsLine(listed.out, bare)) return std::nullopt;
  const std::string target = paneTarget(session, pane);
  auto state = ask(ctx, target,
                   "#{pane_width} #{pane_height} #{alternate_on} #{mouse_any_flag} #{pane_in_mode} #{history_size} "
                   "#{cursor_x} #{cursor_y}");
  if (!state) return std::nullopt;
  auto h = internal::parseHistoryState(*state);
  if (!h) return std::nullopt;
  long long start = internal::historyStart(h->HistorySize, lines);
  auto cap = sh(ctx, {"capture-pane", "-p", "-e", "-J", "-S", std::to_string(start), "-t", target});
  if (!cap.ok) return std::nullopt;
  h->Pane = pane;
  h->Text = std::move(cap.out);
  return h;
}

bool Tmux::SetUIMode(const Ctx& ctx, const std::string& session, const std::string& client, bool on) const {
  if (!grouped_ || client.empty() || !ValidName(session) || !ValidClient(client)) return false;
  // "=": exactly this client's view; a bare name would fall back to another
  // client's view whose name merely starts with it.
  const std::string view = "=" + ViewNameFor(session, client) + ":";
  if (on) return sh(ctx, {"set-option", "-t", view, "status", "off", ";", "set-option", "-t", view, "mouse", "on"}).ok;
  return sh(ctx, {"set-option", "-u", "-t", view, "status", ";", "set-option", "-u", "-t", view, "mouse"}).ok;
}

}  // namespace kelm::mux
