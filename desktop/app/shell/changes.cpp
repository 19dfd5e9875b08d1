/*
 * Changes the app's settings through small setters that each hand a lambda to update_settings, and
 * lets run_named_change reach many of them by a text name. Names are looked up in tables grouped
 * by the kind of value they take, and the value is parsed before the setter runs, so a bad value
 * leaves the settings as they were. Imported themes are edited on a plain Settings record, apart
 * from the app. load_whats_new stands alone: it reads a setting to pick a feed and passes the
 * job's outcome back through the UI poster.
 */
#include "desktop/app/shell/changes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

namespace st = varlith::core::state;
namespace json = varlith::core::json;

// With duplicates one toggle does not remove the text for good: toggling "a" in [a, b, a] leaves
// [b, a].
void toggle_in(std::vector<std::string>& list, const std::string& text) {
  auto it = std::find(list.begin(), list.end(), text);
  if (it != list.end()) list.erase(it);
  else list.push_back(text);
}

void bump_ghost_intro_seen(ui::App& app) {
  update_settings(app, [](Settings& s) {
    // Stops at the largest value, since an unsigned counter would otherwise wrap to 0 and look as
    // if the intro had not been seen.
    if (s.ghostIntroSeen < std::numeric_limits<std::uint32_t>::max()) s.ghostIntroSeen++;
  });
}
// The lambda moves the text out of v, so it is good for one run only; the other setters that take
// a string by value work the same way.
void set_last_seen_version(ui::App& app, std::string v) {
  update_settings(app, [&](Settings& s) { s.lastSeenVersion = std::move(v); });
}
void set_ci_board(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.ciBoard = on; }); }
void set_font_family(ui::App& app, std::string family) {
  update_settings(app, [&](Settings& s) { s.fontFamily = std::move(family); });
}
void toggle_ci_board_open(ui::App& app) { update_settings(app, [](Settings& s) { s.ciBoardOpen = !s.ciBoardOpen; }); }
void open_ci_board(ui::App& app) { update_settings(app, [](Settings& s) { s.ciBoardOpen = true; }); }
void set_cursor_blink(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.cursorBlink = on; }); }
void set_copy_on_select(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.copyOnSelect = on; }); }
void set_dim_inactive(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.dimInactive = on; }); }
void set_agent_chart(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.agentChart = on; }); }
void set_keep_awake(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.keepAwake = on; }); }
void set_ui_mode(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.uiMode = on; }); }
void set_auto_update(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.autoUpdate = on; }); }
void set_rc_updates(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.rcUpdates = on; }); }
void set_sidebar_open(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.sidebarOpen = on; }); }
void set_start_at_login(ui::App& app, bool on) { update_settings(app, [&](Settings& s) { s.startAtLogin = on; }); }
void open_sidebar(ui::App& app) { update_settings(app, [](Settings& s) { s.sidebarOpen = true; }); }
void toggle_folded_machine(ui::App& app, const std::string& key) {
  update_settings(app, [&](Settings& s) { toggle_in(s.foldedMachines, key); });
}
void merge_machine_colors(ui::App& app, const std::vector<std::pair<std::string, std::uint64_t>>& colors) {
  update_settings(app, [&](Settings& s) {
    // emplace leaves a key that is already there alone, so a colour stored earlier wins over the
    // incoming one, and the first of two equal keys in the list wins.
    for (auto& [k, c] : colors) s.machineColors.emplace(k, c);
  });
}
void toggle_folded_session(ui::App& app, const std::string& key) {
  update_settings(app, [&](Settings& s) { toggle_in(s.foldedSessions, key); });
}
void set_sidebar_width(ui::App& app, float width) { update_settings(app, [&](Settings& s) { s.sidebarWidth = width; }); }
void toggle_open_doc_folder(ui::App& app, const std::string& folder) {
  update_settings(app, [&](Settings& s) { toggle_in(s.openDocFolders, folder); });
}
void set_project_dir(ui::App& app, std::string folder) {
  update_settings(app, [&](Settings& s) { s.projectDir = std::move(folder); });
}

// Each round reads the stored JSON into themes, edits that list and writes it back, so a later
// import sees the earlier ones of the same batch and replaces one with the same id. An empty
// import changes neither the list nor the selection.
void add_custom_themes_to(Settings& s, const std::vector<CustomTheme>& imported) {
  for (const CustomTheme& t : imported) {
    std::vector<CustomTheme> list = st::custom_themes(s.themes);
    auto same = std::find_if(list.begin(), list.end(), [&](const CustomTheme& c) { return c.id == t.id; });
    if (same != list.end()) {
      *same = t;
    } else {
      list.push_back(t);
      // One theme is added per round, so dropping one is enough: 16 stored and one new make 17,
      // and the front entry goes. A replaced theme keeps its place and so its age.
      if (list.size() > 16) list.erase(list.begin());
    }
    s.themes.clear();
    for (auto& c : list) s.themes.push_back(st::theme_to_json(c));
    // Set in each round, so the last import ends up selected. A new theme sits at the back, out of
    // reach of the removal at the front.
    s.theme = t.id;
  }
}

void add_custom_theme(ui::App& app, const std::vector<CustomTheme>& imported) {
  update_settings(app, [&](Settings& s) { add_custom_themes_to(s, imported); });
}

namespace {

// An empty optional equals neither text, so a missing value ends in the same error as "True" or
// "1".
varlith::core::Result<bool> flag(const std::optional<std::string>& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return varlith::core::fail("a flag is true or false");
}

varlith::core::Result<double> number(const std::optional<std::string>& v) {
  if (!v) return varlith::core::fail("a number is needed");
  double d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  // from_chars stops at the first character it cannot use, so the end is checked as well: "240px"
  // is refused instead of read as 240. It also ignores the locale, so the decimal sign is a point
  // everywhere.
  if (ec != std::errc() || end != v->data() + v->size()) return varlith::core::fail("not a number: " + *v);
  return d;
}

// One bad entry refuses the whole list, so a merge does not happen by halves.
varlith::core::Result<std::vector<std::pair<std::string, std::uint64_t>>> colour_pairs(const std::optional<std::string>& v) {
  if (!v) return varlith::core::fail("a JSON list of [key, colour] pairs is needed");
  auto parsed = varlith::core::answers::parse_json_value(*v);
  // Points into parsed, which therefore has to outlive the loop below.
  const json::Array* list = parsed ? parsed->array() : nullptr;
  if (!list) return varlith::core::fail("a JSON list of [key, colour] pairs is needed");
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& e : *list) {
    const json::Array* pair = e.array();
    // Each step yields null when the one before failed, so the single test of c covers a wrong
    // shape, a wrong length, a key that is no text and a colour not held as an unsigned 64-bit
    // number.
    const std::string* key = pair && pair->size() == 2 ? (*pair)[0].string() : nullptr;
    const std::uint64_t* c = key ? std::get_if<std::uint64_t>(&(*pair)[1].v) : nullptr;
    if (!c) return varlith::core::fail("a JSON list of [key, colour] pairs is needed");
    out.emplace_back(*key, *c);
  }
  return out;
}

}  // namespace

// The tables are tried in turn and the two names with values of their own come last. A setter has
// to be entered here to be reachable by name; a name found nowhere ends in the error at the
// bottom.
varlith::core::Result<void> run_named_change(ui::App& app, const std::string& name, const std::optional<std::string>& value) {
  using Flag = void (*)(ui::App&, bool);
  static const std::pair<std::string_view, Flag> flags[] = {
      {"set_ci_board", set_ci_board},         {"set_cursor_blink", set_cursor_blink},
      {"set_copy_on_select", set_copy_on_select}, {"set_dim_inactive", set_dim_inactive},
      {"set_agent_chart", set_agent_chart},   {"set_keep_awake", set_keep_awake},
      {"set_ui_mode", set_ui_mode},           {"set_auto_update", set_auto_update},
      {"set_rc_updates", set_rc_updates},     {"set_sidebar_open", set_sidebar_open},
      {"set_start_at_login", set_start_at_login}};
  for (auto& [n, fn] : flags)
    if (n == name) {
      auto f = flag(value);
      if (!f) return varlith::core::fail(f.error());
      fn(app, *f);
      return {};
    }
  using Plain = void (*)(ui::App&);
  // These take no value; one that is given is ignored, not refused.
  static const std::pair<std::string_view, Plain> plain[] = {{"bump_ghost_intro_seen", bump_ghost_intro_seen},
                                                              {"toggle_ci_board_open", toggle_ci_board_open},
                                                              {"open_ci_board", open_ci_board},
                                                              {"open_sidebar", open_sidebar},
                                                              {"dismiss_skills_card", dismiss_skills_card}};
  for (auto& [n, fn] : plain)
    if (n == name) return fn(app), varlith::core::Result<void>{};
  using Text = void (*)(ui::App&, const std::string&);
  // The table holds functions taking a const reference. Setters that take their string by value
  // have another pointer type and need a lambda around them, while the toggles fit as they are.
  static const std::pair<std::string_view, Text> texts[] = {
      {"set_last_seen_version", [](ui::App& a, const std::string& t) { set_last_seen_version(a, t); }},
      {"set_font_family", [](ui::App& a, const std::string& t) { set_font_family(a, t); }},
      {"toggle_folded_machine", toggle_folded_machine},
      {"toggle_folded_session", toggle_folded_session},
      {"toggle_open_doc_folder", toggle_open_doc_folder},
      {"set_project_dir", [](ui::App& a, const std::string& t) { set_project_dir(a, t); }}};
  for (auto& [n, fn] : texts)
    if (n == name) {
      // Only a missing value is refused; an empty text is passed on to the setter.
      if (!value) return varlith::core::fail(name + " needs a text");
      fn(app, *value);
      return {};
    }
  if (name == "set_sidebar_width") {
    auto d = number(value);
    if (!d) return varlith::core::fail(d.error());
    set_sidebar_width(app, float(*d));
    return {};
  }
  if (name == "merge_machine_colors") {
    auto pairs = colour_pairs(value);
    if (!pairs) return varlith::core::fail(pairs.error());
    merge_machine_colors(app, *pairs);
    return {};
  }
  return varlith::core::fail("unknown change " + name);
}

// A release-candidate build uses that feed even with the setting off. A version that does not
// parse leaves the choice to the setting.
bool whats_new_uses_rc_feed(std::string_view app_version, bool rc_updates) {
  auto v = varlith::core::parse_release_version(app_version);
  if (v && v->rc) return true;
  return rc_updates;
}

// The job does not hold view, so view need not outlive the call; storing the outcome and ending
// the loading state are left to done.
void load_whats_new(WhatsNewLoad& view, ui::App& app,
                    std::function<void(varlith::core::Result<std::vector<varlith::core::feeds::Release>>)> done) {
  view.loading = true;
  view.outcome.reset();
  bool rc = whats_new_uses_rc_feed(kVersion, settings(app).rcUpdates);
  auto* ui_poster = app.try_global<UiPoster>();
  if (ui_poster) {
    auto job = varlith::core::changelog_job(rc);
    // The callback keeps its own copy of the job so the result can still be taken later. It only
    // posts: taking the result and calling done both happen in the posted closure.
    job.on_ready([job, poster = ui_poster->poster, done = std::move(done)]() mutable {
      poster.post([job, done = std::move(done)]() mutable {
        // A job that ends without a result still answers, with an error, so done is not left
        // waiting.
        if (auto r = job.try_take()) done(std::move(*r));
        else done(varlith::core::fail("stopped"));
      });
    });
  }
  // Runs whether or not a job was started, so that the windows draw the loading state set above.
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

}  // namespace varlith
