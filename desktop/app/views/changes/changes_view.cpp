/*
 * Reads a pane's git status and both diffs in a background job, and collects line notes until they
 * are sent as one draft text. refresh_changes numbers a read and spawns it, read_changes talks to
 * the machine without touching the view, and apply_changes_answer puts the result into the view if
 * no newer read has landed. For notes, open_note_editor sets up the input, keep_note turns its
 * text into a stored note, and send_notes joins the notes and emits them as NotesToCompose.
 * Functions that change what is displayed end with cx.notify().
 */
#include "desktop/app/views/changes/changes_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/agent_text.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"

namespace varlith::changes {

namespace kc = varlith::core;
namespace ev = kit::input_event;
using workspace::api::await_job;

// The entity is created before the first refresh because the read needs a weak handle to it. The
// pane is left empty, so that read has to find it. The view stores a plain pointer to exec, which
// must outlive it.
ChangesViewEntity new_changes_view(std::string machine_name, std::string session, std::uint64_t window,
                                   core::Connector connector, ui::App& app, ui::Executor& exec) {
  ChangesView v;
  v.machine_name = std::move(machine_name);
  v.session = std::move(session);
  v.window = window;
  v.connector = std::move(connector);
  v.focus_handle = app.focus_handle();
  v.exec = &exec;
  auto e = app.create<ChangesView>(std::move(v));
  e.update(app, [](ChangesView& self, Cx& cx) { refresh_changes(self, cx); });
  return e;
}

void refresh_changes(ChangesView& v, Cx& cx) {
  // Incremented before use, so the first read is number 1 and passes the check against
  // read_applied, which starts at 0.
  std::uint64_t seq = ++v.reads_started;
  // The lambda captures nothing and takes everything as parameters: a coroutine's parameters are
  // kept in its frame, while captures would live in the closure, which is gone once this function
  // returns.
  auto task = [](ui::Executor& exec, ui::App& app, ui::WeakEntity<ChangesView> weak, std::uint64_t seq,
                 kc::Task<kc::Result<ChangesAnswer>> job) -> ui::Task {
    auto r = co_await await_job(exec, std::move(job));
    weak.update(app, [&](ChangesView& self, Cx& c) { apply_changes_answer(self, seq, std::move(r), c); });
  };
  // Finished tasks are cleared out when the next read starts, so the list does not grow with each
  // refresh. Reads still running are kept, and several may overlap.
  std::erase_if(v.tasks, [](const ui::Task& t) { return t.done(); });
  v.tasks.push_back(v.exec->spawn(
      task(*v.exec, cx.app(), cx.weak_entity(), seq, read_changes(v.pane, v.session, v.connector, v.window))));
}

// Takes its arguments by value, since the coroutine is suspended across requests and must not
// refer back into the view. The first request that fails ends the read with its error, except for
// the version check.
kc::Task<kc::Result<ChangesAnswer>> read_changes(std::string pane, std::string session, kc::Connector connector,
                                                 std::uint64_t window) {
  auto t = co_await kc::connect_target(connector, false);
  if (!t) co_return kc::fail(t.error());
  auto version = co_await kc::get_version(*t);
  // A version request that fails is answered as TooOld too, not as an error.
  if (!version || version->git == 0) co_return ChangesAnswer{"", load::TooOld{}};
  // The pane is looked up only while the view has none. Once a read has found one, later reads
  // stay on it, even if another pane becomes active.
  if (pane.empty()) {
    auto panes = co_await kc::get_panes(*t, session);
    if (!panes) co_return kc::fail(panes.error());
    const kc::mux::PaneInfo* found = nullptr;
    // Prefers the active pane of the requested window. If there is none, the loop below takes the
    // first active pane in the session: asked for window 3 with active panes only in 0 and 1, it
    // takes whichever is listed first.
    for (auto& p : *panes)
      if (p.active && p.window == static_cast<std::int64_t>(window)) {
        found = &p;
        break;
      }
    if (!found)
      for (auto& p : *panes)
        if (p.active) {
          found = &p;
          break;
        }
    if (!found) co_return kc::fail("No pane in that window.");
    // Copied here because found points into panes, which ends with this block.
    pane = found->id;
  }
  auto status = co_await kc::get_git_status(*t, pane);
  if (!status) co_return kc::fail(status.error());
  if (auto* no = std::get_if<kc::answers::NotACheckout>(&*status)) co_return ChangesAnswer{pane, load::NotGit{no->cwd}};
  load::Loaded loaded{std::get<git::GitStatus>(std::move(*status)), {}, {}};
  // Unstaged first, then staged. Each diff is its own request and can itself answer that the
  // folder is not a checkout, so that case is checked again here.
  for (bool staged : {false, true}) {
    auto d = co_await kc::get_git_diff(*t, pane, staged);
    if (!d) co_return kc::fail(d.error());
    if (auto* no = std::get_if<kc::answers::NotACheckout>(&*d)) co_return ChangesAnswer{pane, load::NotGit{no->cwd}};
    (staged ? loaded.staged : loaded.unstaged) = std::get<git::GitDiff>(std::move(*d));
  }
  co_return ChangesAnswer{pane, std::move(loaded)};
}

namespace {
bool has_file(const git::GitDiff& d, const std::string& path) {
  return std::any_of(d.files.begin(), d.files.end(), [&](const git::DiffFile& f) { return f.path == path; });
}
}  // namespace

// Sequence numbers decide what lands: after read 2 is applied, read 1 is ignored, whatever it
// holds. A missing answer is treated as the failure "stopped".
void apply_changes_answer(ChangesView& v, std::uint64_t seq, std::optional<kc::Result<ChangesAnswer>> answer, Cx& cx) {
  // Reads are not serialised: an older one that lands last is dropped.
  if (seq <= v.read_applied) return;
  // Recorded before the result is examined, so a failed read also shuts out older ones.
  v.read_applied = seq;
  kc::Result<ChangesAnswer> r = answer ? std::move(*answer) : kc::Result<ChangesAnswer>(kc::fail("stopped"));
  if (!r) {
    v.load = load::Failed{shown_text(r.error().text)};
  } else if (std::holds_alternative<load::TooOld>(r->found)) {
    // The pane is left alone here, as this answer's pane is empty.
    v.load = load::TooOld{};
  } else {
    v.pane = std::move(r->pane);
    // The answer's variant has fewer alternatives than v.load, so the one it holds is moved across
    // by its own type.
    std::visit([&](auto& x) { v.load = std::move(x); }, r->found);
  }
  auto* loaded = std::get_if<load::Loaded>(&v.load);
  if (!loaded) {
    // The selection does not survive a failed read; the next successful one starts again from the
    // first file.
    v.selected.reset();
  } else if (!v.selected || !has_file(v.selected_staged ? loaded->staged : loaded->unstaged, *v.selected)) {
    // Reset first, so that nothing stays selected when both sides are empty.
    v.selected.reset();
    if (!loaded->staged.files.empty()) {
      v.selected_staged = true;
      v.selected = loaded->staged.files.front().path;
    } else if (!loaded->unstaged.files.empty()) {
      v.selected_staged = false;
      v.selected = loaded->unstaged.files.front().path;
    }
  }
  cx.notify();
}

// Does not check the path against the loaded diffs. If it is not there, the next applied read
// replaces the selection.
void select_changed_file(ChangesView& v, bool staged, const std::string& path, Cx& cx) {
  v.selected_staged = staged;
  v.selected = path;
  cx.notify();
}

// ---- Notes

bool same_line(const LineNote& n, bool staged, std::string_view path, std::optional<std::uint32_t> old_line,
               std::optional<std::uint32_t> new_line) {
  // Both numbers must match, including absent ones: a context line with old 4 and new 5 is not the
  // same line as a removed line with old 4 only.
  return n.staged == staged && n.path == path && n.old_line == old_line && n.new_line == new_line;
}

// Starts from the text of the note already on that line, if there is one. An editor that was open
// elsewhere is replaced, and its text is not kept.
void open_note_editor(ChangesView& v, bool staged, const std::string& path, const git::DiffLine& line,
                      ui::AppWindow& window, Cx& cx) {
  std::optional<std::string> prefill;
  for (auto& n : v.notes)
    if (same_line(n, staged, path, line.old_line, line.new_line)) {
      prefill = n.text;
      break;
    }
  kit::TextInputOptions o;
  o.placeholder = "Note for the agent · Enter keeps it, empty removes it";
  auto input = cx.app().create<kit::TextInput>(cx.app(), o);
  if (prefill) input.update(cx.app(), [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(*prefill, c); });
  window.focus(input.read(cx.app()).focus_handle());
  // Neither keep_note nor close_note_editor drops the Enter subscription, so the previous editor's
  // is removed here before the new one is added.
  v.note_subscriptions.clear();
  v.note_subscriptions.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
      input, [](ChangesView& self, const ev::Enter&, Cx& c) { keep_note(self, c); }));
  v.editor = NoteEditor{path, "", line.old_line, line.new_line, staged, std::move(input)};
  cx.notify();
}

// The editor is taken out of the view first, so a second call finds none and does nothing.
void keep_note(ChangesView& v, Cx& cx) {
  if (!v.editor) return;
  NoteEditor e = std::move(*v.editor);
  v.editor.reset();
  std::string text(kc::trim_unicode_space(without_controls(e.input.read(cx.app()).text())));
  // Removing the old note before adding the new one means one note per line and puts an edited
  // note last. With empty text only the removal happens.
  std::erase_if(v.notes, [&](const LineNote& n) { return same_line(n, e.staged, e.path, e.old_line, e.new_line); });
  if (!text.empty()) v.notes.push_back(LineNote{e.path, std::move(text), e.old_line, e.new_line, e.staged});
  cx.notify();
}

void close_note_editor(ChangesView& v, Cx& cx) {
  v.editor.reset();
  cx.notify();
}

// Compares the whole note, text included, so a copy taken before an edit no longer matches.
void remove_note(ChangesView& v, const LineNote& note, Cx& cx) {
  std::erase(v.notes, note);
  cx.notify();
}

std::string diff_line_ref(const LineNote& n) {
  // Every control becomes "?", so a file name with a line feed adds no
  // line to the draft.
  std::string path;
  for (std::size_t i = 0; i < n.path.size(); i++) {
    auto c = static_cast<unsigned char>(n.path[i]);
    // The controls U+0080 to U+009F are two bytes in UTF-8, C2 followed by 80 to 9F. The pair
    // becomes one "?" and its second byte is skipped; other bytes from 80 up pass through, so
    // accented letters stay whole.
    if (c == 0xC2 && i + 1 < n.path.size() && static_cast<unsigned char>(n.path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(n.path[i + 1]) < 0xA0) {
      path += '?';
      i++;
    } else {
      path += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
  }
  path = shown_text(path);
  // The new number wins when both are present: old 4 and new 5 give ":5".
  if (n.new_line) return fmt::format("{}:{}", path, *n.new_line);
  if (n.old_line) return fmt::format("{}:{} (old)", path, *n.old_line);
  return path;
}

// Works on its own copy, so sorting and dropping blank notes leaves the view's list as it was.
std::string notes_text(std::vector<LineNote> notes) {
  std::erase_if(notes, [](const LineNote& n) { return kc::trim_unicode_space(n.text).empty(); });
  auto line_of = [](const LineNote& n) -> std::optional<std::uint32_t> { return n.new_line ? n.new_line : n.old_line; };
  // Stable, so notes with equal path and number, such as a staged and an unstaged one on b:3, stay
  // in the order they were kept.
  std::stable_sort(notes.begin(), notes.end(), [&](const LineNote& a, const LineNote& b) {
    if (a.path != b.path) return a.path < b.path;
    return line_of(a) < line_of(b);  // none before every number
  });
  std::string out;
  for (auto& n : notes) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} — {}", diff_line_ref(n), kc::trim_unicode_space(n.text));
  }
  return out;
}

void send_notes(ChangesView& v, Cx& cx) {
  // Text still in an open editor is kept first, so it goes out with the rest.
  if (v.editor) keep_note(v, cx);
  std::string text = notes_text(v.notes);
  if (text.empty()) return;
  v.notes.clear();
  cx.emit(NotesToCompose{std::move(text)});
  cx.notify();
}

}  // namespace varlith::changes
