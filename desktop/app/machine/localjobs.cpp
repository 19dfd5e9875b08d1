// This machine's tmux driven directly. Argument
// lists are named before each co_await: gcc 12 miscompiles braced lists in
// a coroutine's awaited call.
#include "desktop/app/machine/localjobs.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/machine/jobs.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/start.hpp"

namespace varlith::machine {

namespace kc = varlith::core;

namespace {

// Runs of whitespace count as one break, so tmux's closing newline adds no empty word. An empty
// field leaves no word either and shifts the later ones left, so formats read this way need fields
// that are filled in.
std::vector<std::string> words_of(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The cast matters: isspace on a negative char, as in UTF-8 text where char is signed, is
// undefined.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Indexed by the numeric value of Direction, so the enum's order and this one must agree;
// reordering either would move or resize the wrong way.
constexpr const char* kFlags[] = {"-L", "-R", "-U", "-D"};

// Drops what tmux prints and passes on just success or the first error, whether from reaching tmux
// or from the command itself.
Task<Result<void>> tmux_command(kc::AgentRecord rec, std::vector<std::string> args) {
  auto tmux = co_await reach_local_tmux(std::move(rec));
  if (!tmux) co_return kc::fail(tmux.error());
  auto r = co_await kc::run_tmux(*tmux, std::move(args));
  if (!r) co_return kc::fail(r.error());
  co_return Result<void>{};
}

// The id is checked before the agent or tmux is contacted, so a bad one costs no round trip. It is
// used for the check and the error text alone; the args must already name the pane.
Task<Result<void>> pane_command(kc::AgentRecord rec, std::string pane, std::vector<std::string> args) {
  if (!is_pane_id(pane)) co_return kc::fail(fmt::format("not a pane: {}", pane));
  co_return co_await tmux_command(std::move(rec), std::move(args));
}

// Reads a plain decimal cell count and gives 0 for whatever is not one. Five digits at most keep
// the sum below 100000, well inside 32 bits: "80" gives 80, while "", "-1" and "65536" give 0.
std::uint16_t cell_of(const std::string& s) {
  std::uint32_t v = 0;
  if (s.empty() || s.size() > 5) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint32_t(c - '0');
  }
  return v > 65535 ? 0 : std::uint16_t(v);
}

}  // namespace

// The socket comes from the agent's own version answer, so each call asks the agent first and
// fails when it does not answer, even if tmux itself is running.
Task<Result<kc::LocalTmux>> reach_local_tmux(kc::AgentRecord rec) {
  auto version = co_await kc::get_version(kc::loopback_target(rec));
  if (!version) co_return kc::fail(version.error());
  auto tmux = kc::local_tmux(rec, version->muxSocket);
  if (!tmux) co_return kc::fail("tmux is not reachable");
  co_return *tmux;
}

// A "%" and one to ten digits, such as "%12". This keeps flags, names and other target forms out
// of the pane commands.
bool is_pane_id(std::string_view s) {
  if (s.size() < 2 || s.size() > 11 || s[0] != '%') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> select_pane_args(const std::string& pane) { return {"select-pane", "-t", pane}; }
std::vector<std::string> kill_pane_args(const std::string& pane) { return {"kill-pane", "-t", pane}; }
// The target is the view session, not a pane id, so tmux starts from that session's active pane.
std::vector<std::string> move_pane_args(const std::string& view_session, Direction d) {
  return {"select-pane", "-t", view_session, kFlags[static_cast<int>(d)]};
}
// One step is 4 columns sideways or 2 rows up or down.
std::vector<std::string> resize_pane_args(const std::string& view_session, Direction d) {
  const bool sideways = d == Direction::left || d == Direction::right;
  return {"resize-pane", "-t", view_session, kFlags[static_cast<int>(d)], sideways ? "4" : "2"};
}

Task<Result<void>> select_local_pane_job(kc::AgentRecord rec, std::string pane) {
  // The args copy the id here, before the call below moves the pane away.
  auto args = select_pane_args(pane);
  co_return co_await pane_command(std::move(rec), std::move(pane), std::move(args));
}
Task<Result<void>> focus_local_pane_job(kc::AgentRecord rec, std::string pane) {
  auto args = select_pane_args(pane);
  co_return co_await pane_command(std::move(rec), std::move(pane), std::move(args));
}
Task<Result<void>> kill_local_pane_job(kc::AgentRecord rec, std::string pane) {
  auto args = kill_pane_args(pane);
  co_return co_await pane_command(std::move(rec), std::move(pane), std::move(args));
}
Task<Result<void>> move_local_pane_job(kc::AgentRecord rec, std::string view_session, Direction d) {
  auto args = move_pane_args(view_session, d);
  co_return co_await tmux_command(std::move(rec), std::move(args));
}
Task<Result<void>> resize_local_pane_job(kc::AgentRecord rec, std::string view_session, Direction d) {
  auto args = resize_pane_args(view_session, d);
  co_return co_await tmux_command(std::move(rec), std::move(args));
}

Task<Result<kc::TmuxWindowState>> read_window_layout_job(kc::AgentRecord rec, std::string view_session) {
  auto tmux = co_await reach_local_tmux(std::move(rec));
  if (!tmux) co_return kc::fail(tmux.error());
  co_return co_await kc::tmux_window_state(*tmux, std::move(view_session));
}

// Answers with the window's state read after the layout was applied, so the caller sees the sizes
// tmux really settled on. When select-layout fails, that error is returned and no state is read.
Task<Result<kc::TmuxWindowState>> restore_pane_sizes_job(kc::AgentRecord rec, std::string window, std::string layout,
                                                        std::string view_session) {
  auto tmux = co_await reach_local_tmux(std::move(rec));
  if (!tmux) co_return kc::fail(tmux.error());
  std::vector<std::string> args{"select-layout", "-t", window, layout};
  auto r = co_await kc::run_tmux(*tmux, args);
  if (!r) co_return kc::fail(r.error());
  co_return co_await kc::tmux_window_state(*tmux, std::move(view_session));
}

// Expects the seven fields local_ui_mode_job asks for: "%3 0 0 80 24 1 0" becomes pane %3 at
// column 0, row 0, 80 by 24, active. Nothing is returned when a row says the window is zoomed,
// which differs from an empty list, meaning no usable row.
std::optional<std::vector<kc::mux::PaneRow>> pane_rows_of(std::string_view list_panes) {
  std::vector<kc::mux::PaneRow> rows;
  std::istringstream lines{std::string(list_panes)};
  for (std::string line; std::getline(lines, line);) {
    auto f = words_of(line);
    // Short lines are skipped, so the fixed indexes below stay in range.
    if (f.size() < 7) continue;
    if (f[6] == "1") return std::nullopt;
    kc::mux::PaneRow row;
    row.id = f[0];
    row.geometry = kc::mux::Geometry{cell_of(f[1]), cell_of(f[2]), cell_of(f[3]), cell_of(f[4])};
    row.active = f[5] == "1";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Puts the session's options right first, then reads the panes. Options are written just when they
// differ, so repeated calls on a settled session change nothing. The name serves the log line;
// tmux gets the target.
Task<Result<PanesAnswer>> local_ui_mode_job(kc::AgentRecord rec, std::string target, std::string name) {
  auto tmux = co_await reach_local_tmux(std::move(rec));
  if (!tmux) co_return kc::fail(tmux.error());
  std::vector<std::string> ask{"display-message", "-p", "-t", target, "#{status} #{mouse}"};
  auto flags = co_await kc::run_tmux(*tmux, ask);
  if (!flags) co_return kc::fail(flags.error());
  auto w = words_of(*flags);
  // A missing word becomes "", which matches none of the accepted values below, so the option is
  // then set rather than assumed right.
  std::string status = w.size() > 0 ? w[0] : "", mouse = w.size() > 1 ? w[1] : "";
  bool changed = false;
  // A status of several lines reads as a number such as "2" and is turned off too.
  if (status != "off" && status != "0") {
    auto set = kc::set_option_args(target, "status", std::string("off"));
    auto r = co_await kc::run_tmux(*tmux, set);
    if (!r) co_return kc::fail(r.error());
    changed = true;
  }
  if (mouse != "on" && mouse != "1") {
    auto set = kc::set_option_args(target, "mouse", std::string("on"));
    auto r = co_await kc::run_tmux(*tmux, set);
    if (!r) co_return kc::fail(r.error());
    changed = true;
  }
  if (changed) log_info(kTarget, fmt::format("UI mode put back on {} (status off, mouse on)", name));
  PanesAnswer out;
  std::vector<std::string> zoomed{"display-message", "-p", "-t", target, "#{window_zoomed_flag}"};
  auto zoom = co_await kc::run_tmux(*tmux, zoomed);
  if (!zoom) co_return kc::fail(zoom.error());
  if (trimmed(*zoom) == "1") {
    out.zoomed = true;
    co_return out;
  }
  // Asked after the status line is off, since the row it frees changes pane heights. The zoom flag
  // is asked for again in each row because the window may be zoomed between the two commands.
  std::vector<std::string> panes{
      "list-panes", "-t", target, "-F",
      "#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{pane_height} #{pane_active} #{window_zoomed_flag}"};
  auto list = co_await kc::run_tmux(*tmux, panes);
  if (!list) co_return kc::fail(list.error());
  // No rows back means a zoom since the last question, so the answer is the same as for a window
  // found zoomed above.
  if (auto rows = pane_rows_of(*list)) out.rows = std::move(*rows);
  else out.zoomed = true;
  co_return out;
}

// Takes both spellings in any case, so "en_US.UTF-8" and "C.utf8" pass.
bool names_utf8(std::string_view value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// The first variable that is set and not empty decides, in the order the C library ranks them for
// character type. With LC_ALL=C and LANG=de_DE.UTF-8 the answer is en_US.UTF-8, because LC_ALL
// hides LANG.
std::string desktop_utf8_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* v = std::getenv(name); v && *v) return names_utf8(v) ? std::string(v) : "en_US.UTF-8";
  return "en_US.UTF-8";
}

// Two separate matters: the global environment is mended for panes opened later, then the view's
// client is asked whether it speaks UTF-8. Programs already running keep the environment they
// started with. A failure at any step becomes a failed answer, and steps done before it stay in
// place.
Task<LocaleAnswer> fix_tmux_locale_job(kc::AgentRecord rec, std::string view_session, std::string locale) {
  auto failed = [](const kc::Error& e) { return LocaleAnswer{true, std::nullopt, e.chain()}; };
  auto tmux = co_await reach_local_tmux(std::move(rec));
  if (!tmux) co_return failed(tmux.error());
  std::vector<std::string> show{"show-environment", "-g"};
  auto env = co_await kc::run_tmux(*tmux, show);
  if (!env) co_return failed(env.error());
  std::optional<std::string> value;
  // Same ranking as in desktop_utf8_locale: the first name found wins and later ones are not
  // looked up.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (!value) value = kc::find_env_assignment(*env, name);
  if (!value || !names_utf8(*value)) {
    std::vector<std::vector<std::string>> steps{{"set-environment", "-g", "LANG", locale},
                                                {"set-environment", "-g", "LC_CTYPE", locale}};
    // LC_ALL outranks the two variables just set, so leaving it would cancel them for new panes.
    if (kc::find_env_assignment(*env, "LC_ALL")) steps.push_back({"set-environment", "-gu", "LC_ALL"});
    for (auto& step : steps) {
      auto r = co_await kc::run_tmux(*tmux, step);
      if (!r) co_return failed(r.error());
    }
    log_info(kTarget, "tmux had no UTF-8 locale: set for new panes");
  }
  std::vector<std::string> clients{"list-clients", "-t", view_session, "-F", "#{client_utf8}"};
  auto listed = co_await kc::run_tmux(*tmux, clients);
  if (!listed) co_return failed(listed.error());
  LocaleAnswer out;
  std::istringstream lines(*listed);
  // No line means no client is attached yet; client_utf8 then stays empty, which
  // take_locale_answer treats as a reason to ask again. With several clients the first one listed
  // decides.
  if (std::string first; std::getline(lines, first)) out.client_utf8 = trimmed(first) == "1";
  co_return out;
}

std::string locale_answer_text(const LocaleAnswer& a) {
  if (a.failed) return "failed: " + a.error;
  if (!a.client_utf8) return "no client yet";
  return *a.client_utf8 ? "client speaks UTF-8" : "client without UTF-8";
}

// Turns an answer into the next step and updates the check. A failure or a UTF-8 client clears the
// mark, a client without UTF-8 sets it, and a missing client leaves it as it was.
LocaleStep take_locale_answer(LocaleCheck& check, const LocaleAnswer& a, bool can_retry) {
  constexpr std::uint32_t kRetries = 5;
  log(Level::Debug, kTarget, fmt::format("locale check: {}", locale_answer_text(a)));
  LocaleStep step;
  bool mark = check.no_utf8;
  if (a.failed || (a.client_utf8 && *a.client_utf8)) {
    mark = false;
  } else if (!a.client_utf8) {
    // No client attached yet: ask again a little later.
    check.done = false;
    // At most five retries are granted per check, as the count is not reset here. Without
    // can_retry none is used up.
    if (check.retries < kRetries && can_retry) {
      check.retries++;
      step.retry = true;
    }
  } else {
    log_warn(kTarget, "this machine's kelm gives the app no UTF-8 (started without a UTF-8 locale)");
    mark = true;
  }
  // A redraw is asked for just when the mark flips, so the same answer twice causes one at most.
  step.redraw = mark != check.no_utf8;
  check.no_utf8 = mark;
  return step;
}

namespace {
// The resolver gives either a refusal or a path. A missing home folder has its own message; other
// refusals use the caller's wording for an unknown folder.
Result<links::OpenedDocument> read_linked(std::string_view text, const std::optional<std::string>& folder,
                                          std::string_view unknown_folder) {
  auto home = links::home_folder();
  auto resolved = links::resolve_link_path(text, folder, home);
  if (auto* r = std::get_if<links::PathRefusal>(&resolved))
    return kc::fail(*r == links::PathRefusal::no_home ? std::string("no home folder") : std::string(unknown_folder));
  auto doc = links::read_document_file(std::get<std::string>(resolved), home);
  if (!doc) return kc::fail(doc.error().message());
  return std::move(*doc);
}
}  // namespace

Task<Result<links::OpenedDocument>> open_pane_link_job(kc::AgentRecord rec, std::string target, std::string text) {
  std::optional<std::string> folder;
  // Absolute and "~/" paths need no pane folder, so they open without asking tmux. "src/a.md",
  // "~name/x" and empty text do ask for it.
  if (text.empty() || !(text.starts_with("/") || text.starts_with("~/"))) {
    auto tmux = co_await reach_local_tmux(std::move(rec));
    if (!tmux) co_return kc::fail(tmux.error());
    std::vector<std::string> ask{"display-message", "-p", "-t", target, "#{pane_current_path}"};
    auto out = co_await kc::run_tmux(*tmux, ask);
    if (!out) co_return kc::fail(out.error());
    // Just the line end is cut, not all whitespace, since a folder's name may itself end in a
    // space.
    std::string f = *out;
    while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
    folder = std::move(f);
  }
  co_return read_linked(text, std::move(folder), "the pane's folder is not known");
}

Task<Result<void>> switch_view_window_job(kc::Connector c, std::string session, std::string client, std::int64_t index,
                                          std::optional<std::string> name) {
  // Every argument is a named local: this compiler frees a temporary of a
  // co_await's full expression that the awaited call still holds.
  std::string go = "goto-window";
  std::optional<kc::json::Value> to_window = kc::json::Value{index};
  auto went = mux_action_job(c, session, std::move(go), client, std::move(to_window));
  auto r = co_await std::move(went);
  // The rename carries no window index, so it relies on the switch having happened; going on after
  // a failed switch could rename another window.
  if (!r || !name) co_return r;
  std::string rename = "rename-window";
  std::optional<kc::json::Value> new_name = kc::json::Value{std::move(*name)};
  auto renamed = mux_action_job(c, session, std::move(rename), client, std::move(new_name));
  co_return co_await std::move(renamed);
}

// Classic unsets the session's own values, so the global ones apply again. The lone ";" is tmux's
// command separator and lets both options go in one run.
std::vector<std::string> attach_options_args(const std::string& target, bool classic) {
  if (classic) return {"set-option", "-u", "-t", target, "status", ";", "set-option", "-u", "-t", target, "mouse"};
  return {"set-option", "-t", target, "status", "off", ";", "set-option", "-t", target, "mouse", "on"};
}

// The "=" asks tmux for an exact session name and the ":" ends the session part: "work" and "a1",
// if both pass the name check, give "=work__a1:".
std::optional<std::string> local_client_target(std::string_view session, std::string_view client) {
  if (!varlith::core::mux::kelm_session_name(session) || !varlith::core::mux::kelm_session_name(client)) return std::nullopt;
  return fmt::format("={}__{}:", session, client);
}

// Each pair's view session, as exact as tmux takes it: without "=" tmux
// would set the options on any session whose name starts with a missing one.
// Whether the options were set; failures are logged.
Task<bool> apply_attach_options(LocalReady agent, std::string session, std::string client, bool classic) {
  std::string name = session + "__" + client;
  auto target = local_client_target(session, client);
  if (!target) co_return false;
  // The view session may appear only once its client attached: ten more
  // tries, 300 ms apart.
  constexpr int kAttempts = 11;
  // Eleven tries with ten pauses make about 3 s of waiting, plus the time the commands take. A
  // success returns at once.
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    if (attempt > 1) co_await kc::sleep_ms(std::chrono::milliseconds(300));
    std::string failure;
    if (auto tmux = kc::local_tmux(agent.record, agent.version.muxSocket)) {
      auto r = co_await kc::run_tmux(*tmux, attach_options_args(*target, classic));
      if (r) co_return true;
      failure = r.error().chain();
    } else {
      failure = "not available here";
    }
    // Early failures are expected while the client attaches and stay at debug level; the last one
    // is logged as info.
    if (attempt < kAttempts) log(Level::Debug, kTarget, fmt::format("status line for {}: {}; again", name, failure));
    else log_info(kTarget, fmt::format("status line for {}: {}", name, failure));
  }
  co_return false;
}

}  // namespace varlith::machine
