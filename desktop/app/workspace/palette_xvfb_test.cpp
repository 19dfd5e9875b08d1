// The shipped varlith-terminal on an Xvfb of its own over a real share:
// the menu entries without a key run from the command palette, opened with
// Ctrl+Shift+P and typed into with xdotool, as the window's log records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/app/shell/commands.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"

namespace {

using namespace std::chrono_literals;
using desk_test::eventually;

class PaletteXvfb : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }
  std::string log_text() {
    std::ifstream in(home / "desktop" / "desktop.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t count(const std::string& needle) {
    std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }
};

TEST_F(PaletteXvfb, MenuEntriesWithoutKeysRunFromThePalette) {
  std::ofstream(home / "desktop" / "settings.json") << R"({"sidebarOpen":false,"cursorBlink":false})";
  // No session bus: Open Vault's chooser fails the same way on every
  // machine, and says so in a prompt.
  auto e = env();
  e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  desk_test::XvfbApp xapp;
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, e, dir.string())) << "Xvfb or the app did not start";
  // Drawn once: the strip's listeners are in place.
  ASSERT_TRUE(eventually([&] { return xapp.grab() && xapp.px(xapp.ww / 2, 18) != 0; }, 120s));
  // The menus know this machine: they are not rebuilt under the palette.
  ASSERT_TRUE(eventually([&] {
    std::string text = log_text();
    auto at = text.rfind("; here: ");
    return at != std::string::npos && text.compare(at, 10, "; here: -;") != 0;
  }, 120s)) << log_text();
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});

  // `shows` is what an action shows after its menu line, when it shows it
  // later: Escape goes to it once it is there, not before.
  struct Case {
    const char* typed;
    const char* action;
    const char* shows = nullptr;
  } cases[] = {
      {"what's new", "workspace::ShowWhatsNew"},
      {"open vault", "workspace::OpenVault", "] prompt: No file chooser could be opened\n"},
      {"check for updates", "workspace::CheckForUpdates"}, {"about", "workspace::About"},
      {"archive", "workspace::ArchiveProject"},    {"keyboard shortcuts", "workspace::OpenShortcuts"},
      {"agents on this", "workspace::ShowAllAgents"}, {"metrics", "workspace::ShowMetrics"},
      {"documents", "workspace::ShowDocs"},        {"merge all", "workspace::MergeWindows"},
  };
  // Each step's wait is well inside the test's limit, so that a step that
  // never comes is reported with the window's log.
  for (auto& c : cases) {
    std::size_t opened = count("] command palette: ");
    xapp.tool({"xdotool", "key", "ctrl+shift+p"});
    ASSERT_TRUE(eventually([&] { return count("] command palette: ") > opened; }, 30s)) << c.typed << "\n" << log_text();
    std::string ran = std::string("] menu: ") + c.action + "\n";
    std::size_t before = count(ran), shown = c.shows ? count(c.shows) : 0;
    xapp.tool({"xdotool", "type", "--delay", "40", c.typed});
    // The typed words are filtered as they come; Enter once they all are.
    xapp.tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(eventually([&] { return count(ran) > before; }, 30s)) << c.typed << "\n" << log_text();
    if (c.shows) {
      ASSERT_TRUE(eventually([&] { return count(c.shows) > shown; }, 30s)) << c.typed << "\n" << log_text();
    }
    // Whatever the action opened (a card, a tab, a prompt) leaves Escape to
    // close it.
    xapp.tool({"xdotool", "key", "Escape"});
  }
}


}  // namespace
