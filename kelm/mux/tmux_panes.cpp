// The tmux backend's panes: listing them with where they sit, finding which
// session a pane lives in, and the three actions aimed at one pane.

#include "kelm/base/format.hpp"
#include "kelm/mux/icon.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/tmuxlayout/tmuxlayout.hpp"

namespace kelm::mux {

using internal::atoiOr0;
using internal::lines;
using internal::splitN;

namespace internal {

// The window name goes last so a "|" in it stays in the name.
const std::string kPaneRowFormat =
    "#{window_index}|#{window_id}|#{pane_index}|#{pane_id}|#{pane_active}|#{pane_current_command}|#{pane_tty}|"
    "#{pane_dead}|#{pane_left}|#{pane_top}|#{pane_width}|#{pane_height}|#{window_width}|#{window_height}|"
    "#{window_zoomed_flag}|#{window_layout}|#{window_name}";

// Takes left, top, width, height, window width and window height, in that order. One field that is
// negative or not a number rejects them all, so a geometry that exists is complete and lies inside
// its window.
std::optional<PaneGeometry> parseGeometry(const std::vector<std::string>& six) {
  if (six.size() != 6) return std::nullopt;
  int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    auto n = internal::parseInt(trim(six[i]));
    if (!n || *n < 0) return std::nullopt;
    v[i] = *n;
  }
  PaneGeometry g{v[0], v[1], v[2], v[3], v[4], v[5]};
  // Zero sizes describe no visible area and would break a caller that scales by the window size.
  // For the edges, a pane at left 40 in a window 80 wide may be 40 wide, but not 41.
  if (g.Width == 0 || g.Height == 0 || g.WindowWidth == 0 || g.WindowHeight == 0) return std::nullopt;
  // Written as differences: the sums of two huge numbers would overflow.
  if (g.Width > g.WindowWidth - g.Left || g.Height > g.WindowHeight - g.Top) return std::nullopt;
  return g;
}

std::vector<PaneRow> parsePaneRows(std::string_view out) {
  std::vector<PaneRow> rows;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 17);
    // Short lines are padded to 17 fields, so every index below exists.
    f.resize(17);
    if (f[7] == "1") continue;  // dead: its program ended and tmux keeps the pane
    PaneRow r;
    r.Window = atoiOr0(f[0]);
    r.WindowID = f[1];
    r.Index = atoiOr0(f[2]);
    r.ID = f[3];
    r.Active = f[4] == "1";
    r.proc = f[5];
    r.Zoomed = f[14] == "1";
    r.WindowName = f[16];
    // The layout string is tried first because it gives the pane's place even while the window is
    // zoomed. The plain pane fields are the fallback, and a zoomed pane missing from the layout
    // gets no geometry.
    auto placed = tmuxlayout::Pane(f[15], f[3]);
    if (placed.found)
      r.Geometry = parseGeometry({std::to_string(placed.pane.left), std::to_string(placed.pane.top),
                                  std::to_string(placed.pane.width), std::to_string(placed.pane.height),
                                  std::to_string(placed.window.width), std::to_string(placed.window.height)});
    // A zoomed window's pane fields describe the zoomed pane, not its place.
    if (!r.Geometry && !r.Zoomed) r.Geometry = parseGeometry({f[8], f[9], f[10], f[11], f[12], f[13]});
    // A shell counts as idle, so its Icon and Command stay empty.
    if (!IsShell(r.proc)) {
      auto icon = resolve(r.proc, f[6]);
      r.Icon = std::move(icon.icon);
      r.Command = std::move(icon.command);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Finds the session a pane lives in from a listing of all sessions, where a pane of grouped
// sessions shows up once per session. A real session ends the search at once; a view is remembered
// until the listing ends.
std::optional<PaneLocation> pickLocation(
    std::string_view out, const std::string& pane,
    const std::function<std::string(const std::string&, const std::string&)>& out_id) {
  std::optional<PaneLocation> candidate;
  for (const auto& line : lines(out)) {
    auto f = splitN(line, '|', 5);
    if (f.size() < 5) continue;
    std::string id = out_id(f[3], f[0]);
    // The caller may hold the bare id tmux prints or the form out_id makes of it, so either one
    // matches.
    if (f[0] != pane && id != pane) continue;
    PaneLocation loc{f[3], atoiOr0(f[1]), f[4], atoiOr0(f[2]), id};
    // Two underscores mark a view: in work__ab12 the cut is at 4, which leaves work.
    auto cut = loc.Session.find("__");
    if (cut == std::string::npos) return loc;
    // A client view (base__client): its base is the answer unless the pane
    // is also listed under a real session, which wins.
    if (!candidate) {
      loc.Session.resize(cut);
      candidate = std::move(loc);
    }
  }
  return candidate;
}

// Accepts a pane id or a "window.pane" pair such as "2.1". The result points into rows, so it is
// valid only while that vector lives unchanged.
const PaneRow* findPane(const std::vector<PaneRow>& rows, const std::string& target) {
  if (ValidPaneID(target)) {
    auto [session, bare] = SplitPaneID(target);
    for (const auto& r : rows)
      if (r.ID == target) return &r;
    // A target that names its session must match in full; falling back to the bare id could pick
    // the same number in another session. An unqualified one may match on the bare part.
    if (!session.empty()) return nullptr;
    for (const auto& r : rows)
      if (SplitPaneID(r.ID).second == bare) return &r;
    return nullptr;
  }
  // Both numbers start at 0 and keep that value when the target has no dot.
  long long window = 0, pane = 0;
  if (auto dot = target.find('.'); dot != std::string::npos) {
    window = atoiOr0(std::string_view(target).substr(0, dot));
    pane = atoiOr0(std::string_view(target).substr(dot + 1));
  }
  for (const auto& r : rows)
    if (r.Window == window && r.Index == pane) return &r;
  return nullptr;
}

}  // namespace internal

// The id as clients see it: bare with grouped sessions, otherwise with the session in front.
// paneTarget goes the other way.
std::string Tmux::paneOut(const std::string& session, const std::string& raw) const {
  if (grouped_) return raw;
  return QualifyPane(session, raw);
}

std::string Tmux::paneTarget(const std::string& session, const std::string& pane) const {
  auto [own, bare] = SplitPaneID(pane);
  if (grouped_) return bare;
  // A session written in the pane id wins over the argument; "%3" with session work becomes
  // "work:%3" before PsmuxTarget. With no session at all the bare id is used.
  std::string s = own.empty() ? session : own;
  std::string joined = (!s.empty() && bare.starts_with('%')) ? s + ":" + bare : bare;
  return PsmuxTarget(joined);
}

// No value means the listing could not be made, which RunPane reports as unknown; an empty vector
// means it worked and found no live panes.
std::optional<std::vector<PaneRow>> Tmux::ListPanes(const Ctx& ctx, const std::string& session) const {
  if (!ValidName(session)) return std::nullopt;
  auto r = sh(ctx, {"list-panes", "-s", "-t", "=" + session + ":", "-F", internal::kPaneRowFormat});
  if (!r.ok) return std::nullopt;
  auto rows = internal::parsePaneRows(r.out);
  if (!grouped_)
    for (auto& row : rows) row.ID = QualifyPane(session, row.ID);
  return rows;
}

std::optional<PaneLocation> Tmux::LocatePane(const Ctx& ctx, const std::string& pane) const {
  if (!ValidPaneID(pane)) return std::nullopt;
  auto r =
      sh(ctx, {"list-panes", "-a", "-F", "#{pane_id}|#{window_index}|#{pane_index}|#{session_name}|#{window_name}"});
  if (!r.ok) return std::nullopt;
  return internal::pickLocation(r.out, pane,
                                [&](const std::string& s, const std::string& raw) { return paneOut(s, raw); });
}

// Lists the panes, acts on one, then lists again to report what really happened. Unknown is set
// when tmux could not be asked, as opposed to the error for a pane that is not there.
Result<PaneResult> Tmux::RunPane(const Ctx& ctx, const std::string& session, const Action& action,
                                 const std::string& target, const std::string& client) const {
  if (action != "select-pane" && action != "zoom-pane" && action != "unzoom") return fail("not a pane action");
  PaneResult res;
  auto before = ListPanes(ctx, session);
  if (!before) {
    res.Unknown = true;
    return res;
  }
  // row points into before, which must therefore stay alive through the action.
  const PaneRow* row = internal::findPane(*before, target);
  if (!row) return fail(ErrNoSuchPane());
  res.ID = row->ID;
  res.Window = row->Window;
  res.Pane = row->Index;
  const std::string pane = paneTarget(session, row->ID);

  if (action == "unzoom") {
    // "resize-pane -Z" is a toggle: sent to a window that is not zoomed it would zoom it. Active
    // is needed too, because the zoom belongs to the window's active pane.
    if (row->Zoomed && row->Active) sh(ctx, {"resize-pane", "-Z", "-t", pane});
  } else {
    // Each view has its own current window, so this client's view is moved to the pane's window
    // before the pane is selected. Without a view this step is skipped.
    if (grouped_ && !client.empty()) {
      std::string view = ViewNameFor(session, client);
      if (HasSession(ctx, view)) sh(ctx, {"select-window", "-t", "=" + view + ":" + std::to_string(row->Window)});
    }
    if (!sh(ctx, {"select-pane", "-t", pane}).ok) return fail(ErrNoSuchPane());
    if (action == "zoom-pane") {
      // Asked again instead of using the first listing, since select-pane can itself end a zoom.
      // Toggling only on "0" keeps a window that is already zoomed as it is.
      auto zoomed = ask(ctx, pane, "#{window_zoomed_flag}");
      if (!zoomed)
        res.Unknown = true;
      else if (*zoomed == "0")
        sh(ctx, {"resize-pane", "-Z", "-t", pane});
    }
  }

  auto after = ListPanes(ctx, session);
  if (!after) {
    res.Unknown = true;
    return res;
  }
  for (const auto& r : *after) {
    if (r.ID != res.ID) continue;
    // The zoom flag is the same for all panes of a window, so it counts for this pane only if it
    // is also the active one.
    res.Zoomed = r.Zoomed && r.Active;
    break;
  }
  return res;
}

std::optional<std::string> Tmux::PaneCwd(const Ctx& ctx, const std::string& pane) const {
  if (!ValidPaneID(pane)) return std::nullopt;
  // tmux reads the folder off the pane's foreground process: a pane whose
  // program has not started yet, or has ended, has none, and answers the
  // folder it was opened in instead.
  return ask(ctx, paneTarget("", pane), "#{?pane_current_path,#{pane_current_path},#{pane_start_path}}");
}

// An invalid pane, a failed question and an unset option all give an empty string, so callers
// cannot tell them apart.
std::string Tmux::PaneKey(const Ctx& ctx, const std::string& pane) const {
  if (!ValidPaneID(pane)) return "";
  return ask(ctx, paneTarget("", pane), "#{@kelm-key}").value_or("");
}

}  // namespace kelm::mux
