#pragma once
// The frame: exactly h lines of exactly w cells. A header with the machine's
// figures, the plan limits, the key hints and the logo; the prompt line while
// the person types; a box with the page's table or text; a footer with the
// page path and the last message.

#include <string>
#include <vector>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class App;

struct HintLayout {
  std::vector<Hint> hints;
  int columns = 0;
  // Room for the logo right of the hints; -1 for none.
  int logoRoom = -1;
  int machineWidth = 0, usageWidth = 0;
};

std::vector<std::string> render(App& app);
int headerRows(const App& app);
HintLayout hintLayout(const App& app, int width, int rows);
// The table rows the body shows: the paging step.
int bodyRows(const App& app);
std::string promptLine(const App& app);
std::vector<std::string> header(const App& app, int width, int rows);
std::vector<std::string> body(App& app, int height);
std::string footer(const App& app);
// The hints the header cannot show that the footer lists: the page's own keys
// and "? help" last; empty when the header shows them all.
std::vector<Hint> footerHints(const App& app);
std::vector<std::string> helpText(App& app);
std::vector<std::string> logo(int room, int rows, const std::string& version);
// The wordmark banner: 9 rows, 56 cells wide.
std::vector<std::string> banner();

}  // namespace kelm::tui
