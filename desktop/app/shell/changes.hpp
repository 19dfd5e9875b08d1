#pragma once
// The named settings changes: each one sets, flips or merges one key and
// then goes through update_settings, so a change that changes nothing
// writes nothing. Also the reload step of the What's new page, which picks
// its feed from the settings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/app/shell/themes.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/feeds.hpp"

namespace varlith {

using varlith::core::state::CustomTheme;

void bump_ghost_intro_seen(ui::App& app);
void set_last_seen_version(ui::App& app, std::string version);
void set_ci_board(ui::App& app, bool on);
void set_font_family(ui::App& app, std::string family);
void toggle_ci_board_open(ui::App& app);
void open_ci_board(ui::App& app);
void set_cursor_blink(ui::App& app, bool on);
void set_copy_on_select(ui::App& app, bool on);
void set_dim_inactive(ui::App& app, bool on);
void set_agent_chart(ui::App& app, bool on);
void set_keep_awake(ui::App& app, bool on);
void set_ui_mode(ui::App& app, bool on);
void set_auto_update(ui::App& app, bool on);
void set_rc_updates(ui::App& app, bool on);
void set_sidebar_open(ui::App& app, bool on);
void set_start_at_login(ui::App& app, bool on);
void open_sidebar(ui::App& app);
void toggle_folded_machine(ui::App& app, const std::string& key);
void merge_machine_colors(ui::App& app, const std::vector<std::pair<std::string, std::uint64_t>>& colors);
void toggle_folded_session(ui::App& app, const std::string& key);
// Unclamped: the next load brings it into range.
void set_sidebar_width(ui::App& app, float width);
void toggle_open_doc_folder(ui::App& app, const std::string& folder);
void set_project_dir(ui::App& app, std::string folder);
// Stores the imported themes (one of the same id replaced where it stands,
// at most 16 kept, the oldest going first) and selects the last.
void add_custom_theme(ui::App& app, const std::vector<CustomTheme>& imported);
// The change itself, on a record.
void add_custom_themes_to(Settings& s, const std::vector<CustomTheme>& imported);
// Removes the first entry equal to text, else appends it.
void toggle_in(std::vector<std::string>& list, const std::string& text);

// Runs one named change by its name on the app's settings: the value is
// read as the change wants it (a flag "true"/"false", a number, a text, a
// JSON list of [key, colour] pairs for merge_machine_colors). An error for
// an unknown name or a value that does not read.
varlith::core::Result<void> run_named_change(ui::App& app, const std::string& name, const std::optional<std::string>& value);

// The What's new page's state as its reload step leaves it.
struct WhatsNewLoad {
  bool loading = false;
  std::optional<std::variant<std::string, std::vector<varlith::core::feeds::Release>>> outcome;
};
// The release-candidate feed for a release-candidate build, else as the
// rcUpdates setting says.
bool whats_new_uses_rc_feed(std::string_view app_version, bool rc_updates);
// Sets loading and clears the outcome, starts the changelog job of the
// feed chosen and hands its outcome to done on the UI thread (nothing when
// the app has no UI loop to answer on).
void load_whats_new(WhatsNewLoad& view, ui::App& app,
                    std::function<void(varlith::core::Result<std::vector<varlith::core::feeds::Release>>)> done);

}  // namespace varlith
