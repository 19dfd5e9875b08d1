#pragma once
// The pages of kit-gallery, which its tests drive: each reports what its
// components do as JSON lines through say.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "desktop/kit/chart.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/kit/scroll.hpp"
#include "desktop/kit/select.hpp"
#include "desktop/ui/core/list.hpp"

namespace kit::gallery {

using Say = std::function<void(const std::string&)>;

// "controls": buttons (one with a tooltip, one disabled), a switch, a
// segmented group, a stepper, a menu, an outside button, two prompts and a
// list of 50 rows in a 200 px high scroll area. The buttons, the switch,
// the options and the stepper's buttons take the focus (Enter and Space).
class Controls {
 public:
  Controls(ui::App& app, ui::Executor& exec, Say say);
  ui::Element render(ui::AppWindow& w);
  // The answer of the last prompt once it came: {"prompt":N|null}.
  void poll();

 private:
  ui::App& app_;
  ui::Executor& exec_;
  Say say_;
  bool sw_ = true;
  std::optional<size_t> seg_ = 1;
  int value_ = 3;
  MenuState menu_;
  ui::FocusHandle menu_focus_;
  // Of b-primary, b-ghost, b-off, sw, seg-0…2, st-0 and st-1, for the keys.
  std::vector<ui::FocusHandle> focus_;
  std::optional<ui::Receiver<int>> answer_;
  ScrollHandle list_;

 public:
  const ScrollHandle& list() const { return list_; }
};

// "chart": a 600×150 area chart of 100 points with a tick margin of 24.
class Chart {
 public:
  explicit Chart(ui::App& app);
  ui::Element render(ui::AppWindow& w);
  // {"plot":[x,y,w,h],"ticks":[{"index","x"}]} in window coordinates, or
  // nothing when the chart is not laid out.
  std::optional<std::string> layout(ui::AppWindow& w, const std::string& id) const;

 private:
  ui::App& app_;
  AreaChart data_;
};

// "markdown": the view `md`, 700 px wide, over a sample with a heading, a
// paragraph with styles and a link, a code block, a list, a quote and a
// table; links are reported, never opened.
// Given a file's text instead, the view `md` fills the page and scrolls
// itself, its blocks laid out as they come into view.
class MarkdownPage {
 public:
  MarkdownPage(ui::App& app, Say say, std::optional<std::string> file_text = std::nullopt);
  ui::Element render(ui::AppWindow& w);
  // {"blocks":[{"kind","bounds"}],"links":[{"url","bounds"}]}, or nothing.
  std::optional<std::string> layout(ui::AppWindow& w, const std::string& id) const;
  static const char* sample;

 private:
  ui::App& app_;
  Say say_;
  std::optional<std::string> file_;
};

// "list": a uniform list `ulist` of 100,000 rows (ids u-<i>, text
// "row <i>") and a list `vlist` of 10,000 rows of their own heights (ids
// v-<i>, row i holding 1 + i % 20 lines of text), side by side, each 390 px
// wide; a row hovered or clicked says {"row":I}.
class ListPage {
 public:
  ListPage(ui::App& app, Say say);
  ui::Element render(ui::AppWindow& w);
  // The commands, false for a list there is not: scroll_to LIST I HOW,
  // grow LIST I LINES (row I now holds that many lines), append LIST N.
  bool scroll_to(const std::string& list, size_t i, ui::ScrollStrategy how);
  bool grow(const std::string& list, size_t i, int lines);
  bool append(const std::string& list, size_t n);
  // {"built":N,"first":I,"last":J}: rows built in the last frame, and
  // those in view.
  std::optional<std::string> built(const std::string& list) const;

 private:
  ui::Element row(const std::string& id, size_t i, std::vector<ui::Element> lines);
  ui::App& app_;
  Say say_;
  size_t ucount_ = 100000;
  ScrollHandle uhandle_;
  std::vector<int> vlines_;
  ui::ListState vstate_{10000, 60};
};

// "input": the text inputs `name` (one line, 240 px) and `notes` (1 to 8
// rows, 360 px), the select `font`, the `drop-zone` taking files and the
// pickers' buttons; shift-enter bound to input::Enter with its flag set.
class InputPage {
 public:
  InputPage(ui::App& app, Say say);
  ui::Element render(ui::AppWindow& w);
  // The text input of that id, if there is one.
  const ui::Entity<TextInput>* input(const std::string& id) const;
  // Prints the clipboard's entries once read.
  void print_clipboard();
  static const std::vector<std::string> fonts;

 private:
  void watch(const std::string& id, const ui::Entity<TextInput>& e);
  void picked(ui::PickResult r);
  ui::App& app_;
  Say say_;
  ui::Entity<TextInput> name_, notes_;
  ui::Entity<Select> font_;
  std::vector<ui::Subscription> subs_;
  std::map<std::string, std::string> preedit_;
};

}  // namespace kit::gallery
