// The composer's state and what its keys, buttons, drops and background
// answers do to it.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/app/shell/list_filters.hpp"

namespace varlith::compose {

namespace {

using namespace std::chrono_literals;
namespace st = attachment_state;

// Set by insert_into_draft when text does not fit, and again by insert_text_file, which cuts a
// long file before insert_into_draft can measure it.
constexpr std::string_view kFull = "The draft holds 64 KB; the rest was left out.";

// A function rather than a running task, so api_job can call it a second time with another target.
template <class T>
using Request = std::function<core::Task<core::Result<T>>(core::ApiTarget)>;

// A target that has gone stale answers a bare 401: one retry with a fresh one.
template <class T>
core::Task<core::Result<T>> api_job(core::Connector connector, Request<T> request) {
  auto target = co_await core::connect_target(connector, false);
  if (!target) co_return core::fail(target.error());
  auto first = co_await request(*target);
  // Success and errors other than a 401 go straight back. An error without a status is unequal to
  // 401 too, so a failed connection is not retried.
  if (first || first.error().status != std::optional<std::uint16_t>(401)) co_return first;
  auto fresh = co_await core::connect_target(connector, true);
  if (!fresh) co_return core::fail(fresh.error());
  // The second answer is final, even if it is another 401, so a refused request cannot loop.
  co_return co_await request(*fresh);
}

// The request on the worker pool; `apply` on the UI thread with the view,
// unless the view went first. A job that ends without an answer reads
// "stopped".
template <class T, class Apply>
void spawn_api_job(ComposeView& v, Cx& cx, Request<T> request, Apply apply) {
  // Without services no job starts and `apply` is not called.
  if (!v.host.services) return;
  api::run_job_or_dropped(
      *v.host.services, cx.app(), cx.weak_entity(), api_job<T>(v.connector, std::move(request)),
      [apply](ComposeView& self, core::Result<T> r, Cx& c) { apply(self, std::move(r), c); },
      [apply](ComposeView& self, Cx& c) { apply(self, core::Result<T>(core::fail("stopped")), c); });
}

// The input is an entity of its own, so changes to it run through its own update, which gives `f`
// the input's context and not the composer's.
void with_input(ComposeView& v, ui::App& app, const std::function<void(kit::TextInput&, ui::Context<kit::TextInput>&)>& f) {
  v.input.update(app, f);
}

// Failed and uploaded attachments do not count: one that failed may stay in the list without
// holding back a send.
bool uploading(const ComposeView& v) {
  return std::any_of(v.attachments.begin(), v.attachments.end(),
                     [](const Attachment& a) { return std::holds_alternative<st::Uploading>(a.state); });
}

// The pointer leads into v.attachments, so use it before the list changes. Null means the
// attachment was removed in the meantime.
Attachment* attachment(ComposeView& v, std::uint64_t id) {
  for (auto& a : v.attachments)
    if (a.id == id) return &a;
  return nullptr;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Second half of a send that send_draft put off because the input method was still composing. It
// holds the view weakly, so a view closed during the wait sends nothing.
ui::Task deferred_send(ui::Executor& exec, ui::App* app, ui::WeakEntity<ComposeView> weak) {
  co_await exec.sleep(60ms);
  // Posted, not run here: the send closes the view, and with it this task.
  exec.post([app, weak] {
    weak.update(*app, [](ComposeView& v, Cx& cx) {
      // Take and clear the flag before calling send_draft, which returns at once while
      // pending_send is set.
      auto flag = v.pending_send;
      v.pending_send.reset();
      if (!flag) return;
      // Text still marked after the wait is committed now, or send_draft would find it marked and
      // put the send off again.
      with_input(v, cx.app(), [](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.commit_marked(tc); });
      send_draft(v, *flag, cx);
    });
  });
}

// The view holds the task while it runs. Finished ones are dropped whenever another is added, so
// the list does not grow with each deferred send.
void keep_task(ComposeView& v, ui::Task t) {
  std::erase_if(v.tasks, [](const ui::Task& x) { return x.done(); });
  v.tasks.push_back(std::move(t));
}

// A failed answer leaves machine_version as it was. If none arrived before, takes_files and
// keeps_docs stay false and the composer works as a plain text draft.
void apply_compose_version(ComposeView& v, core::Result<core::version::Version> r, Cx& cx) {
  if (!r) return;
  v.machine_version = std::move(*r);
  cx.notify();
}

// The picker may have been closed while the list was read; the answer then has nowhere to go and
// is dropped.
void apply_doc_list(ComposeView& v, core::Result<docs::DocList> r, Cx& cx) {
  if (v.doc_picker) {
    if (r) v.doc_picker->docs = std::move(r->docs);
    else v.doc_picker->message = "Could not read the documents: " + r.error().chain();
  }
  cx.notify();
}

void apply_doc_text(ComposeView& v, core::Result<docs::Doc> r, Cx& cx) {
  if (r) {
    // Inserted even when the picker was closed meanwhile: the person asked for it.
    v.doc_picker.reset();
    insert_into_draft(v, r->content, cx);
  } else if (v.doc_picker) {
    // Clears the mark read_document set. The picker stays open with the message, so another
    // document can be chosen.
    v.doc_picker->reading.reset();
    v.doc_picker->message = "Could not read it: " + r.error().chain();
  }
  cx.notify();
}

// The attachment is found by id because the list may have changed during the upload. If it was
// removed, the answer is dropped and no path reaches the draft.
void apply_upload_result(ComposeView& v, std::uint64_t id, core::Result<core::answers::Uploaded> r, Cx& cx) {
  Attachment* a = attachment(v, id);
  if (!a) return;
  if (!r) {
    a->state = st::Failed{r.error().chain()};
  } else {
    // The path is kept in the state as well as put in the draft: remove_attachment needs it to
    // take the same path out again.
    a->state = st::Uploaded{r->path};
    insert_uploaded_path(v, r->path, cx);
  }
  cx.notify();
}

// A text file read off the UI thread: a FIFO or a device never blocks the
// window, and no more than the draft can hold is read.
core::Task<core::Result<std::string>> read_text_file(std::string path) {
  co_return core::read_regular_file(path, kDraftLimit);
}

void insert_text_file(ComposeView& v, const std::string& path, core::Result<std::string> read, Cx& cx) {
  // A file name is bytes and need not be UTF-8, while the notices below are text to be drawn.
  const std::string name = core::utf8_lossy(std::filesystem::path(path).filename().string());
  if (!read) {
    v.notice = "Could not insert " + name + ": " + read.error().chain();
    cx.notify();
    return;
  }
  std::string text = std::move(*read);
  // A result longer than the limit is the sign that the file held more than the draft can.
  const bool cut = text.size() > kDraftLimit;
  // A character cut at the limit is no encoding fault.
  if (cut) text.resize(fit_at_char_boundary(text, kDraftLimit));
  // Checked after the cut, so only faults in the part that would be inserted count. The file is
  // then refused whole and the draft stays as it was.
  if (!core::valid_utf8(text)) {
    v.notice = "Could not insert " + name + ": it is not UTF-8 text";
    cx.notify();
    return;
  }
  insert_into_draft(v, text, cx);
  // Needed although insert_into_draft has its own notice: in an empty draft the shortened text
  // fits, and nothing there would tell that the file was cut.
  if (cut) v.notice = std::string(kFull);
}

}  // namespace

// Builds the view as a plain value, then moves it into an entity. The subscription, the focus and
// the version request come after that, as they need the entity's context. The stored draft is set
// before the subscription exists, so loading it does not count as a change.
ui::Entity<ComposeView> new_compose_view(core::Connector connector, std::string draft_key, std::string title, Host host,
                                         ui::App& app) {
  ComposeView v;
  v.input = app.create<kit::TextInput>(
      app, kit::TextInputOptions{.multi_line = true,
                                 .min_rows = 10,
                                 .max_rows = 24,
                                 .placeholder = "Write here. Ctrl+Enter sends; Esc closes and keeps the draft.",
                                 .font_size = 16,
                                 .line_height = 1.6f});
  if (std::string stored = load_draft(draft_key); !stored.empty())
    v.input.update(app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.set_text(std::move(stored), tc); });
  v.ime_fix = app.create<ImeFix>(ImeFix{v.input});
  v.title = std::move(title);
  v.draft_key = std::move(draft_key);
  v.connector = std::move(connector);
  v.host = host;
  auto view = app.create<ComposeView>(std::move(v));
  view.update(app, [](ComposeView& self, Cx& cx) {
    // Typing changes the input and not the view, yet blocked() depends on the text, so each change
    // redraws the view.
    self.subscriptions.push_back(cx.subscribe<kit::TextInput, kit::input_event::Change>(
        self.input, [](ComposeView&, const kit::input_event::Change&, Cx& c) { c.notify(); }));
    focus_draft(self, cx.app());
    spawn_api_job<core::version::Version>(
        self, cx, [](core::ApiTarget t) { return core::get_version(std::move(t)); }, apply_compose_version);
  });
  return view;
}

std::string draft_text(const ComposeView& v, const ui::App& app) { return v.input.read(app).text(); }

void focus_draft(ComposeView& v, ui::App& app) {
  if (v.host.window) v.host.window->focus(v.input.read(app).focus_handle());
}

// Also the guard for reading machine_version->upload->max: attach_paths and paste_picture do so
// only after this returned true. It is false until the version answer arrives.
bool takes_files(const ComposeView& v) { return v.machine_version && v.machine_version->upload; }
bool keeps_docs(const ComposeView& v) { return v.machine_version && v.machine_version->docs > 0; }
// A draft of nothing but white space counts as empty, so "  \n" is blocked.
bool blocked(const ComposeView& v, const ui::App& app) {
  return core::trim_unicode_space(draft_text(v, app)).empty() || uploading(v);
}

// Sends now, or puts the send off while text is being composed. The text leaves as a Send event,
// with `submit` passed along unchanged.
void send_draft(ComposeView& v, bool submit, Cx& cx) {
  if (uploading(v)) {
    v.notice = "A file is still uploading.";
    cx.notify();
    return;
  }
  const bool marked = !v.input.read(cx.app()).marked().empty();
  // A second request while one waits is ignored and the first one's `submit` stands, so two quick
  // key presses send once.
  if (v.pending_send) return;
  if (marked) {
    // The input method may still change what it composes: send once it settled.
    v.pending_send = submit;
    if (v.host.exec) keep_task(v, v.host.exec->spawn(deferred_send(*v.host.exec, &cx.app(), cx.weak_entity())));
    return;
  }
  auto text = terminal_text(draft_text(v, cx.app()));
  // No text to send ends it here: no event goes out and the stored draft is untouched.
  if (!text) return;
  // An empty stored draft is what new_compose_view takes as none, so the next composer with this
  // key starts blank. It is cleared before the event, whose handler may close the view.
  save_draft(v.draft_key, "");
  cx.emit(ComposeEvent{compose_event::Send{std::move(*text), submit}});
}

// The shared way in for documents and text files. Whatever exceeds the room left is cut, not
// refused.
void insert_into_draft(ComposeView& v, std::string_view text, Cx& cx) {
  // What goes into an agent's terminal loses its control characters first:
  // an escape sequence in a document would drive the pane.
  std::string clean = kit::clean_input_text(text, true);
  const std::size_t len = draft_text(v, cx.app()).size();
  // The comparison keeps the unsigned subtraction from wrapping when the draft is already at or
  // over the limit. Sizes are bytes: a draft 10 bytes short of the limit takes at most 10 of a
  // 25-byte text, fewer if the cut would split a character.
  const std::size_t room = len >= kDraftLimit ? 0 : kDraftLimit - len;
  if (clean.size() > room) {
    clean.resize(fit_at_char_boundary(clean, room));
    v.notice = std::string(kFull);
  }
  if (!clean.empty()) {
    with_input(v, cx.app(), [&](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.insert_text(clean, tc); });
    focus_draft(v, cx.app());
  }
  cx.notify();
}

// The text is stored before Close goes out, so the handler is free to drop the view.
void store_and_close(ComposeView& v, Cx& cx) {
  save_draft(v.draft_key, draft_text(v, cx.app()));
  cx.emit(ComposeEvent{compose_event::Close{}});
}

// Cancel undoes one layer at a time: with the picker open it closes only that, and a second cancel
// closes the composer.
void on_compose_cancel(ComposeView& v, Cx& cx) {
  if (v.doc_picker) return close_doc_picker(v, cx);
  store_and_close(v, cx);
}

void on_notice_click(ComposeView& v, Cx& cx) {
  v.notice.reset();
  cx.notify();
}

void on_insert_text_file(ComposeView& v, Cx& cx) {
  if (!v.host.window) return;
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  app->platform().pick_paths(v.host.window->native(), ui::PickOptions{"", false, false}, [app, weak](ui::PickResult r) {
    // A failed dialog, no choice and an empty list all leave the draft as it is.
    if (!r || !*r || (*r)->empty()) return;
    std::string path = (**r)[0];
    weak.update(*app, [&](ComposeView& v, Cx& cx) {
      // Tested here and not before the dialog, because this runs only once the person has chosen.
      if (!v.host.services) return;
      api::run_job(*v.host.services, cx.app(), cx.weak_entity(), read_text_file(path),
                   [path](ComposeView& self, core::Result<std::string> read, Cx& c) {
                     insert_text_file(self, path, std::move(read), c);
                   });
    });
  });
}

// takes_files is not asked here: attach_paths does that, so a machine that takes no files is
// answered with a notice after the choice.
void on_upload_to_machine(ComposeView& v, Cx& cx) {
  if (!v.host.window) return;
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  app->platform().pick_paths(v.host.window->native(), ui::PickOptions{"", false, true}, [app, weak](ui::PickResult r) {
    if (!r || !*r) return;
    weak.update(*app, [&](ComposeView& v, Cx& cx) { attach_paths(v, **r, cx); });
  });
}

// ---- the documents picker

void open_doc_picker(ComposeView& v, Cx& cx) {
  DocPicker picker;
  picker.filter = cx.app().create<kit::TextInput>(cx.app(), kit::TextInputOptions{.placeholder = "Filter by title or session"});
  // Kept in the picker and not in v.subscriptions, so it goes when the picker goes.
  picker.filter_subscription = cx.subscribe<kit::TextInput, kit::input_event::Change>(
      picker.filter, [](ComposeView&, const kit::input_event::Change&, Cx& c) { c.notify(); });
  // Taken before the picker is moved into the view on the next line.
  ui::FocusHandle focus = picker.filter.read(cx.app()).focus_handle();
  v.doc_picker = std::move(picker);
  if (v.host.window) v.host.window->focus(focus);
  // Comes after doc_picker is set, because apply_doc_list writes only into an open picker.
  spawn_api_job<docs::DocList>(v, cx, [](core::ApiTarget t) { return core::list_docs(std::move(t)); }, apply_doc_list);
  cx.notify();
}

// The filter input that held the focus is gone, so the draft takes it back.
void close_doc_picker(ComposeView& v, Cx& cx) {
  v.doc_picker.reset();
  focus_draft(v, cx.app());
  cx.notify();
}

void read_document(ComposeView& v, std::string id, Cx& cx) {
  if (!v.doc_picker) return;
  v.doc_picker->reading = id;
  // The id is copied into the request, which may run twice and after this call has returned.
  spawn_api_job<docs::Doc>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); }, apply_doc_text);
  cx.notify();
}

// The pointers lead into `all` and hold only while that vector is unchanged. The filter is
// lowercased once for all documents, and the order of `all` is kept.
std::vector<const docs::DocMeta*> matching_docs(const std::vector<docs::DocMeta>& all, std::string_view filter) {
  std::string query = core::records::lowercase_full(filter);
  std::vector<const docs::DocMeta*> out;
  for (auto& d : all)
    if (compose_doc_matches(query, d)) out.push_back(&d);
  return out;
}

// ---- attachments

void attach_paths(ComposeView& v, const std::vector<std::string>& paths, Cx& cx) {
  if (!takes_files(v)) {
    v.notice = "This machine's kelm takes no files (kelm 0.3 and later do).";
    cx.notify();
    return;
  }
  const std::uint64_t max = v.machine_version->upload->max;
  for (auto& path : paths) {
    // Starts as Uploading; only a failed check below changes that, which is how `start` knows
    // whether to upload.
    Attachment a{v.next_attachment_id++, attachment_name(path), st::Uploading{}};
    struct stat info {};
    // stat follows links, so a link to a regular file passes. The size limit is inclusive: with a
    // max of 100, a file of 100 bytes uploads and one of 101 fails.
    if (::stat(path.c_str(), &info) != 0) a.state = st::Failed{std::strerror(errno)};
    else if (S_ISDIR(info.st_mode)) a.state = st::Failed{"a folder, not a file"};
    // A FIFO or a device measures 0 and would be read without end.
    else if (!S_ISREG(info.st_mode)) a.state = st::Failed{"not a regular file"};
    else if (std::uint64_t(info.st_size) > max) a.state = st::Failed{larger_than_text(max)};
    const bool start = std::holds_alternative<st::Uploading>(a.state);
    const std::uint64_t id = a.id;
    std::string name = a.name;
    // Listed before the upload starts, so its answer finds the id. Rejected files are listed too,
    // with their reason.
    v.attachments.push_back(std::move(a));
    if (start)
      start_upload(v, id, name, media_type_for_extension(name),
                   std::make_shared<const std::variant<UploadBytes, UploadPath>>(UploadPath{path, max}), cx);
  }
  cx.notify();
}

void paste_picture(ComposeView&, Cx& cx) {
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  app->platform().read_clipboard(ui::Selection::clipboard, [app, weak](kelm::Result<std::vector<ui::ClipboardItem>> r) {
    weak.update(*app, [&](ComposeView& v, Cx& cx) {
      if (!r) return;
      // Both point into `r` and are used before this callback returns.
      const std::string* text = nullptr;
      const ui::ClipboardItem::Picture* picture = nullptr;
      for (auto& item : *r) {
        if (item.text && !text) text = &*item.text;
        if (item.picture && !picture) picture = &*item.picture;
      }
      auto type = picture ? picture_type(picture->format) : std::nullopt;
      // Text wins over a picture: a clipboard that offers both pastes as text. `type` is empty
      // without a picture or when picture_type does not know its format.
      if (text || !type || !takes_files(v)) {
        // The paste goes on to the draft as text, made safe as any paste is.
        if (text)
          with_input(v, cx.app(), [&](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.insert_text(*text, tc); });
        return;
      }
      const std::uint64_t max = v.machine_version->upload->max;
      Attachment a{v.next_attachment_id++, pasted_name(type->first, unix_now()), st::Uploading{}};
      if (picture->bytes.size() > max) a.state = st::Failed{larger_than_text(max)};
      const bool start = std::holds_alternative<st::Uploading>(a.state);
      const std::uint64_t id = a.id;
      std::string name = a.name;
      v.attachments.push_back(std::move(a));
      if (start)
        start_upload(v, id, name, type->second,
                     std::make_shared<const std::variant<UploadBytes, UploadPath>>(UploadBytes{picture->bytes}), cx);
      cx.notify();
    });
  });
}

// The source is shared, so a retry after a 401 sends the same content without a second copy of a
// picture's bytes.
void start_upload(ComposeView& v, std::uint64_t id, std::string name, std::string media_type, UploadSource source,
                  Cx& cx) {
  spawn_api_job<core::answers::Uploaded>(
      v, cx,
      [name, media_type, source](core::ApiTarget t) { return upload_attachment(std::move(t), name, media_type, source); },
      [id](ComposeView& self, core::Result<core::answers::Uploaded> r, Cx& c) {
        apply_upload_result(self, id, std::move(r), c);
      });
}

void insert_uploaded_path(ComposeView& v, std::string_view path, Cx& cx) {
  const kit::TextInput& in = v.input.read(cx.app());
  std::string text = path_insertion(in.text(), in.caret(), path);
  // A path goes in whole or not at all, since a shortened one would name another file. The
  // attachment stays uploaded, and the caller redraws.
  if (in.text().size() + text.size() > kDraftLimit) {
    v.notice = "The draft holds 64 KB; the path did not fit.";
    return;
  }
  with_input(v, cx.app(), [&](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.insert_text(text, tc); });
}

// An upload in progress is not stopped; apply_upload_result drops its answer when the id is gone.
void remove_attachment(ComposeView& v, std::uint64_t id, Cx& cx) {
  auto it = std::find_if(v.attachments.begin(), v.attachments.end(), [id](const Attachment& a) { return a.id == id; });
  if (it == v.attachments.end()) return;
  // Copied out, because `u` points into the element that erase destroys.
  std::optional<std::string> path;
  if (auto* u = std::get_if<st::Uploaded>(&it->state)) path = u->path;
  v.attachments.erase(it);
  if (path) {
    std::string text = draft_text(v, cx.app());
    std::string kept = without_path(text, *path);
    // If the person already deleted the path by hand, the text is equal and the input is left
    // alone.
    if (kept != text)
      with_input(v, cx.app(), [&](kit::TextInput& t, ui::Context<kit::TextInput>& tc) { t.set_text(std::move(kept), tc); });
  }
  cx.notify();
}

}  // namespace varlith::compose
