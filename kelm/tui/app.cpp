/*
 * Runs the terminal UI as one event loop over a stack of pages, where a page is either a table
 * view or a pager. Background tasks never touch the pages: the poll task hands over snapshots
 * through one channel, other work hands over functions through another, and the loop applies them
 * between key presses. A key goes by the current mode, to normal handling, to the pending question
 * or to the line editor; normal keys then fall through from global keys to the pager or the view.
 * A question or prompt parks its action in submit until it is answered.
 */
#include "kelm/tui/app.hpp"

#include <algorithm>

#include "kelm/base/utf8.hpp"
#include "kelm/tui/adopt.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/commands.hpp"
#include "kelm/tui/draw.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// snaps and later share the waker so that either can wake the loop. refresh goes without it, since
// the poll task is the one waiting there.
App::App(int port, std::string token, std::string sharedSession, std::string exePath)
    : c(port, std::move(token), stop_.get_token()),
      shared(std::move(sharedSession)),
      exe(std::move(exePath)),
      waker(std::make_shared<Waker>()),
      snaps(1, waker),
      refresh(1),
      later(16, waker) {}

// The tasks use the client and the channels, so they must be joined before those members are
// destroyed.
App::~App() { stopTasks(); }

void App::spawn(std::function<void(std::stop_token)> f) {
  // Finished tasks are dropped here, or the list would grow with every call. Erasing joins the
  // thread, which is quick because setting done is its last step.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token st = stop_.get_token();
  // The task watches stop_'s token, not the jthread's own, so one request ends them all.
  tasks_.push_back({std::jthread([f = std::move(f), done, st] {
                      f(st);
                      done->store(true);
                    }),
                    done});
}

void App::stopTasks() {
  // Asking all tasks to stop before joining the first lets them wind down at the same time.
  stop_.request_stop();
  for (auto& t : tasks_)
    if (t.t.joinable()) t.t.join();
  tasks_.clear();
}

void App::fetchLoop(std::stop_token stop) {
  SnapPtr last = snap;
  for (uint64_t n = 1; !stop.stop_requested(); ++n) {
    refresh.popUntil(Clock::now() + 2s, stop);
    if (stop.stop_requested()) return;
    SnapPtr s = fetch(c, last, fullCycle(n));
    // The stop may have come during the fetch, and then its result is dropped.
    if (stop.stop_requested()) return;
    last = s;
    snaps.replace(std::move(s));
  }
}

void App::loop() {
  Cells now = size();
  w = now.cols;
  h = now.rows;
  auto tick = Clock::now() + 250ms;
  while (!quit) {
    if (scr) scr->draw(render(*this));
    // One event is handled per frame: a break leads back to drawing. Results of tasks go before
    // snapshots, and snapshots before keys.
    while (true) {
      // Taken before the channels are tried, so that something arriving after an empty try still
      // ends the wait below.
      uint64_t seen = waker->seen();
      if (auto op = later.tryPop()) {
        (*op)(*this);
        break;
      }
      if (auto s = snaps.tryPop()) {
        snap = std::move(*s);
        // A pager resting at its end is refilled with each new snapshot; one scrolled up is left
        // as it is.
        if (auto& top = topPage(); top.pg && top.pg->follow && top.pg->reload) reloadPager(top.pg);
        break;
      }
      if (auto k = scr->keys().tryPop()) {
        onKey(*k);
        break;
      }
      if (scr->keys().drained()) return;
      if (Clock::now() >= tick) {
        tick = Clock::now() + 250ms;
        auto [nw, nh] = size();
        if (!flash.empty() && Clock::now() - flashAt > 5s) flash.clear();
        if (nw != w || nh != h) {
          scr->put("\x1b[2J");
          w = nw;
          h = nh;
        }
        break;
      }
      waker->waitUntil(seen, tick);
    }
  }
}

void App::flashMsg(std::string text, bool failure) {
  flash = std::move(text);
  bad = failure;
  flashAt = Clock::now();
}

void App::askRefresh() { refresh.tryPush(1); }

void App::pop() {
  // The last page stays, since topPage() needs a page to return.
  if (stack.size() > 1) stack.pop_back();
}

void App::push(Page p) { stack.push_back(std::move(p)); }

void App::switchTo(ViewPtr v) {
  stack.clear();
  stack.push_back(tablePage(std::move(v)));
}

void App::pushHelp() {
  auto pg = std::make_shared<Pager>();
  pg->title = "Help";
  pg->scope = "keys";
  pg->lines = helpText(*this);
  push(pagerPage(pg));
}

void App::confirm(const std::string& question, std::function<void()> action) {
  // Stores the action without running it; onKey runs it on y or Y and drops it on any other key.
  mode = modeConfirm;
  label = question;
  submit = [action = std::move(action)](const std::string&) { action(); };
}

void App::prompt(const std::string& question, std::function<void(const std::string&)> onSubmit) {
  mode = modePrompt;
  label = question;
  input.clear();
  submit = std::move(onSubmit);
}

std::vector<Row> App::visibleRows(Page& page) {
  if (!page.v) return {};
  auto rows = page.v->rows(*this);
  if (page.filter.empty()) return rows;
  std::string f = lowerText(page.filter);
  std::vector<Row> out;
  for (auto& r : rows) {
    std::string joined;
    // Cells are joined by spaces, so a filter may span two: "api" and "%6" match "I %".
    for (std::size_t i = 0; i < r.cells.size(); ++i) joined += (i ? " " : "") + r.cells[i];
    if (lowerText(joined).find(f) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

void App::cursorTo(const std::string& id) {
  auto& page = topPage();
  auto rows = visibleRows(page);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == id) {
      page.cursor = int(i);
      page.sel = id;
      return;
    }
}

void App::onKey(const std::string& key) {
  if (mode == modeNormal) return normalKey(key);
  if (mode == modeConfirm) {
    // Mode and submit are reset before the action runs, because it may open a question of its own.
    mode = modeNormal;
    auto run = std::exchange(submit, nullptr);
    if ((key == "y" || key == "Y") && run)
      run("");
    else
      flashMsg("cancelled", false);
    return;
  }
  editKey(key);
}

void App::normalKey(const std::string& key) {
  // This reference dies when the stack changes, so branches that push, pop or switch return at
  // once.
  Page& page = topPage();
  if (key == "esc") {
    if (!page.filter.empty())
      page.filter.clear();
    else
      pop();
    return;
  }
  if (key == "ctrl-c") {
    quit = true;
    return;
  }
  if (key == "ctrl-r") {
    askRefresh();
    // The documents view reads its listing again on its next frame.
    vault.loaded = false;
    if (page.pg && page.pg->reload) reloadPager(page.pg);
    return;
  }
  if (key == "?") return pushHelp();
  if (key == "q") {
    if (stack.size() == 1)
      quit = true;
    else
      pop();
    return;
  }
  if (key == "/") {
    if (page.v) {
      mode = modeFilter;
      input = page.filter;
    }
    return;
  }
  if (key == ":") {
    mode = modeCommand;
    input.clear();
    label.clear();
    return;
  }
  // Tried before the pager's keys, so views can be switched from a text page too.
  for (const auto& [k, name] : viewKeys())
    if (k == key) return switchTo(makeView(name));
  if (page.pg) return pagerKey(*page.pg, key);

  auto rows = visibleRows(page);
  int n = int(rows.size());
  int step = bodyRows(*this);
  bool moved = true;
  if (key == "j" || key == "down")
    page.cursor += 1;
  else if (key == "k" || key == "up")
    page.cursor -= 1;
  else if (key == "g" || key == "home")
    page.cursor = 0;
  else if (key == "G" || key == "end")
    page.cursor = n - 1;
  else if (key == "pgdn" || key == "ctrl-f")
    page.cursor += step;
  else if (key == "pgup" || key == "ctrl-b")
    page.cursor -= step;
  else
    moved = false;
  if (moved) {
    // An empty table is handled apart, as clamp needs its upper bound not below the lower. With 4
    // rows, a cursor moved to 23 ends at 3.
    page.cursor = n == 0 ? 0 : std::clamp(page.cursor, 0, n - 1);
    page.sel = n == 0 ? "" : rows[std::size_t(page.cursor)].id;
    return;
  }
  // The rows may have shrunk since the last key, leaving the cursor past them; the view then gets
  // no row.
  const Row* row = page.cursor >= 0 && page.cursor < n ? &rows[std::size_t(page.cursor)] : nullptr;
  // The view may push or switch pages: it gets its own copy of what it needs.
  ViewPtr v = page.v;
  // o and R are taken before the view's own keys, but just for views with pane targets and with a
  // row under the cursor.
  if (auto* t = dynamic_cast<const PaneTargeter*>(v.get()); t && row && (key == "o" || key == "R")) {
    auto target = t->paneTarget(*this, *row);
    return key == "o" ? adoptKey(*this, target) : releaseKey(*this, target);
  }
  if (!v->key(*this, key, row) && key == "enter" && !row) flashMsg("nothing here", false);
}

void App::pagerKey(Pager& pg, const std::string& key) {
  int r = bodyRows(*this);
  auto count = [&] { return int(pg.wrap ? wrapCells(pg.lines, w - 2).size() : pg.lines.size()); };
  if (key == "k" || key == "up")
    pg.top -= 1;
  else if (key == "j" || key == "down" || key == "enter")
    pg.top += 1;
  else if (key == "g" || key == "home")
    pg.top = 0;
  else if (key == "G" || key == "end")
    pg.top = count();
  else if (key == " " || key == "pgdn" || key == "ctrl-f")
    pg.top += r;
  else if (key == "b" || key == "pgup" || key == "ctrl-b")
    pg.top -= r;
  else if (key == "r" && pg.reload) {
    // reloadPager needs the shared pointer, so the page owning this pager is looked up.
    for (auto& p : stack)
      if (p.pg.get() == &pg) reloadPager(p.pg);
  }
  // With 40 lines and 20 body rows the last top is 20, so G's 40 is pulled back to 20. A text that
  // fits has 0.
  int bottom = std::max(0, count() - r);
  pg.top = std::clamp(pg.top, 0, bottom);
  pg.follow = pg.top == bottom;
}

void App::editKey(const std::string& key) {
  if (key == "esc" || key == "ctrl-c") {
    if (mode == modeFilter) topPage().filter.clear();
    mode = modeNormal;
    return;
  }
  if (key == "enter") {
    Mode was = mode;
    // Reset first: the command or submit may set the next mode, as a role prompt leads to a
    // question.
    mode = modeNormal;
    if (was == modeCommand)
      runCommand(input);
    else if (was == modePrompt && submit) {
      auto run = std::exchange(submit, nullptr);
      run(input);
    }
    return;
  }
  if (key == "tab") {
    if (mode == modeCommand) input = complete(input);
  } else if (key == "ctrl-u") {
    input.clear();
  } else if (key == "ctrl-w") {
    while (!input.empty() && input.back() == ' ') input.pop_back();
    auto sp = input.rfind(' ');
    input = sp == std::string::npos ? "" : input.substr(0, sp + 1);
  } else if (key == "backspace") {
    if (!input.empty()) {
      // Steps back over UTF-8 continuation bytes to erase a whole character: for é (C3 A9) it
      // passes A9 and erases from C3.
      std::size_t i = input.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(input[i]) & 0xC0) == 0x80) --i;
      input.erase(i);
    }
  } else if (utf8_length(key) == 1) {
    // Named keys such as "up" are longer than one character and so are never typed into the line.
    input += key;
  }
  if (mode == modeFilter) {
    // The filter applies while it is typed, and the cursor returns to the top because its old row
    // may be gone.
    topPage().filter = input;
    topPage().cursor = 0;
  }
}

}  // namespace kelm::tui
