#pragma once
// The CI pieces the views share: which pane stands for a window's checkout,
// the mark of a run, a window's CI link, and opening links in a browser.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/tui/data.hpp"
#include "kelm/tui/figures.hpp"

namespace kelm::tui {

class App;

// "<session>|<window index>" to the id of the window's first pane, for every
// window with a repository.
std::map<std::string, std::string> ciPanes(const Snap& s);
// The run of a window: the first on the checkout's branch (or the first).
const CiRun* windowRun(const Snap& s, const std::string& session, int64_t window);
// "passed", "failed", "running", the conclusion as it is, or empty.
std::string runWord(const CiRun& r);
// The mark of a run ("✓ build") and its colour sequence; empty without a run.
std::pair<std::string, std::string> ciMark(const CiRun* r, SysTime now = std::chrono::system_clock::now());
// The page of the window's run, or of its checkout; empty without CI there.
std::string ciURL(const Snap& s, const std::string& session, int64_t window);

struct CiRow {
  CiRun run;
  std::string repo, where;
};
std::vector<CiRow> ciRows(const Snap& s);
// How long a run took (or takes so far): "3m05s", "1h00m"; empty when unknown.
std::string took(const CiRun& r, SysTime now = std::chrono::system_clock::now());

using EnvLookup = std::function<std::string(const std::string&)>;
// The command that opens the url in a browser here, or none (over SSH, or
// without a display).
std::optional<std::vector<std::string>> openCommand(const std::string& os, const EnvLookup& env,
                                                    const std::string& url);
// Opens an http or https address and flashes what happened.
void openURL(App& app, const std::string& url);

}  // namespace kelm::tui
