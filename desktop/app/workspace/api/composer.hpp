#pragma once
// The composer over the window: a draft for the window in front of one
// terminal view, typed into that view when sent. The compose view registers
// it as a modal; the workspace opens it on a view, brings its draft's focus
// back and closes it, and is told what it sent.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/workspace/api/modal.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace::api {

struct ComposeRequest {
  core::Connector connector;
  // "{machine}/{session}/{window}": which window's draft it edits.
  std::string draft_key, title;
  // The terminal view it types into.
  std::uint32_t view = 0;
  // Where its jobs run and the window it is drawn in.
  ui::Executor* exec = nullptr;
  ui::AppWindow* window = nullptr;
};

// How the composer ended: with the text to type into its view (and Enter
// after it when `submit`), or closed with its text kept as a draft.
struct ComposeOutcome {
  std::uint32_t view = 0;
  std::optional<std::string> text;
  bool submit = false;
};

class Composer : public Modal {
 public:
  // The view it types into while it is open.
  virtual std::optional<std::uint32_t> target() const = 0;
  // Opens it on the request (closing the one open, its text kept as its
  // draft); `ended` is told once how it ended, unless it is closed from here.
  virtual void open(ui::App& app, ComposeRequest request, std::function<void(ComposeOutcome)> ended) = 0;
  // The draft takes the keyboard focus again.
  virtual void focus(ui::App& app) = 0;
  // Closed from here, its text kept as its window's draft.
  virtual void store_and_close(ui::App& app) = 0;
  // A note put at the end of a window's draft, open or not.
  virtual void append_to_draft(std::string_view draft_key, std::string_view note) = 0;
  // What the test seams read of it: its view's entity, empty while closed.
  virtual std::any view() const = 0;
};

}  // namespace varlith::workspace::api
