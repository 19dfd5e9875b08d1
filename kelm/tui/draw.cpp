/*
 * Builds one frame as a list of terminal lines: header, prompt line when a mode needs one, boxed
 * body, footer. hintLayout divides the header's width, and headerRows, header and footerHints all
 * rely on it, so the footer can name keys the header has no room for. Color codes take up no
 * cells, so widths are measured on plain text or with visibleCells. Drawing is not free of
 * effects: body settles the page's cursor, selection and scroll position. The code needs a page on
 * app.stack and a snapshot in app.snap.
 */
#include "kelm/tui/draw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/attach.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/figures.hpp"
#include "kelm/tui/viewnames.hpp"
#include "kelm/wordmark/wordmark.hpp"

namespace kelm::tui {
namespace {

// Both the width the banner's lines are padded to and the room that must be free before the banner
// is chosen.
constexpr int kBannerWidth = 56;
// Each sets text and background color in one sequence, so it can stand in place of a plain text
// color.
constexpr std::string_view kCursorColor = "\x1b[38;5;16;48;5;51m", kCrumbTop = "\x1b[38;5;16;48;5;214m",
                           kCrumb = "\x1b[38;5;16;48;5;33m";
const std::string kR(kReset);

// A negative n gives an empty string, so callers can pass a difference without checking whether
// the text is already too wide.
std::string blanks(int n) { return n > 0 ? std::string(std::size_t(n), ' ') : std::string(); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Pads a styled text with blanks to a visible width.
std::string padTo(std::string s, int width) { return s + blanks(width - int(visibleCells(s))); }

// "%-Ns" the way messages pad: by characters.
std::string padRight(const std::string& s, std::size_t n) {
  std::size_t len = utf8_length(s);
  return len >= n ? s : s + std::string(n - len, ' ');
}

std::string labelLine(std::string_view label, const std::string& value, int width) {
  return fg(214) + fit(label, 7) + kR + fg(255) + fit(clean(value), width - 7) + kR;
}

// 7 cells of label and 10 of bar leave width - 17 for the percentage and the text.
std::string gaugeLine(std::string_view label, double percent, const std::string& text, int width) {
  return fg(214) + fit(label, 7) + kR + bar(10, percent) + fg(255) +
         fit(fmt::format(" {:3.0f}% ", percent) + text, width - 17) + kR;
}

// A total of 0, as on a machine without swap, gives 0 instead of a division by zero.
double share(int64_t used, int64_t total) { return total > 0 ? 100.0 * double(used) / double(total) : 0; }

// The agents line's counts in `width` cells: every count in full when they
// fit; else the counts that are not 0, then in short words, so that a
// narrow header keeps what finished instead of cutting it off.
std::string agentCounts(const std::array<int64_t, 4>& n, int width) {
  struct Count {
    int64_t n;
    std::string_view word, brief;
    int color;
  };
  const Count all[] = {{n[0], "working", "work", 116}, {n[1], "waiting", "wait", 214}, {n[2], "idle", "idle", 51},
                       {n[3], "done", "done", 245}};
  // Builds the same words twice: plain to measure, styled to show.
  auto line = [&](bool skip_zero, bool brief) {
    std::string plain, styled;
    for (const Count& c : all) {
      // The done count, last in the array, is left out at 0 even in the full form; the other three
      // are then still shown.
      if ((skip_zero || &c == &all[3]) && c.n == 0) continue;
      std::string part = fmt::format("{}{} {}", plain.empty() ? "" : " ", c.n, brief ? c.brief : c.word);
      plain += part;
      styled += fg(c.color) + part + kR;
    }
    return std::pair{plain, styled};
  };
  // Goes from the fullest form to the shortest and takes the first that fits. With 2 working and 1
  // waiting in 22 cells, "2 working 1 waiting 0 idle" needs 26, so the form without zeros, 19
  // cells, is used.
  for (auto [skip_zero, brief] : {std::pair{false, false}, {true, false}, {true, true}}) {
    auto [plain, styled] = line(skip_zero, brief);
    if (int(cells(plain)) <= width) return styled + blanks(width - int(cells(plain)));
  }
  // Even the short words are too wide, so the plain text is cut and gets a single color.
  return fg(116) + fit(line(true, true).first, width) + kR;
}

std::vector<std::string> usageLines(const App& app, int u) {
  std::vector<std::string> out;
  const Usage& usage = app.snap->usage;
  // Cells for the limit's name: 14 at the full width of 46, 9 at 40, and 8 below that. With 7 for
  // the agent and 10 for the bar, u - g - 17 remain for the percentage and the reset time.
  int g = std::min(u - 31, 14);
  if (g < 9) g = 8;
  for (const auto& a : usage.agents)
    for (const auto& win : a.windows)
      out.push_back(fg(214) + fit(clean(a.agent), 7) + fit(clean(limitName(win)), g) + kR + bar(10, win.usedPercent) +
                    fg(255) + fit(fmt::format(" {:3.0f}% ", win.usedPercent) + resets(win.resetsAt), u - g - 17) + kR);
  int64_t working = 0, waiting = 0, idle = 0, done = 0;
  for (const auto& s : app.snap->agents.sessions) {
    working += s.working;
    waiting += s.waiting;
    idle += s.idle;
    done += s.done;
  }
  out.push_back(fg(214) + fit("Agents:", 8) + kR + agentCounts({working, waiting, idle, done}, u - 8));
  out.push_back(fg(214) + fit("Guard:", 8) + kR + fg(255) + fit(usage.guardOn ? "on" : "off", u - 8) + kR);
  return out;
}

// The box around the lines, with the title line on top.
std::vector<std::string> box(const App& app, int height, const std::vector<std::string>& lines, std::string title,
                             std::string scope, std::optional<std::size_t> count, const std::string& filter) {
  int inner = app.w - 2;
  title = clean(title);
  scope = clean(scope);
  // plain mirrors styled without the color codes and serves only for measuring. A part added to
  // one must be added to the other, or the top border gets the wrong length.
  std::string plain = " " + title + "(" + scope + ")";
  std::string styled = fg(51) + std::string(kBold) + " " + title + kR + fg(51) + "(" + fg(213) + scope + fg(51) + ")";
  if (count) {
    plain += "[" + std::to_string(*count) + "]";
    styled += "[" + fg(255) + std::to_string(*count) + fg(51) + "]";
  }
  if (!filter.empty()) {
    plain += " </" + filter + ">";
    styled += fg(214) + " </" + filter + ">";
  }
  plain += " ";
  styled += " " + kR;
  // The border around the title is split in two, the right side taking the odd cell: 5 becomes 2
  // and 3. A title wider than the box leaves no border rather than a negative count.
  int m = std::max(0, inner - int(cells(plain)));
  std::vector<std::string> out;
  out.push_back(fg(33) + "┌" + repeat("─", m / 2) + kR + styled + fg(33) + repeat("─", m - m / 2) + "┐" + kR);
  // Fills the height with blank lines and drops lines beyond it. The lines passed in must already
  // be inner cells wide, since they are not fitted here.
  for (int j = 0; j < height - 2; ++j)
    out.push_back(fg(33) + "│" + kR + (std::size_t(j) < lines.size() ? lines[std::size_t(j)] : blanks(inner)) + fg(33) +
                  "│" + kR);
  out.push_back(fg(33) + "└" + repeat("─", inner) + "┘" + kR);
  return out;
}

}  // namespace

std::string fg(int n) { return "\x1b[38;5;" + std::to_string(n) + "m"; }

// Takes off an indent of two blanks and pads the rows to one width, so that the logo can be placed
// by measuring its first line.
std::vector<std::string> banner() {
  std::vector<std::string> out;
  for (auto& line : wordmark::Lines()) {
    std::string row = line.starts_with("  ") ? line.substr(2) : line;
    out.push_back(padTo(row, kBannerWidth));
  }
  return out;
}

std::vector<std::string> logo(int room, int rows, const std::string& version) {
  std::vector<std::string> out;
  auto b = banner();
  // Strictly fewer lines than rows, which leaves one row for the version below the banner.
  if (int(b.size()) < rows && room >= kBannerWidth) {
    out = b;
    if (!version.empty()) {
      std::string v = clean(version);
      out.push_back(fg(245) + blanks(kBannerWidth - int(cells(v))) + v + kR);
    }
  } else {
    out.push_back(std::string(kBold) + "kelm" + fg(117) + ">_" + kR);
  }
  // Covers the room of -1 that hintLayout gives when there are no key columns: nothing fits, so
  // there is no logo.
  if (int(visibleCells(out.front())) > room) return {};
  if (std::getenv("NO_COLOR"))
    for (auto& l : out) l = stripAnsi(l);
  return out;
}

// The order of the hints matters: the page's own keys, the view keys, then the three line keys
// with help last. footerHints counts back from the end on that basis.
HintLayout hintLayout(const App& app, int width, int rows) {
  HintLayout k;
  const Page& page = app.stack.back();
  if (page.v) {
    k.hints = page.v->hints();
    if (attaches(*page.v)) k.hints.push_back(backHint(app));
  } else {
    k.hints.push_back({"j/k", "scroll"});
    k.hints.push_back({"r", "reload"});
  }
  for (const auto& [key, name] : viewKeys()) k.hints.push_back({std::string(key), std::string(name)});
  k.hints.push_back({":", "command"});
  k.hints.push_back({"/", "filter"});
  k.hints.push_back({"?", "help"});
  int l = std::min(width, 38);
  // The usage block gets between 30 and 46 cells or is left out: a width of 70 leaves it 30, a
  // width of 69 would leave 29, so it becomes 0.
  int u = std::clamp(width - l - 2, 0, 46);
  if (u < 30) u = 0;
  int room = std::max(0, width - l - u - 6);
  // footerHints also calls this for a header of 0 rows; at least 1 keeps the division valid.
  int per = std::max(rows, 1);
  int need = (int(k.hints.size()) + per - 1) / per;
  // As many columns of 18 cells as the hints need and the room allows. At width 120 the room is
  // 120 - 38 - 46 - 6 = 30, enough for one column, and 10 cells remain for the logo.
  k.columns = std::min(need, room / 18);
  k.logoRoom = k.columns > 0 ? room - 18 * k.columns - 2 : -1;
  k.machineWidth = l;
  k.usageWidth = u;
  return k;
}

// Below 16 lines there is no header, and below 20 it has six rows, the number of machine lines.
int headerRows(const App& app) {
  if (app.h < 16) return 0;
  if (app.h < 20) return 6;
  int full = int(banner().size()) + 1;
  // Tried with the taller header, because more rows need fewer key columns and so leave more room
  // for the banner. If it still doesn't fit, the extra rows would be wasted.
  return hintLayout(app, app.w, full).logoRoom >= kBannerWidth ? full : 6;
}

int bodyRows(const App& app) {
  // The 4 lines are the box's two borders, the table's head and the footer. body arrives at the
  // same number of rows through its height - 3.
  int n = app.h - headerRows(app) - 4;
  if (app.mode != modeNormal) --n;
  return std::max(n, 1);
}

// The block after the input stands for the cursor. The ask and the input share app.w, so the line
// doesn't wrap and push the frame down.
std::string promptLine(const App& app) {
  switch (app.mode) {
    case modeCommand:
    case modeFilter:
      return fg(214) + std::string(kBold) + (app.mode == modeCommand ? " :" : " /") + kR + fg(255) +
             fit(app.input + "█", app.w - 2) + kR;
    case modePrompt: {
      std::string ask = " " + clean(app.label) + ": ";
      return fg(214) + std::string(kBold) + ask + kR + fg(255) + fit(app.input + "█", app.w - int(cells(ask))) + kR;
    }
    case modeConfirm:
      return fg(203) + std::string(kBold) + fit(" " + clean(app.label) + " (y/N)", app.w) + kR;
    default:
      return "";
  }
}

std::vector<std::string> header(const App& app, int width, int rows) {
  if (rows <= 0) return {};
  HintLayout k = hintLayout(app, width, rows);
  int l = k.machineWidth, u = k.usageWidth;
  const Snap& s = *app.snap;
  // Before the first sample the gauges are drawn from a default one, since back() on an empty list
  // is undefined.
  Sample last = s.metrics.samples.empty() ? Sample{} : s.metrics.samples.back();
  std::vector<std::string> machine = {
      labelLine("Host:", s.version.hostname, l),
      labelLine("OS:", s.version.osPretty, l),
      labelLine("Share:", app.shared + " · " + s.version.mux, l),
      gaugeLine("CPU:", last.cpu, fmt::format("load {:.1f}", last.load1), l),
      gaugeLine("MEM:", share(last.memUsed, s.metrics.memTotal), gib(last.memUsed) + "/" + gib(s.metrics.memTotal), l),
      gaugeLine("SWAP:", share(last.swapUsed, s.metrics.swapTotal), gib(last.swapUsed) + "/" + gib(s.metrics.swapTotal),
                l),
  };
  std::vector<std::string> usage = u > 0 ? usageLines(app, u) : std::vector<std::string>{};
  std::vector<std::string> lg = logo(k.logoRoom, rows, s.version.version);
  int logoWidth = lg.empty() ? 0 : int(visibleCells(lg.front()));
  std::vector<std::string> out;
  for (int j = 0; j < rows; ++j) {
    std::string line = std::size_t(j) < machine.size() ? machine[std::size_t(j)] : blanks(l);
    if (u > 0) line += "  " + (std::size_t(j) < usage.size() ? usage[std::size_t(j)] : blanks(u));
    if (k.columns > 0) {
      line += "  ";
      for (int c = 0; c < k.columns; ++c) {
        // Hints run down a column before the next one starts: with 6 rows, row 2 of the second
        // column shows hint 2 + 6 = 8.
        std::size_t i = std::size_t(j + rows * c);
        if (i >= k.hints.size()) {
          line += blanks(18);
          continue;
        }
        std::string key = "<" + k.hints[i].key + ">";
        // Key, one blank and description make 18 cells together: "<ctrl-r>" takes 8, which leaves
        // 9 for the text. An empty slot is filled with 18 blanks so that later columns stay
        // aligned.
        line += fg(33) + key + kR + " " + fg(245) + fit(k.hints[i].desc, 17 - int(cells(key))) + kR;
      }
    }
    // Padding up to the logo's left edge puts it flush with the right side, whatever blocks were
    // drawn before it.
    if (std::size_t(j) < lg.size()) line = padTo(std::move(line), width - logoWidth) + lg[std::size_t(j)] + kR;
    out.push_back(padTo(std::move(line), width));
  }
  return out;
}

std::vector<std::string> body(App& app, int height) {
  int inner = app.w - 2;
  Page& page = app.stack.back();
  if (page.pg) {
    const Pager& pg = *page.pg;
    // Wrapped anew for the current width on each frame, so with wrap on pg.top counts wrapped
    // lines, not lines of the source.
    std::vector<std::string> shown = pg.wrap ? wrapCells(pg.lines, inner) : pg.lines;
    std::vector<std::string> lines;
    for (int i = pg.top; i < int(shown.size()) && int(lines.size()) < height - 2; ++i)
      lines.push_back(fg(255) + fit(clean(shown[std::size_t(std::max(i, 0))]), inner) + kR);
    return box(app, height, lines, pg.title, pg.scope, std::nullopt, "");
  }
  auto rows = app.visibleRows(page);
  int n = int(rows.size());
  // The selection is held by row id, so the cursor follows its row when a refresh moves it. If the
  // id is gone, the cursor keeps its position and the row now there becomes the selected one.
  if (!page.sel.empty())
    for (int i = 0; i < n; ++i)
      if (rows[std::size_t(i)].id == page.sel) {
        page.cursor = i;
        break;
      }
  // An empty table is handled apart because clamp with an upper bound of -1 is undefined.
  page.cursor = n == 0 ? 0 : std::clamp(page.cursor, 0, n - 1);
  page.sel = n == 0 ? "" : rows[std::size_t(page.cursor)].id;
  int r = std::max(height - 3, 1);
  // Scrolls just far enough to show the cursor: with 10 rows visible and top at 0, a cursor at 12
  // moves top to 3.
  if (page.cursor < page.top) page.top = page.cursor;
  if (page.cursor >= page.top + r) page.top = page.cursor - r + 1;
  // When the list has shrunk, this pulls top back so the last screen is filled; a list shorter
  // than the screen starts at 0.
  page.top = std::clamp(page.top, 0, std::max(0, n - r));

  auto head = page.v->header();
  std::vector<std::vector<std::string>> cellRows;
  cellRows.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<std::string> cs;
    cs.reserve(row.cells.size());
    // Cleaned before the widths are computed, so that the measured text and the drawn text are the
    // same.
    for (auto& c : row.cells) cs.push_back(clean(c));
    cellRows.push_back(std::move(cs));
  }
  // Of the inner width, one blank at either end of a table line is kept back, hence app.w - 4.
  auto wd = widths(head, cellRows, app.w - 4);
  auto tableLine = [&](const std::vector<std::string>& cs) {
    std::string line = " ";
    for (std::size_t k = 0; k < wd.size(); ++k) {
      if (k) line += " ";
      // A cell with nothing after it (a view's note in its first column)
      // runs on over the empty columns.
      bool last = std::all_of(cs.begin() + std::ptrdiff_t(std::min(k + 1, cs.size())), cs.end(),
                              [](const std::string& c) { return c.empty(); });
      if (last && k + 1 < wd.size()) {
        // Starts with the gaps between the remaining columns, then adds their widths: columns of
        // 10, 5 and 8 give 2 + 23 = 25 cells for a note in the first.
        int room = int(wd.size() - k - 1);
        for (std::size_t j = k; j < wd.size(); ++j) room += wd[j];
        line += fit(k < cs.size() ? cs[k] : "", room);
        break;
      }
      line += fit(k < cs.size() ? cs[k] : "", wd[k]);
    }
    return fit(line + " ", inner);
  };
  std::vector<std::string> lines;
  lines.push_back(fg(255) + std::string(kBold) + tableLine(head) + kR);
  if (n == 0) lines.push_back(fg(245) + fit("  nothing to show", inner) + kR);
  for (int i = page.top; i < n && i < page.top + r; ++i) {
    const Row& row = rows[std::size_t(i)];
    // The cursor's color replaces the row's own instead of being added to it.
    std::string color = i == page.cursor ? std::string(kCursorColor) : row.color;
    lines.push_back(color + tableLine(cellRows[std::size_t(i)]) + kR);
  }
  return box(app, height, lines, page.v->title(), page.v->scope(), rows.size(), page.filter);
}

// Draws the page stack as a trail of titles, then the message, then the keys the header left out.
std::string footer(const App& app) {
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < app.stack.size(); ++i) {
    const Page& p = app.stack[i];
    std::string title = lowerText(clean(p.v ? p.v->title() : p.pg->title));
    out += std::string(i + 1 == app.stack.size() ? kCrumbTop : kCrumb) + " <" + title + "> " + kR + " ";
    // The 5 cells around a title are the blank and "<" before it, ">" and a blank after it, and
    // the uncolored gap.
    used += int(cells(title)) + 5;
  }
  std::string msg = app.flash;
  std::string color = fg(app.bad ? 203 : 48);
  // A flash message hides the failed poll; the failure shows again once the flash is empty.
  if (msg.empty() && app.snap->err) {
    msg = "the share does not answer: " + app.snap->err->message();
    color = fg(203);
  }
  msg = clean(msg);
  // The keys the header has no room for, in short form at the right: the
  // message comes first, but "? help" always stays, so a narrow or low
  // terminal still tells how to find the keys.
  std::vector<Hint> rest = footerHints(app);
  if (rest.empty()) return out + color + fit(msg, std::max(0, app.w - used)) + kR;
  auto width = [](const Hint& h) { return int(cells(h.key)) + 1 + int(cells(h.desc)); };
  const Hint help = rest.back();
  int room = std::max(0, app.w - used);
  int helpWidth = width(help) + 1;
  // The message is served first but leaves room for "? help" and a blank. With 40 cells and a
  // message of 20, 13 are left: "j/k scroll" needs 12 with its gap and goes in, "r reload" needs
  // 10 and does not.
  int msgWidth = std::min(int(cells(msg)), std::max(0, room - helpWidth));
  int left = room - msgWidth - helpWidth;
  std::vector<Hint> shown;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    int need = width(rest[i]) + 2;
    // Stops at the first hint that doesn't fit rather than trying shorter ones, so the keys shown
    // are the first ones in order.
    if (need > left) break;
    left -= need;
    shown.push_back(rest[i]);
  }
  shown.push_back(help);
  std::string hints;
  int hintsWidth = 0;
  for (const auto& h : shown) {
    if (hintsWidth) {
      hints += "  ";
      hintsWidth += 2;
    }
    hints += fg(33) + h.key + kR + " " + fg(245) + h.desc + kR;
    hintsWidth += width(h);
  }
  // True only when not even help and its blank fit beside the titles; the message is then dropped
  // and the help hint cut to the room.
  if (hintsWidth + 1 > room) return out + fg(33) + fit("? help", room) + kR;
  return out + color + fit(msg, room - hintsWidth - 1) + kR + " " + hints;
}

std::vector<Hint> footerHints(const App& app) {
  int rows = headerRows(app);
  HintLayout k = hintLayout(app, app.w, rows);
  std::size_t shown = rows > 0 ? std::size_t(k.columns) * std::size_t(rows) : 0;
  if (shown >= k.hints.size()) return {};
  std::vector<Hint> out;
  // The view keys and the line keys are in the help; the footer keeps the
  // page's own keys.
  std::size_t own = k.hints.size() - viewKeys().size() - 3;
  // Runs zero times when the header already shows all of the page's own keys; then only the help
  // hint, last in the list, is returned.
  for (std::size_t i = shown; i < own; ++i) out.push_back(k.hints[i]);
  out.push_back(k.hints.back());
  return out;
}

std::vector<std::string> helpText(App& app) {
  std::vector<std::string> out = {
      "kelm ui: the account's machines as a tree (machine > session > window) to start, this machine's",
      "sessions, windows, panes and agents, the agents' limits and the machine's resources.",
      "Everything refreshes every 2 seconds.",
      "",
      "VIEWS (:name, or the digit)",
  };
  for (const auto& [key, name] : viewKeys())
    out.push_back("  " + padRight(std::string(key), 4) + " :" + std::string(name));
  for (const char* l : {
           "       :windows [session]   :panes [session]",
           "",
           "MOVING",
           "  j k ↑ ↓     up and down        g G     top and bottom",
           "  ctrl-b ctrl-f  a page          enter   into the row (sessions > windows > panes > output)",
           "  esc         back (or clear the filter)       q   back, quit at the top",
           "  /           filter the rows    ctrl-r  read everything again now",
           "",
           "COMMANDS",
           "  :<view>     switch to a view (tab completes)",
           "  :<kelm command>  run it with this terminal, then come back: :doc ls, :worker list,",
           "              :upgrade, :login, :history — whatever kelm does. :kelm <command> works too (:kelm ci; :ci is "
           "the view)",
           "  :q          quit (or ctrl-c)",
           "",
       })
    out.emplace_back(l);
  // Only the top page's keys are listed, so the text depends on where help is opened; a pager on
  // top adds no section.
  const Page& top = app.stack.back();
  if (top.v) {
    out.push_back(to_upper(top.v->title()) + " KEYS");
    for (const auto& hnt : top.v->hints()) out.push_back("  " + padRight(hnt.key, 10) + " " + hnt.desc);
    if (attaches(*top.v)) {
      out.emplace_back("");
      out.push_back("  After attach, " + app.backKey() + " comes back to kelm ui from a session on this machine,");
      out.emplace_back("  Ctrl-b d or ~. (at the start of a line) from another machine's.");
    }
  }
  return out;
}

std::vector<std::string> render(App& app) {
  int n = headerRows(app);
  std::vector<std::string> lines = header(app, app.w, n);
  if (app.mode != modeNormal) lines.push_back(promptLine(app));
  // The body gets what the lines built so far and the one footer line leave over, so an open
  // prompt makes it one line shorter instead of lengthening the frame.
  auto b = body(app, app.h - int(lines.size()) - 1);
  lines.insert(lines.end(), b.begin(), b.end());
  lines.push_back(footer(app));
  return lines;
}

}  // namespace kelm::tui
