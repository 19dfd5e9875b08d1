#pragma once
// The ghost shells of one machine: shells kelm started for windows that are
// gone, each still holding a pseudo-terminal. The view scans the machine,
// and cleans up only what a dry run of the same request said it would,
// after the person confirmed it. The rules run on a plain state so they can
// be tried without a window or an agent; the view entity adds the jobs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::ghosts {

namespace kp = varlith::core::ptys;
namespace api = varlith::workspace::api;
using varlith::core::state::SavedTarget;

struct CleanConfirm {
  std::string title, body, action;
  std::vector<std::string> ttys;
  std::string target;
};

struct CleanNotice {
  std::string text;
  std::optional<std::string> detail;
  bool failed = false;
};

namespace clean_target {
struct Row {
  kp::Ghost ghost;
};
struct Folder {
  varlith::core::GhostGroup group;
};
struct All {};
}  // namespace clean_target
using CleanTarget = std::variant<clean_target::Row, clean_target::Folder, clean_target::All>;

// A clean-up's answer; a machine that refused it (a 4xx answer with its
// own words) is kept apart, since it cleaned nothing.
struct Refusal {
  std::string text;
  std::uint16_t status = 0;
};
struct CleanReply {
  varlith::core::Result<kp::CleanAnswer> answer;
  std::optional<Refusal> refused;
};

struct GhostsState {
  std::string machine_name;
  std::optional<kp::PtysAnswer> answer;
  std::optional<std::string> error;
  // "all", "folder:{key}" or "row:{tty}": the dry run or clean-up under way.
  std::optional<std::string> busy;
  std::optional<CleanConfirm> confirm;
  std::optional<CleanNotice> notice;
  std::map<std::string, bool> collapsed;
  std::set<std::string> open_rows, stuck_rows;
  bool checking = true, stale = false, explain_open = false;
  // Moved by each change of `answer` or `collapsed`, which the page's rows
  // are built from.
  std::uint64_t rows_rev = 0;
};

// The page's list: its rows as the last frame laid them out, and the
// folders and rows they were made from, kept while the list and its folds
// stay, so a frame does not read every shell again.
struct GhostsRows : KeyedRows {
  struct Row {
    std::size_t group;
    std::ptrdiff_t shell;  // -1: the folder's head
  };
  struct Page {
    std::vector<varlith::core::GhostGroup> groups;
    std::vector<Row> rows;  // after the page's head; the page's end follows
    std::string home;
  };
  GhostsRows() : KeyedRows(28) {}
  std::shared_ptr<const Page> page;
  const GhostsState* built_for = nullptr;
  std::uint64_t rows_rev = 0;
};

// The key of a group: "/" for the rows without a folder, else the folder.
std::string group_key(const varlith::core::GhostGroup& g);
bool group_collapsed(const GhostsState& s, const std::string& key);

void apply_scan(GhostsState& s, varlith::core::Result<kp::PtysAnswer> result);
void toggle_group(GhostsState& s, const std::string& key);
void toggle_row(GhostsState& s, const std::string& tty);

// The pseudo-terminals a clean-up of the target asks for.
std::vector<std::string> clean_ttys(const GhostsState& s, const CleanTarget& t);
// The dry run's list, with `busy` set and the notice gone; none while
// another runs or when there is nothing to ask for.
std::optional<std::vector<std::string>> begin_clean(GhostsState& s, const CleanTarget& t, const std::string& key);
struct DryRunDone {
  bool rescan = false;
  bool confirm = false;  // the dialog opened: it takes the keyboard
};
DryRunDone apply_dry_run(GhostsState& s, const CleanTarget& t, const std::string& key,
                         varlith::core::Result<kp::CleanAnswer> result);
// The confirmed request taken out, `busy` set to its target.
std::optional<CleanConfirm> take_confirm(GhostsState& s);
struct CleanDone {
  bool rescan = false;
  bool report = false;             // the machine's pseudo-terminal use is told
  std::optional<kp::Ptys> ptys;    // what is told
};
CleanDone apply_clean(GhostsState& s, CleanReply reply);
// A notice that is not a failure goes; whether one went.
bool expire_notice(GhostsState& s);

// "12m", "3h", "2d" (never under 1m).
std::string ghost_age_text(std::int64_t age_sec);
// "Mar 3, 14:05" in local time; empty out of the calendar's range.
std::string ghost_start_text(std::int64_t started_ms);
// "Checked just now", "Checked 5m ago"…
std::string checked_text(std::int64_t now_ms, std::int64_t scanned_at);

// The clean-up's request and its answer, as the view sends it.
varlith::core::Task<CleanReply> clean_request(varlith::core::Connector c, std::vector<std::string> ttys, bool run);
varlith::core::Task<varlith::core::Result<kp::PtysAnswer>> scan_job(varlith::core::Connector c);

struct GhostsView {
  GhostsState s;
  ui::FocusHandle focus_handle, dialog_focus;
  varlith::core::Connector connector;
  SavedTarget machine;
  api::Services* services = nullptr;
  ui::AppWindow* window = nullptr;
  std::shared_ptr<void> notice_timer;
  // The wall clock in Unix milliseconds, for "Checked … ago".
  std::function<std::int64_t()> now_ms;
  // The page's rows as the last frame laid them out.
  std::shared_ptr<GhostsRows> rows = std::make_shared<GhostsRows>();
};
using Gx = ui::Context<GhostsView>;
using GhostsEntity = ui::Entity<GhostsView>;

// A new view of the machine with its first scan started.
GhostsEntity new_ghosts_view(ui::App& app, api::Services* services, ui::AppWindow* window, const SavedTarget& machine,
                             std::string machine_name, bool explain_open);
void start_scan(GhostsView& v, Gx& cx);
void ask_clean(GhostsView& v, CleanTarget t, std::string key, Gx& cx);
void close_confirm(GhostsView& v, Gx& cx);
// Escape, Enter and Space close the dialog; whether the key was taken.
bool on_confirm_key(GhostsView& v, const ui::KeyEvent& key, Gx& cx);
void run_confirmed_clean(GhostsView& v, Gx& cx);
void copy_path(const kp::Ghost& g, ui::App& app);

ui::Element render_ghosts(const GhostsEntity& view, ui::AppWindow& window);

// The Ghosts tab's kind.
void register_ghosts_item(ui::App& app);

}  // namespace varlith::ghosts
