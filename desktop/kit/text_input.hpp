#pragma once
// The text input: one line, or several with soft wrap growing from a
// minimum to a maximum of rows and then scrolling with the caret in view.
// An entity: views keep it, render it each frame and subscribe to its
// events. It answers the window's input method requests, keeps an undo
// history that joins a typing run, and reads and writes the clipboard and
// the primary selection through the platform. Only the lines in view are
// shaped and wrapped, and their rows are kept across frames and edits (an
// edit wraps again only the rows near it), so a text of megabytes or one
// line of 64 KB stays quick to edit. An input as tall as its text keeps
// each line's row count and lays out only the rows its pane shows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/window.hpp"

namespace kit {

struct TextInputOptions {
  bool multi_line = false;
  int min_rows = 1, max_rows = 1;  // of a multi-line input
  // A multi-line input that takes the height its parent gives it (an
  // editor filling a pane) and scrolls within it: only the rows that height
  // holds are wrapped and counted, whatever the text's length.
  bool fill = false;
  // A multi-line input sends Enter without inserting a line feed.
  bool submit_on_enter = false;
  std::string placeholder;
  // The text's size in pixels and its line height as a factor of it; 0
  // takes the theme's.
  float font_size = 0, line_height = 0;
};

namespace input_event {
struct Change {
  // The text as the change left it, shared with the input rather than
  // copied: a key typed into megabytes hands its listeners no copy of them.
  std::shared_ptr<const std::string> held;
  const std::string& text = *held;
  // The input's count of changes as this one left it, one past the change
  // before: a listener that kept up with that one needs only this edit.
  std::uint64_t revision = 0;
  // The edit: `removed` bytes at `at` of the text before became the
  // `inserted` bytes that stand at `at` in `text`.
  std::size_t at = 0, removed = 0, inserted = 0;
};
struct Enter {
  bool secondary = false;
};
struct Focus {};
struct Blur {};
}  // namespace input_event

// Pasted or dropped text made safe for an input: CR LF and CR become LF;
// C0 controls but tab and LF, DEL and C1 controls are dropped; in one line
// LF and tab become spaces.
std::string clean_input_text(std::string_view text, bool multi_line);

class TextInput {
 public:
  TextInput(ui::App& app, TextInputOptions o);

  // The text, as it stands until the next edit (which may put it in a new
  // string while a Change still holds this one).
  const std::string& text() const;
  // Replaces the whole text (the caret at its end) and emits Change.
  void set_text(std::string text, ui::Context<TextInput>& cx);
  // The same from a text that is not the input's own (nor in it), with no
  // copy of it made first.
  void set_text(std::string_view text, ui::Context<TextInput>& cx);
  void set_text(const char* text, ui::Context<TextInput>& cx) { set_text(std::string_view(text), cx); }
  // Bytes [at, at + removed) replaced by `text`, as an edit made elsewhere
  // in the same text (another view of it): kept for undo as set_text's is,
  // the caret and the selection staying on the text around them, nothing
  // brought into view; emits Change.
  void replace_text(size_t at, size_t removed, std::string_view text, ui::Context<TextInput>& cx);
  // The count of the text's changes (each Change carries the one it made).
  std::uint64_t revision() const;
  // Undo goes back no further than the text as it stands: a text loaded
  // into the input is where the user's edits start, not one of them.
  void forget_history();
  // At the caret in place of the selection, made safe as a paste is; emits
  // Change when something changed.
  void insert_text(std::string_view text, ui::Context<TextInput>& cx);
  // The caret at a byte offset (the end past it), nothing selected, and
  // brought into view at the next layout.
  void set_caret(size_t at, ui::Context<TextInput>& cx);
  // The input method's composition kept as ordinary text where it stands.
  void commit_marked(ui::Context<TextInput>& cx);
  // The selection as byte offsets: where it started and the caret.
  size_t anchor() const;
  size_t caret() const;
  const std::string& marked() const;
  ui::FocusHandle focus_handle() const { return focus_; }
  const TextInputOptions& options() const;
  // The rows shown at the last layout.
  int rows_shown() const;

  // The element, with id; size it as any div (its width sets the wrap).
  static ui::Element render(const ui::Entity<TextInput>& self, ui::AppWindow& w, const std::string& id);
  // The handler render attaches, for a view that stands in front of it.
  static std::shared_ptr<ui::InputHandler> input_handler(const ui::Entity<TextInput>& self, const ui::App& app);

  struct Data;

 private:
  ui::FocusHandle focus_;

 public:
  // Shared with the element, which lays out and paints from it.
  std::shared_ptr<Data> d_;
};

// The text input's key bindings, in context "Input".
std::vector<ui::KeyBindingSpec> text_input_bindings();

}  // namespace kit
