#pragma once
// The composer: a larger editor for one message to the agent of a terminal
// window, over the window. It keeps the window's unsent draft, inserts a
// document of the machine or a local text file, uploads files to the
// machine and writes their stored paths into the text, and hands the
// finished text to its host, which types it into the terminal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::compose {

namespace api = workspace::api;
namespace docs = core::docs;

// The most text the composer holds (its texts say 64 KB).
inline constexpr std::size_t kDraftLimit = 65536;

// ---- Drafts: one process-wide map, read once from compose-drafts.json

std::string load_draft(std::string_view key);
// A blank text removes the key's draft; the file is written only when the
// map changed.
void save_draft(std::string_view key, std::string_view text);
// The note as a new last line of the draft (the draft's trailing white
// space dropped first).
void append_to_draft(std::string_view key, std::string_view note);

// ---- Texts

// The draft as the terminal takes it: CR LF and a lone CR are line breaks,
// trailing empty lines go, lines are joined by ESC CR. None when blank.
std::optional<std::string> terminal_text(std::string_view draft);
// "{} line{} · {} character{}", empty for a blank draft.
std::string counts_text(std::string_view draft);
// The longest prefix of at most `room` bytes that ends on a character
// boundary.
std::size_t fit_at_char_boundary(std::string_view text, std::size_t room);

// ---- Attachments

namespace attachment_state {
struct Uploading {};
struct Uploaded {
  std::string path;
};
struct Failed {
  std::string text;
};
}  // namespace attachment_state
using AttachmentState =
    std::variant<attachment_state::Uploading, attachment_state::Uploaded, attachment_state::Failed>;

struct Attachment {
  std::uint64_t id = 0;
  std::string name;
  AttachmentState state;
};

// What one upload sends, held once for both attempts: a pasted picture's
// bytes, or a file read when the job runs (failing when it grew past `max`).
struct UploadBytes {
  std::string bytes;
};
struct UploadPath {
  std::string path;
  std::uint64_t max = 0;
};
using UploadSource = std::shared_ptr<const std::variant<UploadBytes, UploadPath>>;

std::string media_type_for_extension(std::string_view name);
// The path's last ordinary component ("file" when there is none).
std::string attachment_name(const std::filesystem::path& path);
// "larger than {}, the most the machine takes".
std::string larger_than_text(std::uint64_t max);
// The picture format's extension and media type; none for one it does not know.
std::optional<std::pair<std::string, std::string>> picture_type(std::string_view format);
// "pasted-HHMMSS.{ext}" at the local time of day.
std::string pasted_name(std::string_view ext, std::int64_t unix_seconds);
// The first of " P ", "P ", " P", "P" found in the text taken out.
std::string without_path(std::string text, std::string_view path);
// What goes into the draft at the byte offset: the path and a space, with
// a space before it unless it follows white space or stands at the start.
std::string path_insertion(std::string_view draft, std::size_t at, std::string_view path);
core::Task<core::Result<core::answers::Uploaded>> upload_attachment(core::ApiTarget target, std::string name,
                                                                    std::string media_type, UploadSource source);

// ---- The view

namespace compose_event {
struct Send {
  std::string text;
  bool submit = true;
};
struct Close {};
}  // namespace compose_event
using ComposeEvent = std::variant<compose_event::Send, compose_event::Close>;

struct DocPicker {
  std::optional<std::vector<docs::DocMeta>> docs;
  std::optional<std::string> message, reading;
  ui::Entity<kit::TextInput> filter;
  ui::Subscription filter_subscription;
};

// The draft input's input-method handler: the input's own, except that a
// proposed selection at the very end of new marked text is passed as none.
struct ImeFix {
  ui::Entity<kit::TextInput> input;
};

// What the host gives the view: its services, its executor and its window.
struct Host {
  api::Services* services = nullptr;
  ui::Executor* exec = nullptr;
  ui::AppWindow* window = nullptr;
};

struct ComposeView {
  std::string title, draft_key;
  ui::Entity<kit::TextInput> input;
  ui::Entity<ImeFix> ime_fix;
  std::vector<ui::Subscription> subscriptions;
  std::vector<Attachment> attachments;
  std::uint64_t next_attachment_id = 1;
  std::optional<core::version::Version> machine_version;
  std::optional<std::string> notice;
  std::optional<DocPicker> doc_picker;
  core::Connector connector;
  std::optional<bool> pending_send;
  Host host;
  std::vector<ui::Task> tasks;
};
using Cx = ui::Context<ComposeView>;

ui::Entity<ComposeView> new_compose_view(core::Connector connector, std::string draft_key, std::string title, Host host,
                                         ui::App& app);

void send_draft(ComposeView& v, bool submit, Cx& cx);
std::string draft_text(const ComposeView& v, const ui::App& app);
void insert_into_draft(ComposeView& v, std::string_view text, Cx& cx);
void focus_draft(ComposeView& v, ui::App& app);
// Saves the draft as it stands, then Close.
void store_and_close(ComposeView& v, Cx& cx);
void on_compose_cancel(ComposeView& v, Cx& cx);
void on_notice_click(ComposeView& v, Cx& cx);
void on_insert_text_file(ComposeView& v, Cx& cx);
void on_upload_to_machine(ComposeView& v, Cx& cx);

void open_doc_picker(ComposeView& v, Cx& cx);
void close_doc_picker(ComposeView& v, Cx& cx);
void read_document(ComposeView& v, std::string id, Cx& cx);
// The picker's documents that pass its filter, in list order.
std::vector<const docs::DocMeta*> matching_docs(const std::vector<docs::DocMeta>& all, std::string_view filter);

bool takes_files(const ComposeView& v);
bool keeps_docs(const ComposeView& v);
// Nothing to send yet: a blank draft, or a file still uploading.
bool blocked(const ComposeView& v, const ui::App& app);

void attach_paths(ComposeView& v, const std::vector<std::string>& paths, Cx& cx);
void paste_picture(ComposeView& v, Cx& cx);
void start_upload(ComposeView& v, std::uint64_t id, std::string name, std::string media_type, UploadSource source,
                  Cx& cx);
void insert_uploaded_path(ComposeView& v, std::string_view path, Cx& cx);
void remove_attachment(ComposeView& v, std::uint64_t id, Cx& cx);

// The card; the composer's modal draws it over its backdrop.
ui::Element render_compose(const ui::Entity<ComposeView>& self, ui::AppWindow& window);
// The composer as a modal of every window (api/composer.hpp).
void register_composer(ui::App& app);
// The draft input's element answers the window's input method through the
// view's ImeFix while it has the focus.
void register_compose_input(ui::Element& input, const ComposeView& v, ui::App& app);

}  // namespace varlith::compose
