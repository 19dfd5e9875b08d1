// desk-vault-view [--size WxH] [--root DIR] [--note N] [--editing] [--graph]:
// one vault view headless on a manual clock, driven by commands on
// standard input. Each command answers its lines, then {"done":WORD}
// ({"error":TEXT} before it on failure). Printed as they happen: each file
// written or renamed into place under the root ({"write":PATH}), each
// question ({"prompt":…}) and each workspace action that reaches the
// program's app-wide listener ({"dispatched":NAME}), and the view's
// warnings ({"log":{"level","message"}}).
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace varlith::vault_view;
namespace fs = std::filesystem;
using ui::test::CommandLine;

namespace {

// Replays typed commands against a single vault view and prints what it did as JSON lines. The
// Driver's constructor starts the app, opens the window, makes the view and fills the command
// table. From then on each input line runs through that table, mostly by way of with_view or a
// simulated key or pointer event. After each command the event loop is run until idle, background
// jobs are waited for and file writes are drained, in that order, so that a command's effects are
// printed before its answer ends. The dump and state helpers only read the view and the last
// frame.
void say(const ordered_json& j) {
  // An indent of -1 keeps the JSON on one line, which a reader going line by line depends on.
  // Bytes that are not valid UTF-8, as a file name or a note may hold, are replaced, where the
  // default handler would throw.
  std::printf("%s\n", j.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  // Through a pipe, stdout is buffered in blocks: without the flush a program waiting for this
  // line before its next command would hang.
  std::fflush(stdout);
}

// Files written or renamed into place below the root, dot-names left out.
class Writes {
 public:
  // Without a folder as root nothing is watched and drain() finds nothing to print. The error_code
  // overloads keep a missing or unreadable folder from throwing.
  explicit Writes(const fs::path& root) : root_(root) {
    // Non-blocking is what lets drain() read until nothing is left; a blocking descriptor would
    // stop the whole driver at the first empty read.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::error_code ec;
    if (fd_ < 0 || !fs::is_directory(root, ec)) return;
    watch(root);
    // An inotify watch covers one directory and not those below it, so each folder already there
    // gets its own.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory(ec)) watch(it->path());
  }
  ~Writes() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One line per file for what happened since the last call: a new note
  // is made and then written in place, one write.
  void drain() {
    if (fd_ < 0) return;
    // Kept for one call only: a file written twice by one command gives one line, and the same
    // file written by the next command gives a line again.
    std::vector<std::string> seen;
    // The buffer is read in place as inotify_event records, so it must have their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero or less means the queue is empty or the read failed; either way the call is done.
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Records vary in length, as the padded name follows the fixed part. The step is taken
        // before the checks below, so that a continue there still moves on to the next record.
        p += sizeof(inotify_event) + e->len;
        auto dir = dirs_.find(e->wd);
        // Events without a name concern the watched folder itself, and a descriptor that is not in
        // the map has no path to report.
        if (dir == dirs_.end() || !e->len) continue;
        fs::path full = dir->second / e->name;
        if (e->mask & IN_ISDIR) {
          // A folder made or moved in while running gets its own watch, so that later writes
          // inside it are seen. Folders are never reported themselves.
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) watch(full);
          continue;
        }
        // IN_CREATE is asked for because of new folders; for a file it comes before the content,
        // so the file counts once it is closed after writing or renamed into place.
        if (!(e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) continue;
        std::string rel = fs::relative(full, root_).generic_string();
        bool hidden = false;
        // Each part of the path is looked at, not just the file name: "f/.tmp/a.md" is left out as
        // "f/.a.md" is. A save that writes a dot-named file and renames it to "a.md" thus gives
        // one line, for "a.md".
        for (auto& part : fs::path(rel))
          if (part.string().starts_with(".")) hidden = true;
        if (hidden || std::find(seen.begin(), seen.end(), rel) != seen.end()) continue;
        seen.push_back(rel);
        say({{"write", rel}});
      }
    }
  }

 private:
  void watch(const fs::path& dir) {
    int wd = inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    // The kernel gives the same descriptor for a folder already watched, so watching one again
    // after a rename replaces its old path here.
    if (wd >= 0) dirs_[wd] = dir;
  }
  fs::path root_;
  int fd_ = -1;
  std::map<int, fs::path> dirs_;
};

// Seconds and nanoseconds stay two whole numbers, as one floating-point number would lose the last
// digits. A tab without a file time gives null.
ordered_json time_json(const std::optional<vault::FileTime>& t) {
  if (!t) return nullptr;
  return ordered_json::array({t->seconds, t->nanoseconds});
}

const char* mode_name(SidebarMode m) {
  switch (m) {
    case SidebarMode::Files: return "files";
    case SidebarMode::Search: return "search";
    case SidebarMode::Tags: return "tags";
  }
  return "files";
}

std::string hex_color(ui::Color c) {
  // Each channel is clamped to 0..1 first, so it fits two hex digits. For example 0.5 is 127.5 of
  // 255, rounds to 128 and prints as "80"; 1.2 prints as "ff".
  auto byte = [](float f) { return int(std::lround(std::clamp(f, 0.f, 1.f) * 255)); };
  return fmt::format("#{:02x}{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
}

// The frame's elements with an id, and its texts under the path of the
// nearest element with one, with their size, weight and colour.
ordered_json dump_frame(const ui::AppWindow& w) {
  const auto& nodes = w.nodes();
  ordered_json out = ordered_json::array();
  for (const ui::FrameNode& n : nodes) {
    const ui::Element& e = *n.element;
    auto bounds = ordered_json::array({e.bounds.x, e.bounds.y, e.bounds.w, e.bounds.h});
    if (e.kind != ui::ElementKind::text) {
      // Boxes without a path are dropped, but the texts inside them are still listed, under an
      // ancestor's path.
      if (!n.path.empty()) out.push_back({{"id", e.id_}, {"path", n.path}, {"bounds", bounds}});
      continue;
    }
    std::string path(n.path);
    // Climbs from parent to parent until one has a path. A negative parent index ends the climb at
    // the root, and the path then stays empty.
    for (int p = n.parent; path.empty() && p >= 0; p = nodes[std::size_t(p)].parent) path = nodes[std::size_t(p)].path;
    std::string shown;
    // A text on a single line has one shaped run; a wrapped one is put together from its lines
    // with a newline between, so the output shows where it was broken.
    if (e.shaped) shown = e.shaped->text;
    else
      for (auto& l : e.wrapped) shown += (shown.empty() ? "" : "\n") + e.text.substr(l.start, l.end - l.start);
    // The first byte's look: its run's where the text has runs.
    ui::TextStyle t = e.style.text;
    // A run overrides just the fields it sets; the others keep the element's own style.
    if (!e.runs.empty()) {
      const ui::TextStyle& first = e.runs.front().style;
      if (first.color) t.color = first.color;
      if (first.weight) t.weight = first.weight;
      if (first.size) t.size = first.size;
      if (first.underline) t.underline = first.underline;
      if (first.underline_color) t.underline_color = first.underline_color;
    }
    // Without a size, or with one that does not resolve, the text counts as 16 px.
    float size = t.size ? t.size->resolve(std::nullopt, 16).value_or(16) : 16;
    out.push_back({{"id", e.id_},
                   {"path", path},
                   {"bounds", bounds},
                   {"text", shown},
                   {"size", size},
                   {"weight", t.weight.value_or(400)},
                   {"color", hex_color(t.color.value_or(ui::Color{}))}});
    if (t.underline.value_or(false))
      out.back()["underline"] = hex_color(t.underline_color.value_or(t.color.value_or(ui::Color{})));
  }
  return {{"elements", out}};
}

// Parts that are not open, such as the switcher, the title edit or the vault, are null and not
// left out, so each answer has the same keys.
ordered_json state_json(const VaultView& v, ui::AppWindow& w) {
  ui::App& app = w.app();
  ordered_json tabs = ordered_json::array();
  for (auto& t : v.tabs)
    tabs.push_back({{"path", t.path},
                    {"text", t.text},
                    {"dirty", t.dirty},
                    {"conflict", t.conflict},
                    {"editing", t.editing},
                    {"edit_count", t.edit_count},
                    {"back", t.back},
                    {"forward", t.forward},
                    {"file_time", time_json(t.file_time)},
                    {"folded", t.folded}});
  ordered_json hits = ordered_json::array();
  for (auto& h : v.search_hits) hits.push_back({{"path", h.path}, {"snippet", h.snippet}, {"line", h.line}});
  ordered_json switcher = nullptr;
  if (v.switcher_input) {
    // The rows are computed from the query as it stands now, not taken from the last frame.
    auto [query, rows] = switcher_matches(v);
    ordered_json rj = ordered_json::array();
    for (auto& r : rows) rj.push_back({{"path", r.path}, {"name", r.name}, {"folder", r.folder}, {"modified", r.modified}});
    switcher = {{"query", query}, {"pick", v.switcher_pick}, {"rows", rj}};
  }
  ordered_json title = nullptr;
  if (v.title_edit) title = {{"path", v.title_edit->path}, {"text", v.title_edit->input.read(app).text()}};
  ordered_json focus = nullptr;
  auto focused = [&](const ui::Entity<kit::TextInput>& in) { return w.is_focused(in.read(app).focus_handle()); };
  // The checks run in order and the first match wins, the view's own handle before its inputs.
  // Focus anywhere else, or nowhere, leaves null.
  if (w.is_focused(v.focus_handle)) focus = "view";
  else if (v.search_input && focused(*v.search_input)) focus = "search";
  else if (v.switcher_input && focused(*v.switcher_input)) focus = "switcher";
  else if (v.title_edit && focused(v.title_edit->input)) focus = "title";
  else
    for (std::size_t i = 0; i < v.tabs.size(); i++)
      if (v.tabs[i].editor && focused(*v.tabs[i].editor)) focus = "editor " + std::to_string(i);
  ordered_json list = ordered_json::array();
  for (auto& p : vault_list(app)) list.push_back(p.string());
  return {{"state",
           {{"vault", v.vault ? ordered_json(v.vault->root.string()) : ordered_json(nullptr)},
            {"notice", v.notice ? ordered_json(*v.notice) : ordered_json(nullptr)},
            {"revision", v.revision},
            {"mode", mode_name(v.sidebar_mode)},
            {"active", v.active_index},
            {"tabs", tabs},
            {"search", {{"text", v.search_input ? v.search_input->read(app).text() : ""}, {"hits", hits}}},
            {"switcher", switcher},
            {"title_edit", title},
            {"expanded", v.expanded_folders},
            {"focus", focus},
            {"vault_list", list},
            {"frames", w.frames()},
            {"builds", w.builds()}}}};
}

const char* span_kind_name(const vault::md::SpanKind& k) {
  // Picked by the variant's index, so the names must stand in the order of SpanKind's
  // alternatives; a new alternative needs its name at the same place.
  static constexpr const char* names[] = {"Bold", "Italic", "Strike", "Code", "Highlight", "Hyperlink", "WikiLink", "Tag"};
  return names[k.v.index()];
}

// Where bytes [start, end) of a laid-out text were drawn: from the start's
// caret to the end's on the start's line.
ordered_json range_bounds(const ui::Element& e, std::size_t start, std::size_t end) {
  // An element without a line height of its own uses its full height, which suits a text of one
  // line.
  float y = e.bounds.y, h = e.line_height > 0 ? e.line_height : e.bounds.h;
  float x0 = 0, x1 = 0;
  if (e.shaped) {
    x0 = e.shaped->x_for_index(start);
    x1 = e.shaped->x_for_index(end);
  } else {
    for (std::size_t i = 0; i < e.wrapped.size(); i++) {
      const ui::WrappedLine& l = e.wrapped[i];
      // Both ends count as part of the line, so an offset where one line ends and the next begins
      // is put on the earlier one.
      if (start < l.start || start > l.end) continue;
      x0 = l.line->x_for_index(start - l.start);
      // A span that runs on to the next line is cut at this line's end. With a line of bytes 0 to
      // 10 and a span of 5 to 14, the box goes from the caret at 5 to the caret at 10.
      x1 = l.line->x_for_index(std::min(end, l.end) - l.start);
      y = e.bounds.y + float(i) * h;
      break;
    }
  }
  return ordered_json::array({e.bounds.x + x0, y, x1 - x0, h});
}

// Drops the two alpha digits: "#80ff00ff" becomes "#80ff00".
std::string rgb_hex(ui::Color c) { return hex_color(c).substr(0, 7); }

ordered_json palette_json(const Palette& p) {
  ordered_json out = ordered_json::object();
  // The fields by their names, as the views ask for them.
  for (const char* name : {"background", "sidebar", "panel", "border", "hover", "selection", "text", "muted_text",
                           "faint_text", "accent", "focus", "teal", "agent", "teal_text", "teal_dim", "success",
                           "attention", "error", "error_text", "coordinator", "worker", "teammate", "subagent"})
    if (auto h = palette_role(p, name)) out[name] = rgb_hex(color_of(*h));
  return out;
}

struct Options {
  ui::Size size{1100, 700};
  std::optional<fs::path> root;
  std::optional<std::string> note;
  bool editing = false, graph = false;
};

// Nothing is returned for an unknown option, an option lacking its value or a bad size; main then
// prints the usage and exits with 2.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      // Moves i past the value, so the loop does not read it as an option. A final "--root" with
      // nothing after it is refused.
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--editing") o.editing = true;
    else if (a == "--graph") o.graph = true;
    else if (a == "--root") {
      auto v = next();
      if (!v) return std::nullopt;
      o.root = *v;
    } else if (a == "--note") {
      auto v = next();
      if (!v) return std::nullopt;
      o.note = *v;
    } else if (a == "--size") {
      auto v = next();
      float w = 0, h = 0;
      // Both numbers must be read and be above zero: "1200x800" gives two, while "1200" gives one
      // and is refused.
      if (!v || std::sscanf(v->c_str(), "%fx%f", &w, &h) != 2 || w <= 0 || h <= 0) return std::nullopt;
      o.size = {w, h};
    } else {
      return std::nullopt;
    }
  }
  return o;
}

class Driver {
 public:
  // The watches are set before the view exists, so that files written while it is being made are
  // reported too.
  explicit Driver(const Options& o) : writes_(o.root.value_or("")) {
    t_.app.set_global(UiPoster{t_.exec.poster()});
    // The view's warnings (what it could not save as it went) as lines of their own.
    set_log_tap([](Level level, std::string_view target, std::string_view message) {
      // Levels grow less severe as they go up, so this lets warnings and errors through and
      // nothing chattier.
      if (target == kLogTarget && level <= Level::Warn) say({{"log", {{"level", level == Level::Warn ? "warn" : "error"}, {"message", message}}}});
    });
    start_app(t_.app);
    listen<workspace::CloseWindow>();
    listen<workspace::NewSession>();
    listen<workspace::OpenProject>();
    listen<workspace::SaveProject>();
    listen<workspace::OpenVault>();
    // The view needs the window and the window draws the view, so the window opens first and draws
    // an empty div until view_ is set. The same branch serves after the close command.
    window_ = &t_.open(
        [this](ui::AppWindow& w) { return view_ ? render_vault_view(*view_, w) : ui::div(); }, o.size);
    view_ = new_vault_view(o.root, o.note, o.editing, o.graph, *window_, t_.exec);
    view_->update(t_.app, [](VaultView& v, Cx&) {
      // Wraps the usual prompt: the question is printed first and then really shown, so that the
      // answer command can press its buttons. The JSON copies the strings before they are moved
      // on.
      v.prompt = [](ui::AppWindow& w, ui::Executor& e, ui::PromptLevel level, std::string message, std::string detail,
                    std::vector<std::string> buttons) {
        const char* levels[] = {"info", "warning", "critical"};
        say({{"prompt",
              {{"level", levels[int(level)]}, {"message", message}, {"detail", detail}, {"buttons", buttons}}}});
        return ui::prompt(w, e, level, std::move(message), std::move(detail), std::move(buttons));
      };
    });
    // What the start itself causes is waited for and printed here, so none of it lands in the
    // first command's output.
    t_.run_until_idle();
    settle();
    writes_.drain();
    table();
  }

  // Standard input's commands, each followed by the frame and the writes
  // it made, until the input ends or one says quit.
  void serve() {
    loop_.serve(std::cin, [this](const CommandLine& line) {
      // The error is held back until the frame, the jobs and the writes are done, so a command
      // that fails still reports what it changed.
      std::string err = commands_.run(line);
      t_.run_until_idle();
      settle();
      writes_.drain();
      return err;
    });
  }

 private:
  template <class A>
  void listen() {
    t_.app.on_action<A>([](const A&, ui::App&) { say({{"dispatched", std::string(A::action_name)}}); });
  }

  // The view's scans of the disk and its searches run in jobs: their
  // answers are part of the command that asked for them. So is the app's
  // look for kelm at start: its answer redraws the window, which a busy
  // machine would otherwise let fall into a later command.
  void settle() {
    // A real clock, since the jobs run in real time while the app's own clock moves only by
    // advance. After a minute the wait ends without an error and the command goes on with what
    // there is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto busy = [&] {
      if (const auto* p = t_.app.try_global<Projects>(); p && p->checking) return true;
      if (!view_) return false;
      const VaultView& v = view_->read(t_.app);
      return v.scan_pending || v.search.pending || (v.graph && v.graph->pending);
    };
    while (busy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Lets the main loop take in finished jobs. That may start another job, which is why busy()
      // is asked again on each turn.
      t_.run_until_idle();
    }
  }

  // Runs f on the view; an error when it was closed.
  template <class F>
  std::string with_view(F f) {
    // Checked on each call, as the close command may have removed the view while input still comes
    // in.
    if (!view_) return "the view is closed";
    std::string err;
    view_->update(t_.app, [&](VaultView& v, Cx& cx) { err = f(v, cx); });
    return err;
  }

  // Gives nothing for an unknown name, a closed view or an input that is not open at the moment.
  std::optional<ui::Entity<kit::TextInput>> input_named(const std::string& which) {
    if (!view_) return std::nullopt;
    const VaultView& v = view_->read(t_.app);
    if (which == "search") return v.search_input;
    if (which == "switcher") return v.switcher_input;
    if (which == "title" && v.title_edit) return v.title_edit->input;
    return std::nullopt;
  }

  std::string call(const CommandLine& l) {
    const std::string op = l.arg(0);
    auto flag = [&](std::size_t i) { return l.arg(i) == "new"; };
    // stoull throws on a word that is not a number; commands_.failed turns such an exception into
    // a "bad argument" message.
    auto index = [&](std::size_t i) { return static_cast<std::size_t>(std::stoull(l.arg(i))); };
    // An empty string means success. jump_to_heading and reload_tab_text are given no context, so
    // the view is told to redraw here.
    return with_view([&](VaultView& v, Cx& cx) -> std::string {
      if (op == "open_note") open_note(v, l.arg(1), flag(2), cx);
      else if (op == "close_tab_index") close_tab_index(v, index(1), cx);
      else if (op == "step_tab_history") step_tab_history(v, l.arg(1) == "forward" ? Direction::Forward : Direction::Back, cx);
      else if (op == "jump_to_heading") jump_to_heading(v, l.after_word(1)), cx.notify();
      else if (op == "follow_link") {
        // The target is the rest of the line (a heading may hold blanks), less a last word "new".
        std::string target = l.after_word(2);
        // Needs four words, so "follow_link a.md new" follows a link to a note called "new". With
        // "follow_link a.md Hub#Big plan new" the last four characters go, leaving "Hub#Big plan"
        // for a new tab.
        bool new_tab = l.arg_count() > 3 && target.ends_with(" new");
        if (new_tab) target.resize(target.size() - 4);
        follow_link(v, l.arg(1), vault::md::parse_wiki_target(target), new_tab, cx);
      }
      else if (op == "pick_switcher_entry") pick_switcher_entry(v, flag(1), cx);
      else if (op == "move_switcher_pick") move_switcher_pick(v, std::stoi(l.arg(1)), cx);
      else if (op == "dismiss_overlays") dismiss_overlays(v, cx);
      else if (op == "save_tab_text") save_tab_text(v, l.arg(1), cx);
      else if (op == "flush_dirty_tabs") flush_dirty_tabs(v);
      else if (op == "poll_vault") poll_vault(v, cx);
      else if (op == "reload_tab_text") reload_tab_text(v, index(1)), cx.notify();
      else if (op == "resolve_conflict") resolve_conflict(v, cx);
      else if (op == "create_note_here") create_note_here(v, l.after_word(1), cx);
      else if (op == "open_daily_note") open_daily_note(v, cx);
      else if (op == "ensure_tab_editor") {
        // Checked here so that a wrong index is answered with an error and does not reach the
        // tabs.
        if (index(1) >= v.tabs.size()) return "no tab " + l.arg(1);
        ensure_tab_editor(v, index(1), cx);
      } else if (op == "toggle_mode") toggle_mode(v, cx);
      else if (op == "begin_title_edit") begin_title_edit(v, cx);
      else if (op == "commit_title_edit") commit_title_edit(v, l.after_word(1), cx);
      else if (op == "confirm_delete_note") confirm_delete_note(v, cx);
      else if (op == "open_switcher") open_switcher(v, cx);
      else if (op == "set_search_query") set_search_query(v, l.after_word(1), cx);
      else if (op == "activate") {
        // An index past the last tab leaves the active one as it is, without an error.
        if (index(1) < v.tabs.size()) v.active_index = index(1);
        cx.notify();
      } else return "unknown operation " + op;
      return {};
    });
  }

  // lo and hi bound the number of words after the command's name. The handlers keep this, which
  // holds because the table is a member of the same Driver.
  void table() {
    commands_.unknown = [](const CommandLine& l) { return ui::test::unknown_command(l); };
    commands_.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
    auto add = [&](std::string name, std::string usage, std::size_t lo, std::size_t hi,
                   std::function<std::string(const CommandLine&)> run) {
      commands_.add(std::move(name), std::move(usage), lo, hi, std::move(run));
    };
    add("key", "K", 1, 1, [this](const CommandLine& l) { return t_.key(l.arg(0), window_), std::string(); });
    add("click", "ID [ctrl]", 1, 2, [this](const CommandLine& l) -> std::string {
      // The place comes from the last frame, so an element that a list has not built because it is
      // out of view cannot be clicked.
      auto b = window_->bounds_of(l.arg(0));
      if (!b) return "no element " + l.arg(0);
      if (l.arg_count() == 2 && l.arg(1) != "ctrl") return "not a modifier: " + l.arg(1);
      std::uint8_t mods = l.arg_count() == 2 ? ui::mod_control : 0;
      // The element's centre: a box at 10, 20 of size 100 by 30 is clicked at 60, 35.
      ui::Point p{b->x + b->w / 2, b->y + b->h / 2};
      // The move comes first so that the pointer is over the element before the press. The loop
      // runs after each event, so the next one meets whatever the last one changed.
      for (auto kind : {ui::PointerEvent::move, ui::PointerEvent::down, ui::PointerEvent::up}) {
        t_.platform.send_pointer(0, {kind, ui::MouseButton::left, p, mods});
        t_.run_until_idle();
      }
      return {};
    });
    // A press and a release on their own, at window coordinates.
    for (auto [name, kind] : {std::pair{"press", ui::PointerEvent::down}, std::pair{"release", ui::PointerEvent::up}})
      add(name, "X Y [ctrl]", 2, 3, [this, kind](const CommandLine& l) -> std::string {
        if (l.arg_count() == 3 && l.arg(2) != "ctrl") return "not a modifier: " + l.arg(2);
        std::uint8_t mods = l.arg_count() == 3 ? ui::mod_control : 0;
        ui::Point p{std::stof(l.arg(0)), std::stof(l.arg(1))};
        // Press and release each move the pointer first, so a press at one point and a release at
        // another act as a drag.
        for (auto k : {ui::PointerEvent::move, kind}) {
          t_.platform.send_pointer(0, {k, ui::MouseButton::left, p, mods});
          t_.run_until_idle();
        }
        return std::string();
      });
    // The wheel over the element's centre: a negative DY scrolls down.
    add("wheel", "ID DY", 2, 2, [this](const CommandLine& l) -> std::string {
      if (!t_.scroll(l.arg(0), {0, std::stof(l.arg(1))}, window_)) return "no element " + l.arg(0);
      return {};
    });
    add("spans", "ID", 1, 1, [this](const CommandLine& l) -> std::string {
      if (!view_) return "the view is closed";
      auto drawn = view_->read(t_.app).drawn_texts;
      auto it = drawn->find(l.arg(0));
      if (it == drawn->end()) return "no inline text " + l.arg(0);
      // The spans come from the view's record and their places from the frame, so the text has to
      // be found in both.
      const ui::Element* text = text_under(l.arg(0));
      if (!text) return "no text under " + l.arg(0);
      ordered_json spans = ordered_json::array();
      for (const auto& s : it->second.spans)
        spans.push_back({{"kind", span_kind_name(s.kind)},
                         {"start", s.start},
                         {"end", s.end},
                         {"bounds", range_bounds(*text, s.start, s.end)}});
      say({{"spans", spans}});
      return std::string();
    });
    // The graph tab's layout once its job has laid out the current revision.
    add("graph", "", 0, 0, [this](const CommandLine&) -> std::string {
      if (!view_) return "the view is closed";
      // Longer than the wait in settle(), as the layout of a large vault can take its time; it too
      // runs on the real clock.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      for (;;) {
        const VaultView& v = view_->read(t_.app);
        const NoteTab* t = v.active_tab();
        if (!t || !t->is_graph() || !v.vault) return "no graph tab";
        // A layout of an older revision may still be in the cache, so its presence alone is not
        // enough: its revision must match the view's.
        if (v.graph->cache && v.graph->cache->revision == v.revision) break;
        if (std::chrono::steady_clock::now() > deadline) return "the graph was not laid out";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asks for a new frame on each turn, then lets the loop draw it and take in the job's
        // result.
        window_->refresh();
        t_.run_until_idle();
      }
      const GraphCache& g = *view_->read(t_.app).graph->cache;
      ordered_json positions = ordered_json::array(), edges = ordered_json::array();
      for (auto p : g.positions) positions.push_back({p.x, p.y});
      for (auto [a, b] : g.edges) edges.push_back({a, b});
      say({{"graph",
            {{"nodes", g.nodes},
             {"edges", edges},
             {"positions", positions},
             {"degrees", g.degrees},
             {"iterations", g.iterations}}}});
      return std::string();
    });
    add("palette", "", 0, 0, [this](const CommandLine&) {
      say({{"palette", palette_json(palette(t_.app))}});
      return std::string();
    });
    // Sends the whole rest of the line as typing to whatever has the focus, while edit and input
    // replace an editor's text in one go.
    add("type", "TEXT", 1, ui::test::kAnyCount,
        [this](const CommandLine& l) { return t_.type(l.after_word(0), window_), std::string(); });
    // No words are needed: a bare "edit" empties the note.
    add("edit", "TEXT", 0, ui::test::kAnyCount, [this](const CommandLine& l) {
      std::string text = l.after_word(0);
      std::optional<ui::Entity<kit::TextInput>> editor;
      std::string err = with_view([&](VaultView& v, Cx& cx) -> std::string {
        NoteTab* t = v.active_tab();
        if (!t || t->is_graph()) return "no note tab";
        // Makes sure the active tab has an editor, so edit works on a note that is only being
        // read. The text is set after the view's own update has ended.
        editor = ensure_tab_editor(v, v.active_index, cx);
        return {};
      });
      if (!err.empty()) return err;
      editor->update(t_.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(text, c); });
      return std::string();
    });
    add("input", "search|switcher|title TEXT", 1, ui::test::kAnyCount, [this](const CommandLine& l) {
      auto in = input_named(l.arg(0));
      if (!in) return "no " + l.arg(0) + " input";
      std::string text = l.after_word(1);
      in->update(t_.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(text, c); });
      return std::string();
    });
    add("enter", "[secondary]", 0, 1, [this](const CommandLine& l) {
      t_.key(l.arg(0) == "secondary" ? "shift-enter" : "enter", window_);
      return std::string();
    });
    add("blur", "", 0, 0, [this](const CommandLine&) {
      // Takes the focus from every input, so that whatever the view does on losing it happens
      // within this command.
      window_->blur();
      window_->refresh();
      return std::string();
    });
    add("call", "OP ARGS…", 1, ui::test::kAnyCount, [this](const CommandLine& l) { return call(l); });
    add("answer", "N|none", 1, 1, [this](const CommandLine& l) {
      if (l.arg(0) == "none") return t_.key("escape", window_), std::string();
      // Buttons are found by the number in their element id, so "answer 0" clicks
      // "prompt-button-0"; "none" dismisses the question with Escape.
      return t_.click("prompt-button-" + l.arg(0), window_) ? std::string() : "no prompt button " + l.arg(0);
    });
    add("advance", "MS", 1, 1, [this](const CommandLine& l) {
      long ms = std::stol(l.arg(0));
      if (ms < 0) return std::string("MS must not be negative");
      // One millisecond at a time would be exact but slow; the timers of
      // the view are whole multiples of 100 ms apart.
      t_.exec.advance(ui::Millis(ms));
      t_.run_until_idle();
      settle();
      return std::string();
    });
    add("resize", "W H", 2, 2, [this](const CommandLine& l) {
      t_.platform.resize(0, {std::stof(l.arg(0)), std::stof(l.arg(1))});
      return std::string();
    });
    add("dump", "", 0, 0, [this](const CommandLine&) {
      say(dump_frame(*window_));
      return std::string();
    });
    add("shot", "FILE.png", 1, 1, [this](const CommandLine& l) {
      auto r = ui::test::TestApp::shot(*window_, l.arg(0));
      return r ? std::string() : r.error().message();
    });
    add("state", "", 0, 0, [this](const CommandLine&) {
      if (!view_) return std::string("the view is closed");
      say(state_json(view_->read(t_.app), *window_));
      return std::string();
    });
    add("close", "", 0, 0, [this](const CommandLine&) {
      // Drops the driver's handle to the view and draws the empty window. Commands that need the
      // view answer with an error from here on.
      view_.reset();
      window_->refresh();
      return std::string();
    });
    add("quit", "", 0, 0, [this](const CommandLine&) {
      t_.app.quit();
      loop_.quit();
      return std::string();
    });
  }

  // The first text element drawn inside the element with this id.
  const ui::Element* text_under(const std::string& id) const {
    const auto& nodes = window_->nodes();
    for (std::size_t i = 0; i < nodes.size(); i++) {
      if (nodes[i].element->id_ != id) continue;
      // Nodes are stored parent first, and end is the index just past an element's last
      // descendant: one at 4 with an end of 9 holds nodes 5 to 8. If the first element with this
      // id has no text, the search goes on to the next.
      for (std::size_t j = i + 1; j < nodes[i].end && j < nodes.size(); j++)
        if (nodes[j].element->kind == ui::ElementKind::text) return nodes[j].element;
    }
    return nullptr;
  }

  // Declared first and so destroyed last: the window, the view and the loop all lean on the app
  // and the executor it holds.
  ui::test::TestApp t_;
  Writes writes_;
  ui::AppWindow* window_ = nullptr;
  std::optional<VaultViewEntity> view_;
  ui::test::CommandTable commands_;
  ui::test::DriverLoop loop_{t_.exec};
};

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr, "usage: desk-vault-view [--size WxH] [--root DIR] [--note N] [--editing] [--graph]\n");
    return 2;
  }
  Driver d(*o);
  d.serve();
  return 0;
}
