#pragma once
// The select: a button showing the chosen text that opens a pop-up with a
// search input over its rows ("{id}-row-{n}", at most ten in view). Typing
// filters by a case-insensitive (full Unicode lower case) substring, the
// highlight starts on the first row shown and Up and Down move it; Enter or
// a click confirms and closes, Escape or a press outside closes without.

#include "desktop/kit/text_input.hpp"

namespace kit {

namespace select_event {
struct Confirm {
  size_t index;  // into the items
  std::string text;
};
}  // namespace select_event

// Whether needle is in hay, both lower-cased in full (ICU).
bool contains_folded(std::string_view hay, std::string_view needle);

class Select {
 public:
  Select(ui::App& app, std::vector<std::string> items, std::optional<size_t> chosen = std::nullopt);
  const std::vector<std::string>& items() const { return items_; }
  std::optional<size_t> chosen() const { return chosen_; }
  bool is_open() const { return open_; }
  // The indices of the items the search shows, in order.
  std::vector<size_t> shown(ui::App& app) const;
  const ui::Entity<TextInput>& search() const { return search_; }

  static ui::Element render(const ui::Entity<Select>& self, ui::AppWindow& w, const std::string& id);

 private:
  void open(ui::Context<Select>& cx, ui::AppWindow& w);
  void close(ui::Context<Select>& cx);
  void confirm(size_t row, ui::Context<Select>& cx, ui::App& app);
  std::vector<std::string> items_;
  std::optional<size_t> chosen_;
  bool open_ = false;
  size_t highlight_ = 0, first_ = 0;  // among the rows shown
  ui::Entity<TextInput> search_;
  ui::FocusHandle button_focus_;
  std::vector<ui::Subscription> subs_;
  std::optional<ui::FocusHandle> restore_;
};

}  // namespace kit
