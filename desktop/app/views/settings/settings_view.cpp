/*
 * Builds the settings page of the desktop app and carries out what its controls ask for.
 * new_settings_view creates the font picker and the search box, subscribes to both and returns the
 * view; render_settings_view then builds the whole element tree from the stored settings, the view
 * and a few app globals. Click handlers leave the drawn tree alone: they write settings, call a
 * hook or update the view through a weak handle, and a later render shows the result. Theme files
 * from the dialog and from a drop meet in import_theme_files. The search text is stored trimmed
 * and lower-cased, and tiles that do not match it are left out while the page is built.
 */
#include "desktop/app/views/settings/settings_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/views/settings/theme_import.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/scroll.hpp"

namespace varlith {

namespace st = varlith::core::state;

namespace {

// In bytes, 256 * 1024. The error texts in read_theme_file spell out "256 KB" themselves, so they
// have to change along with this number.
constexpr size_t kThemeFileLimit = 262144;
constexpr float kPickerWidth = 280;

std::string download_host() {
  auto base = varlith::core::download_base();
  if (!base) return "the download server";
  // The view points into base, so the result is copied into a string before base goes away.
  std::string_view b = *base;
  if (auto at = b.find("://"); at != std::string_view::npos) b.remove_prefix(at + 3);
  return std::string(b.substr(0, b.find('/')));
}

// Whole sizes print without a fraction: 13.0 gives "13 px", 13.5 gives "13.5 px".
std::string px_text(float v) {
  if (v == std::floor(v)) return fmt::format("{} px", int(v));
  return fmt::format("{} px", v);
}

ui::Element colored_text(std::string text, st::Rgb c) {
  return ui::text(std::move(text)).text_color(color_of(rgb_to_hsl(rgb_of(c.r, c.g, c.b), 1)));
}

// Tells whether a theme id belongs to an imported theme, which decides whether its gallery tile
// gets a remove mark. The prefix takes 7 characters, so the length check leaves 1 to 33 characters
// after it, from a-z, 0-9 and the dash. "custom-" alone has 7 characters and fails, and so does an
// id with a capital letter.
bool custom_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 40 || !id.starts_with("custom-")) return false;
  for (char c : id.substr(7))
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// What the skills tile shows in its current state: buttons already rendered, in display order, and
// the hint to print beside them.
struct SkillsTile {
  std::vector<ui::Element> buttons;
  std::string hint;
};

constexpr std::string_view kSkillsText =
    "Lets Claude Code and Codex split a task across agents in tmux windows here (/varlith:orchestrate). Install writes "
    "the varlith plugin to ~/.varlith/plugins and adds it to Claude Code, and copies two skills, varlith-orchestrate "
    "and varlith-worker, to ~/.codex/skills. Uninstall removes all three. In a terminal: kelm plugin install.";

// Picks buttons and hint from the Skills global. The cases are tested in order: an action under
// way, no status yet, a failed check, and last what is installed. The early returns matter,
// because the code below each of them relies on the earlier cases being ruled out.
SkillsTile skills_tile(ui::App& app) {
  Skills* s = app.try_global<Skills>();
  SkillsTile out;
  out.hint = std::string(kSkillsText);
  // Renders one small button into out. An empty fn leaves the button without a click handler,
  // which the disabled ones use. The handler takes a copy of fn, as it runs long after this call
  // has returned.
  auto button = [&](std::string id, std::string label, bool disabled, std::function<void(ui::App&)> fn) {
    kit::Button b(std::move(id));
    b.label(std::move(label)).size(kit::ButtonSize::sm).disabled(disabled);
    if (fn) b.on_click([fn](const kit::Click&, ui::EventContext& cx) { fn(cx.app); });
    out.buttons.push_back(b.render(app));
  };
  // Wraps an action as a click handler, with the action held by value.
  auto act = [](varlith::core::SkillsAction a) { return [a](ui::App& app) { run_skills_action(app, a, false); }; };
  // A running action wins over any known status, so neither Install nor Uninstall can be clicked a
  // second time until it ends.
  if (s && s->action) {
    button("skills-busy", *s->action == varlith::core::SkillsAction::Install ? "Installing…" : "Removing…", true, {});
    return out;
  }
  // Covers both a missing global and a check that has not answered yet. The button keeps its place
  // but is disabled, since it is not known whether installing is the right offer.
  if (!s || !s->status) {
    button("skills-install", "Install", true, {});
    out.hint = "Checking…";
    return out;
  }
  // The status holds either a PluginStatus or some other outcome of the check. Any other outcome
  // counts as a failure: its text becomes the hint and the one button asks again.
  const auto* status = std::get_if<st::PluginStatus>(&*s->status);
  if (!status) {
    button("skills-check", "Check again", false, [](ui::App& app) { refresh_skills_status(app, true); });
    out.hint = "Could not ask kelm: " + varlith::core::plugin_check_text(*s->status);
    return out;
  }
  // Each comparison adds 0 or 1, so present runs from 0 to 3.
  int present = (status->files == st::Presence::Present) + (status->codex == st::Presence::Present) +
                (status->claude == st::ClaudePlugin::Present);
  // Claude is tested more loosely here than in the count above: any value but Absent will do. With
  // files and codex Present and a claude value that is neither Present nor Absent, present is 2
  // and all is true, so the tile offers Uninstall and not Repair.
  bool all = status->files == st::Presence::Present && status->codex == st::Presence::Present &&
             status->claude != st::ClaudePlugin::Absent;
  // With nothing counted as present there is nothing to repair or remove, so Install stands alone.
  if (present == 0) {
    button("skills-install", "Install", false, act(varlith::core::SkillsAction::Install));
  } else if (all) {
    button("skills-uninstall", "Uninstall", false, act(varlith::core::SkillsAction::Uninstall));
  } else {
    // Repair runs the same Install action under another label. Uninstall stays on offer, so a
    // partial install can also be taken away.
    button("skills-install", "Repair", false, act(varlith::core::SkillsAction::Install));
    button("skills-uninstall", "Uninstall", false, act(varlith::core::SkillsAction::Uninstall));
    out.hint += " Repair puts back what is missing.";
  }
  return out;
}

// The option showing a value; none for a value no option has.
template <class T, size_t N>
std::optional<size_t> index_in(const T (&options)[N], const T& value) {
  for (size_t i = 0; i < N; i++)
    if (options[i] == value) return i;
  return std::nullopt;
}

// Returns the app's hooks and sets an empty set on first use, so callers always get a reference
// and only have to test the single hooks. The click handlers call this again when clicked instead
// of holding on to the reference from the render.
SettingsHooks& settings_hooks(ui::App& app) {
  if (!app.try_global<SettingsHooks>()) app.set_global(SettingsHooks{});
  return *app.try_global<SettingsHooks>();
}

}  // namespace

// Lower-cases through ICU, so letters outside ASCII are covered too. The mapping follows ICU's
// default locale, which is why the query and the texts it is compared with both have to go through
// this function.
std::string lower_text(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Looks for the query as a substring of the label, then of the hint. The query must already be
// lower-cased, as the search box handler does; label and hint are lower-cased here. "blink" finds
// "Blinking cursor", while "Blink" passed in as it is would find nothing. An empty query matches
// everything.
bool matches_filter(std::string_view query, std::string_view label, std::optional<std::string_view> hint) {
  if (query.empty()) return true;
  if (lower_text(label).find(query) != std::string::npos) return true;
  return hint && lower_text(*hint).find(query) != std::string::npos;
}

// Lays out one row of the page: label and optional hint on one side, the control on the other, or
// stacked when narrow. Returns nothing when the query does not match, and the caller then leaves
// the row out. The control has been built by then and is simply dropped.
std::optional<ui::Element> settings_tile(std::string_view query, bool narrow, const std::string& id,
                                         const std::string& label, std::optional<std::string> hint,
                                         ui::Element control, ui::App& app) {
  if (!matches_filter(query, label, hint ? std::optional<std::string_view>(*hint) : std::nullopt)) return std::nullopt;
  Palette p = palette(app);
  // The texts take what the control leaves; the control keeps its size.
  ui::Element texts = ui::div().id("tile-" + id + "-texts").flex_col().gap(2);
  // Basis and minimum width of zero let a long hint wrap inside the space that is left instead of
  // pushing the control out of the row. In the stacked layout the main axis is vertical, so these
  // settings are left off.
  if (!narrow) {
    texts.grow().basis(ui::px(0)).min_w(ui::px(0));
    control.shrink(0);
  }
  texts.child(ui::text(label).id("tile-" + id + "-label").text_color(color_of(p.text)));
  if (hint)
    texts.child(ui::text(*hint).id("tile-" + id + "-hint").text_size(ui::px(12)).text_color(color_of(p.muted_text)));
  ui::Element tile = ui::div().id("tile-" + id).gap(narrow ? 8 : 16).p(ui::px(12)).rounded(8).bg(color_of(p.panel));
  if (narrow) tile.flex_col().items(ui::Align::stretch);
  else tile.flex_row().items(ui::Align::center);
  return std::move(tile).child(std::move(texts)).child(std::move(control));
}

// Splits family names into likely monospace ones (first) and the others (second), keeping the
// input order within both. It goes by the name alone; no glyph is measured. The leading space in "
// nf" keeps the letters inside a word from counting: "Some NF" matches, "Confetti" does not.
std::pair<std::vector<std::string>, std::vector<std::string>> monospace_font_families(const std::vector<std::string>& names) {
  static constexpr std::string_view words[] = {
      "mono",      "code",        "consol",   "courier",     "menlo",          "monaco",          "fira",
      "hack",      "iosevka",     "jetbrains", "source code", "sf mono",        "d2coding",        "nerd",
      " nf",       "terminal",    "inconsolata", "cascadia",  "ubuntu mono",    "dejavu sans mono", "liberation mono",
      "noto sans mono", "roboto mono", "ibm plex mono", "pragmata", "berkeley", "sarasa",        "nanumgothiccoding"};
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& n : names) {
    // MesloLGS NF is skipped because font_family_list_of puts it at the top itself; without this
    // it would be listed twice.
    if (n.starts_with(".") || n == "MesloLGS NF") continue;
    std::string l = lower_text(n);
    bool mono = false;
    for (auto w : words) mono = mono || (!l.empty() && l.find(w) != std::string::npos);
    (mono ? out.first : out.second).push_back(n);
  }
  return out;
}

// Orders the names for the picker: MesloLGS NF, then the likely monospace families, then the rest,
// with both groups sorted without regard to case.
std::vector<std::string> font_family_list_of(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  // The lower-cased key is computed once per name and kept beside it, so the sort does not convert
  // text in each comparison.
  for (auto& n : names) keyed.emplace_back(lower_text(n), n);
  std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  // A name is compared with the last one kept, and exactly, so "Hack" twice in a row becomes one
  // entry while "Hack" and "hack" both stay.
  for (auto& [k, n] : keyed)
    if (sorted.empty() || sorted.back() != n) sorted.push_back(n);
  auto [mono, rest] = monospace_font_families(sorted);
  // Put in whether or not the system reports it, so the list is never empty.
  std::vector<std::string> out = {"MesloLGS NF"};
  out.insert(out.end(), mono.begin(), mono.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> font_family_list(ui::App& app) { return font_family_list_of(app.text().family_names()); }

// Returns the whole content of a regular file of at most kThemeFileLimit bytes, or a short reason
// that the caller can show. Once the file is open, each way out closes the descriptor.
varlith::core::Result<std::string> read_theme_file(const std::string& path) {
  // Opened without blocking and checked on the descriptor: a FIFO or a
  // device reports no size and would hold the UI thread forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return varlith::core::fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  struct stat s {};
  if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    ::close(fd);
    return varlith::core::fail("not a regular file");
  }
  if (std::uint64_t(s.st_size) > kThemeFileLimit) {
    ::close(fd);
    return varlith::core::fail("larger than 256 KB");
  }
  // One byte past the limit, so a file that grew after the check still
  // reads as too large.
  std::string bytes(kThemeFileLimit + 1, '\0');
  size_t got = 0;
  // One read may deliver less than was asked for, so this goes on until the end of the file or a
  // full buffer. A read broken off by a signal is simply tried again.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself and hide the real reason.
      int e = errno;
      ::close(fd);
      return varlith::core::fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // A file of exactly 262144 bytes passes. Only a file with at least one byte more can bring got
  // to 262145.
  if (got > kThemeFileLimit) return varlith::core::fail("larger than 256 KB");
  // Cuts off the unused zero bytes of the buffer. An empty file arrives here with got at 0 and
  // yields an empty string, not an error.
  bytes.resize(got);
  return bytes;
}

// Imports a batch in which one bad file does not stop the others: good themes are collected and
// added together, failures become one message with a line for each file. Both the dialog and a
// drop on the gallery end here.
void import_theme_files(SettingsView& view, const std::vector<std::string>& paths, ui::App& app) {
  std::vector<CustomTheme> good;
  std::vector<std::string> failures;
  for (const std::string& path : paths) {
    // The last path component alone serves as the name, both for import_theme and in the message.
    // A file name need not be valid UTF-8, hence the conversion.
    std::string name = varlith::core::utf8_lossy(std::filesystem::path(path).filename().string());
    auto bytes = read_theme_file(path);
    // A read error is turned into the same result type as an import error, so both kinds are
    // reported by the one branch below.
    varlith::core::Result<CustomTheme> theme = bytes ? import_theme(*bytes, name) : varlith::core::fail(bytes.error());
    if (theme) good.push_back(std::move(*theme));
    else failures.push_back(name + ": " + theme.error().chain());
  }
  if (failures.empty()) {
    // A batch without failures also clears the message left by an earlier one.
    view.import_message.reset();
  } else {
    std::string m;
    for (auto& f : failures) m += (m.empty() ? "" : "\n") + f;
    view.import_message = m;
  }
  // Skipped when nothing could be imported, so a batch of bad files leaves the stored themes as
  // they are.
  if (!good.empty()) add_custom_theme(app, good);
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

// Chooses the message after an attempt to switch start at login. The state the system reports now
// decides, not the result of the call: if it is as wanted there is no message, even when failure
// is set. Otherwise the failure text is shown, or, when the call reported success, a note that the
// state did not follow.
std::optional<std::string> login_message_for(bool wanted, const LoginItemStatus& now,
                                             const std::optional<std::string>& failure) {
  using K = LoginItemStatus::Kind;
  if (wanted) {
    // Waiting for approval counts as done here, because the request got through; the page has its
    // own button for that state.
    if (now.system_on() || now.kind == K::NeedsApproval) return std::nullopt;
    if (failure) return fmt::format("Could not turn it on: {}", *failure);
    return "The system took the change but still says off.";
  }
  if (!now.system_on()) return std::nullopt;
  if (failure) return fmt::format("Could not turn it off: {}", *failure);
  return "The system took the change but still says on.";
}

// The order matters: make the change, read the status again, then judge. Judging by the old
// view.login_status would report a failure after a change that worked.
void set_login_item(SettingsView& view, bool on, ui::App& app) {
  auto r = turn_login_item(on);
  std::optional<std::string> failure;
  if (!r) {
    failure = r.error().text;
    log_warn(kSettingsViewTarget, fmt::format("start at login {}: {}", on ? "on" : "off", *failure));
  }
  sync_login_item(view.login_status, app);
  view.login_message = login_message_for(on, view.login_status, failure);
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

// Opens the file dialog and returns; the import runs later in the callback. The view is held
// weakly, so an open dialog does not keep a closed settings page alive.
void pick_theme_files(const ui::WeakEntity<SettingsView>& view, ui::AppWindow& w) {
  ui::App& app = w.app();
  app.platform().pick_paths(w.native(), {"Import", false, true}, [view, &app](ui::PickResult r) {
    // A cancelled dialog or one that could not open changes nothing.
    if (!r || !*r) return;
    view.update(app, [&](SettingsView& v, ui::Context<SettingsView>& c) { import_theme_files(v, **r, c.app()); });
  });
}

void select_theme(ui::App& app, const std::string& id) {
  update_settings(app, [&](Settings& s) { s.theme = id; });
}

// Rebuilds the stored list without the given id. Since the list is cleared and refilled from what
// st::custom_themes returns, an entry that function does not return is gone afterwards too. An
// unknown id removes no theme.
void remove_custom_theme(ui::App& app, const std::string& id) {
  update_settings(app, [&](Settings& s) {
    // Taken out before s.themes is cleared, as the new list is written from it.
    auto themes = st::custom_themes(s.themes);
    s.themes.clear();
    for (auto& t : themes)
      if (t.id != id) s.themes.push_back(st::theme_to_json(t));
    // Done in the same update, so the settings do not go on naming a theme that has just been
    // removed.
    if (s.theme == id) s.theme = st::default_settings().theme;
  });
}

void font_bigger(ui::App& app) { update_settings(app, [](Settings& s) { s.fontSize += 1; }); }
void font_smaller(ui::App& app) { update_settings(app, [](Settings& s) { s.fontSize -= 1; }); }
// Takes the size from default_settings, so a changed default needs no edit here.
void font_reset(ui::App& app) {
  update_settings(app, [](Settings& s) { s.fontSize = st::default_settings().fontSize; });
}
// Moves the chart one corner clockwise, starting from wherever it is: top right, bottom right,
// bottom left, top left and back to top right. Four calls end where they began. The corner choice
// on the page lists the corners in this same order.
void move_agent_chart(ui::App& app) {
  update_settings(app, [](Settings& s) {
    using C = st::Corner;
    switch (s.agentChartCorner) {
      case C::TopRight: s.agentChartCorner = C::BottomRight; break;
      case C::BottomRight: s.agentChartCorner = C::BottomLeft; break;
      case C::BottomLeft: s.agentChartCorner = C::TopLeft; break;
      case C::TopLeft: s.agentChartCorner = C::TopRight; break;
    }
  });
}

// Creates the view with its picker and search box. The subscriptions need the view's context, so
// they are added in an update after the view exists, and they are stored in the view itself.
ui::Entity<SettingsView> new_settings_view(ui::AppWindow& w, ui::App& app) {
  std::vector<std::string> fonts = font_family_list(app);
  const std::string& family = settings(app).fontFamily;
  // Stays empty when the configured family is not in the list; the picker then starts with nothing
  // chosen. It has to be worked out before fonts is moved into the picker.
  std::optional<size_t> chosen;
  for (size_t i = 0; i < fonts.size(); i++)
    if (fonts[i] == family) {
      chosen = i;
      break;
    }
  SettingsView v;
  v.font_picker = app.create<kit::Select>(app, std::move(fonts), chosen);
  v.search_input = app.create<kit::TextInput>(app, kit::TextInputOptions{.placeholder = "Search settings"});
  v.focus_handle = app.focus_handle();
  auto view = app.create<SettingsView>(std::move(v));
  // Used to compare addresses in the activation observer and never dereferenced there.
  ui::AppWindow* window = &w;
  view.update(app, [&](SettingsView& s, ui::Context<SettingsView>& cx) {
    s.subscriptions.push_back(cx.subscribe<kit::Select, kit::select_event::Confirm>(
        s.font_picker, [](SettingsView&, const kit::select_event::Confirm& e, ui::Context<SettingsView>& cx) {
          set_font_family(cx.app(), e.text);
        }));
    s.subscriptions.push_back(cx.subscribe<kit::TextInput, kit::input_event::Change>(
        s.search_input, [](SettingsView& s, const kit::input_event::Change& e, ui::Context<SettingsView>& cx) {
          // matches_filter counts on this form of the query: "  Cursor " is stored as "cursor".
          // Blanks alone give an empty query, which brings back the full page.
          s.query = lower_text(varlith::core::trim_unicode_space(e.text));
          cx.notify();
        }));
    auto weak = cx.weak_entity();
    // Login items and the skills can be changed outside the app, in the system's settings or in a
    // terminal, so both are looked up again when the user comes back to this window. The observer
    // is told about other windows too, and about deactivation, hence the test at its start.
    s.subscriptions.push_back(cx.app().observe_activation([weak, window](ui::AppWindow& aw, bool active) {
      if (&aw != window || !active) return;
      weak.update(aw.app(), [](SettingsView& s, ui::Context<SettingsView>& cx) {
        sync_login_item(s.login_status, cx.app());
        refresh_skills_status(cx.app(), false);
        cx.notify();
      });
    }));
    // Fills the status before the first render, which draws the login switch from it.
    sync_login_item(s.login_status, cx.app());
  });
  // Asks for the skills status as the page opens. Until there is one, skills_tile shows
  // "Checking…".
  refresh_skills_status(app, false);
  return view;
}

// Builds the page from the current state. The helper lambdas below capture locals by reference and
// are used during this call alone; the handlers they hand to controls capture by value, because
// those run after the call has returned.
ui::Element render_settings_view(const ui::Entity<SettingsView>& entity, ui::AppWindow& w) {
  ui::App& app = w.app();
  const SettingsView& view = entity.read(app);
  const Settings s = settings(app);
  Palette p = palette(app);
  const std::string& q = view.query;

  // The width comes from the scroll area's bounds. Before the first layout there is no useful
  // value, so anything under 100 is replaced by the window's width.
  float width = view.scroll_handle.bounds().w;
  if (width < 100) width = w.size().w;
  // 760 is the column's greatest width and 64 its left and right padding of 32 each. A width of
  // 1000 gives 760 - 64 = 696, which is wide; 583 gives 519, which is narrow, and 584 gives 520,
  // just wide.
  float content = std::min(width, 760.0f) - 64;
  bool narrow = content < 520;
  // This render already uses the new value. Storing it in the view is put off until later, because
  // the view is being read here and must not be changed in the middle of that.
  if (narrow != view.narrow) {
    auto weak = entity.downgrade();
    app.defer([weak, narrow](ui::App& a) {
      weak.update(a, [&](SettingsView& v, ui::Context<SettingsView>& cx) {
        // More than one deferred call may be waiting by now; the check avoids another notify for a
        // value that is already stored.
        if (v.narrow == narrow) return;
        v.narrow = narrow;
        cx.notify();
      });
    });
  }

  auto weak = entity.downgrade();
  auto tile = [&](const std::string& id, const std::string& label, std::optional<std::string> hint, ui::Element control) {
    return settings_tile(q, narrow, id, label, std::move(hint), std::move(control), app);
  };
  // set is a plain function pointer and is copied into the handler, so nothing from this frame is
  // needed at click time.
  auto on_off = [&](const std::string& id, bool on, void (*set)(ui::App&, bool)) {
    return kit::switch_control(app, id, on, [set](bool v, ui::EventContext& cx) { set(cx.app, v); });
  };
  std::vector<ui::Element> sections;
  int section_no = 0;
  // Adds a section from the tiles that survived the filter. The heading appears when there is no
  // query, so search results read as one plain list. The number goes up even if nothing is added,
  // which keeps the element ids of later sections the same while the user types.
  auto section = [&](const std::string& title, std::vector<std::optional<ui::Element>> tiles) {
    section_no++;
    ui::Element col = ui::div().id(fmt::format("section-{}-tiles", section_no)).flex_col().gap(8);
    bool any = false;
    for (auto& t : tiles)
      if (t) {
        col.child(std::move(*t));
        any = true;
      }
    if (q.empty())
      sections.push_back(ui::text(title).id(fmt::format("section-{}", section_no)).text_size(ui::px(12))
                             .text_color(color_of(p.faint_text)));
    if (any) sections.push_back(std::move(col));
  };

  // Terminal font.
  ui::Element picker = kit::Select::render(view.font_picker, w, "select");
  if (narrow) picker.w(ui::pct(100)).min_w(ui::px(0));
  else picker.w(ui::px(kPickerWidth));
  std::vector<std::optional<ui::Element>> font_tiles;
  font_tiles.push_back(tile("select", "Font",
                            "MesloLGS NF when it is installed, else the bundled DejaVu Sans Mono. Hangul falls back to "
                            "the system font.",
                            std::move(picker)));
  // Moves by 1 px and stops at 8 and 28. The step functions work on the settings passed to them at
  // click time, not on the copy s taken for this render, so quick clicks add up.
  font_tiles.push_back(tile("size", "Size", std::nullopt,
                            settings_stepper("size", px_text(s.fontSize),
                                             [](Settings& x) { x.fontSize = std::max(x.fontSize - 1, 8.0f); },
                                             [](Settings& x) { x.fontSize = std::min(x.fontSize + 1, 28.0f); }, app)));
  // Rounds to two decimals after each step so that float errors do not build up: 1.2 + 0.05 is
  // multiplied to about 125, rounded, and stored as 1.25.
  auto line_step = [](float by) {
    return [by](Settings& x) { x.lineHeight = float(std::round((x.lineHeight + by) * 100.0) / 100.0); };
  };
  font_tiles.push_back(tile("line", "Line height", std::nullopt,
                            settings_stepper("line", fmt::format("{:.2f}", s.lineHeight), line_step(-0.05f),
                                             line_step(0.05f), app)));
  // The sample has no label to search by, so it is left out as soon as there is a query.
  if (q.empty()) {
    st::TerminalTheme t = st::theme_by_id(s.theme);
    // Rows get a height in whole pixels: size 13 with line height 1.2 is 15.6, so 16.
    float line = std::round(s.fontSize * s.lineHeight);
    // Its lines do not wrap, as a terminal's; a narrow page cuts them at its edge.
    ui::Element sample = ui::div().id("sample-terminal").flex_col().p(ui::px(12)).rounded(6).overflow_hidden()
                             .bg(color_of(rgb_to_hsl(rgb_of(t.background.r, t.background.g, t.background.b), 1)))
                             .with(terminal_face(s.fontFamily)).text_size(ui::px(s.fontSize));
    // Shows the theme's foreground and three of its ANSI colors, Hangul for the fallback font, and
    // characters that are easy to mix up, such as 0 and O.
    const std::pair<std::string, st::Rgb> lines[] = {{"~/varlith-labs (main) $ kelm ls", t.foreground},
                                                     {"  work    3 windows  2 devices  ✳ 2 agents", t.ansi[2]},
                                                     {"  한글과 English, 0O 1lI {}[] → ✓", t.ansi[4]},
                                                     {"  error: something went wrong", t.ansi[1]}};
    // The 4 is the length of lines; another sample line needs a higher bound here.
    for (size_t i = 0; i < 4; i++)
      sample.child(colored_text(lines[i].first, lines[i].second).id(fmt::format("sample-line-{}", i + 1))
                       .h(ui::px(line)).no_wrap());
    font_tiles.push_back(std::move(sample));
  }
  section("Terminal font", std::move(font_tiles));

  // Look.
  std::vector<std::optional<ui::Element>> look;
  {
    std::string hint =
        fmt::format("The phone apps' four, and themes you bring in: varlith theme JSON ({}/themes), iTerm2 color "
                    "schemes (.itermcolors, as on iterm2colorschemes.com), or Windows Terminal JSON. They go with the "
                    "account, to the web terminal and the phone apps too.",
                    help_url());
    // The gallery does not go through settings_tile, so it has to ask the filter itself, with the
    // same label and hint it shows.
    if (matches_filter(q, "Terminal theme", std::optional<std::string_view>(hint))) {
      ui::Element gallery = ui::div().id("themes").flex_row().flex_wrap().gap(10).p(ui::px(4)).rounded(6);
      auto themes = st::all_themes();
      for (size_t i = 0; i < themes.size(); i++) {
        const auto& t = themes[i];
        std::string id(t.id);
        bool selected = id == s.theme;
        auto hsl = [](st::Rgb c) { return color_of(rgb_to_hsl(rgb_of(c.r, c.g, c.b), 1)); };
        ui::Element swatch = ui::div().id(fmt::format("theme-{}-swatch", i)).size(ui::px(96), ui::px(56)).rounded(4)
                                 .bg(hsl(t.background)).flex_col().gap(4).p(ui::px(8));
        // Red, green and blue by ANSI number, the same three entries the font sample uses.
        for (int a : {1, 2, 4}) swatch.child(ui::div().h(ui::px(6)).w(ui::pct(100)).rounded(2).bg(hsl(t.ansi[a])));
        ui::Element tile_el = ui::div().id(fmt::format("theme-{}", i)).group("theme-tile").flex_col().gap(4)
                                  .p(ui::px(6)).rounded(6)
                                  .border(selected ? 2 : 1, selected ? color_of(p.accent) : color_of(p.border))
                                  .cursor(ui::CursorShape::hand)
                                  .on_click([id](const ui::MouseEvent&, ui::EventContext& cx) { select_theme(cx.app, id); })
                                  .child(std::move(swatch))
                                  .child(ui::text(std::string(t.name)).text_size(ui::px(12)).text_color(color_of(p.text))
                                             .w(ui::px(96)).ellipsis());
        // Imported themes get the remove mark and built-in ones do not. The mark is faint until
        // the pointer is anywhere over the tile, which the shared group name makes possible.
        if (custom_id(id)) {
          Hsla faint = p.muted_text;
          tile_el.child(
              ui::text("×").id(fmt::format("theme-x-{}", i)).absolute().top(ui::px(2)).right(ui::px(6))
                  .text_color(color_of(faint)).opacity(0.5f).cursor(ui::CursorShape::hand)
                  .group_hover("theme-tile", [](ui::Style& st_) { st_.opacity = 1; })
                  .on_click([id](const ui::MouseEvent&, ui::EventContext& cx) {
                    // The mark lies inside the tile, whose own click selects the theme. Without
                    // this, removing a theme could go on to select the id that was just removed.
                    cx.stop_propagation();
                    remove_custom_theme(cx.app, id);
                  }));
        }
        gallery.child(std::move(tile_el));
      }
      gallery.child(
          ui::div().id("theme-import").flex_col().items(ui::Align::center).justify(ui::Justify::center)
              .size(ui::px(110), ui::px(90)).rounded(6).border(1, color_of(p.border)).cursor(ui::CursorShape::hand)
              .tooltip([](ui::AppWindow& tw) {
                return kit::tip(tw.app(), "A theme file: varlith theme JSON, an iTerm2 .itermcolors, or Windows Terminal JSON. "
                                   "Drop files here too.");
              })
              .on_click([weak](const ui::MouseEvent&, ui::EventContext& cx) { pick_theme_files(weak, cx.window); })
              .child(ui::text("+").text_size(ui::px(24)).text_color(color_of(p.muted_text)))
              .child(ui::text("Import…").text_size(ui::px(12)).text_color(color_of(p.text))));
      Hsla hover = p.hover;
      // The whole gallery takes dropped files, not just the Import box, and its background changes
      // while files are held over it.
      gallery.on_drop<ui::ExternalPaths>(
          [weak](const ui::ExternalPaths& paths, ui::EventContext& cx) {
            weak.update(cx.app, [&](SettingsView& v, ui::Context<SettingsView>& c) {
              import_theme_files(v, paths.paths, c.app());
            });
          },
          [c = color_of(hover)](ui::Style& st_) { st_.background = c; });
      // Built by hand to look like a tile from settings_tile, with the same padding, panel color
      // and id pattern, but with the gallery at full width below the texts.
      ui::Element block = ui::div().id("tile-themes").flex_col().gap(8).p(ui::px(12)).rounded(8).bg(color_of(p.panel))
                              .child(ui::text("Terminal theme").id("tile-themes-label").text_color(color_of(p.text)))
                              .child(ui::text(hint).id("tile-themes-hint").text_size(ui::px(12))
                                         .text_color(color_of(p.muted_text)))
                              .child(std::move(gallery));
      // Part of this block, so a search that hides the themes hides the import message as well.
      if (view.import_message)
        block.child(ui::text(*view.import_message).id("import-message").text_size(ui::px(12))
                        .text_color(color_of(p.error_text)));
      look.push_back(std::move(block));
    }
  }
  // A segmented control that writes a setting. set receives the index of the chosen label and the
  // settings being updated; it is copied into the handler.
  auto choice = [&](const std::string& id, std::vector<std::string> labels, std::optional<size_t> selected,
                    std::function<void(Settings&, size_t)> set) {
    return kit::segmented(app, id, labels, selected, [set](size_t i, ui::EventContext& cx) {
      update_settings(cx.app, [&](Settings& x) { set(x, i); });
    });
  };
  // The index is cast straight to the enum and back, so the labels must stay in the order of the
  // st::Appearance values. Choosing the label at index 1 stores Appearance(1). The Cursor choice
  // below depends on st::Cursor in the same way.
  look.push_back(tile("appearance", "Appearance",
                      "The app around the terminal. A theme with the app's own colors (UI … Color) sets it instead.",
                      choice("appearance", {"System", "Dark", "Light"}, size_t(s.appearance),
                             [](Settings& x, size_t i) { x.appearance = st::Appearance(i); })));
  // Stops at 12 and 20, a narrower range than the terminal font has.
  look.push_back(tile("sidebar-size", "Sidebar text size",
                      "Machine, session and window names on the left; the rest of the sidebar grows with them.",
                      settings_stepper("sidebar-size", px_text(s.sidebarFontSize),
                                       [](Settings& x) { x.sidebarFontSize = std::max(x.sidebarFontSize - 1, 12.0f); },
                                       [](Settings& x) { x.sidebarFontSize = std::min(x.sidebarFontSize + 1, 20.0f); },
                                       app)));
  look.push_back(tile("cursor", "Cursor", "Until a program asks for another.",
                      choice("cursor", {"Block", "Bar", "Underline"}, size_t(s.cursor),
                             [](Settings& x, size_t i) { x.cursor = st::Cursor(i); })));
  look.push_back(tile("cursor-blink", "Blinking cursor",
                      "In the terminal you are typing in. It holds still while you type and while output comes in.",
                      on_off("cursor-blink", s.cursorBlink, set_cursor_blink)));
  section("Look", std::move(look));

  // Behavior.
  std::vector<std::optional<ui::Element>> behavior;
  // Pairs with the labels by position: index 2 is "5,000" and stores 5000. A stored value that is
  // not listed, say 3000, makes index_in return nothing, so no segment is marked. Being static,
  // the array can be used by the handler without a capture and is still there when the handler
  // runs.
  static constexpr std::uint64_t lines[] = {1000, 2000, 5000, 10000};
  behavior.push_back(tile("scrollback", "Scrollback",
                          "Lines this app keeps per terminal. tmux keeps its own; in UI mode scroll it with the scroll "
                          "buttons.",
                          choice("scrollback", {"1,000", "2,000", "5,000", "10,000"}, index_in(lines, s.scrollback),
                                 [](Settings& x, size_t i) { x.scrollback = lines[i]; })));
  behavior.push_back(tile("copy-on-select", "Copy on select", "Dragging over text copies it, as the web terminal does.",
                          on_off("copy-on-select", s.copyOnSelect, set_copy_on_select)));
  behavior.push_back(tile("dim-inactive", "Dim inactive views",
                          "With several views in a tab, fade the ones without the focus.",
                          on_off("dim-inactive", s.dimInactive, set_dim_inactive)));
  behavior.push_back(tile("agent-chart", "Agents in the corner",
                          "The \"Agents · N\" chart that floats in a view's corner while a window there hands work to "
                          "other agents. Off hides it; the Agents tab still has the same graph with room to read it.",
                          on_off("agent-chart", s.agentChart, set_agent_chart)));
  // Matched to the labels by position, so a reordering has to be made in both. Going through this
  // table keeps the choice independent of the order of the enum's values.
  static constexpr st::Corner corners[] = {st::Corner::TopRight, st::Corner::BottomRight, st::Corner::BottomLeft,
                                           st::Corner::TopLeft};
  behavior.push_back(tile("agent-chart-corner", "Corner for Agents",
                          "Which corner of a view Agents floats in. Its own ✛ moves it around the corners too, which is "
                          "quicker when a split puts it over something.",
                          choice("agent-chart-corner", {"Top right", "Bottom right", "Bottom left", "Top left"},
                                 index_in(corners, s.agentChartCorner),
                                 [](Settings& x, size_t i) { x.agentChartCorner = corners[i]; })));
  // Only once an agent has served a GitHub board: before that the switch
  // would promise a board nothing can fill.
  if (github_ci_served())
    behavior.push_back(tile("ci-board", "GitHub CI", "Shows the CI board under the terminal",
                            on_off("ci-board", s.ciBoard, set_ci_board)));
  behavior.push_back(tile("keep-awake", "Keep awake while an agent works",
                          "This computer does not go to sleep while a coding agent on it is working (the display may "
                          "still turn off).",
                          on_off("keep-awake", s.keepAwake, set_keep_awake)));
  behavior.push_back(tile("ui-mode", "UI mode",
                          "Windows as tabs and panes as buttons; off starts in tmux's own look. Ctrl+Shift+U switches "
                          "either way.",
                          on_off("ui-mode", s.uiMode, set_ui_mode)));
  section("Behavior", std::move(behavior));

  // This machine.
  std::vector<std::optional<ui::Element>> machine;
  std::string host = download_host();
  SettingsHooks& hooks = settings_hooks(app);
  {
    kit::Button check("check-updates");
    // Disabled while no hook for checking is set. The click handler tests the hook again, because
    // it looks it up afresh at that moment.
    check.label("Check now").size(kit::ButtonSize::sm).disabled(!hooks.check_updates);
    check.on_click([](const kit::Click&, ui::EventContext& cx) {
      if (auto& h = settings_hooks(cx.app).check_updates) h(cx.app);
    });
    // The button and the automatic update switch share a single tile, so a search shows or hides
    // them together.
    ui::Element control = ui::div().flex_row().gap(8).items(ui::Align::center).child(check.render(app))
                              .child(on_off("auto-update", s.autoUpdate, set_auto_update));
    machine.push_back(tile("auto-update", "Updates",
                           fmt::format("Look for a new version on {} half a minute after start and every hour. A new "
                                       "version is checked (its checksum) before it replaces this one.",
                                       host),
                           std::move(control)));
  }
  machine.push_back(tile("rc-updates", "Release candidates",
                         fmt::format("Take release candidates (v0.2.0-rc.1 and the like) as updates, from {}'s rc "
                                     "channel. A copy that is one already does. Off again, the next final release is "
                                     "offered when it is newer than this copy; nothing goes back.",
                                     host),
                         on_off("rc-updates", s.rcUpdates, set_rc_updates)));
  {
    using K = LoginItemStatus::Kind;
    const LoginItemStatus& ls = view.login_status;
    ui::Element control = ui::div().flex_row().gap(8).items(ui::Align::center);
    if (ls.kind == K::NeedsApproval)
      control.child(kit::Button("login-items").label("Open Login Items").size(kit::ButtonSize::sm).render(app));
    // The switch shows what the system reports, not what was last asked for. After a change that
    // did not take, it is drawn in its old position, with login_message below to explain. It is
    // disabled when the kind is Unavailable.
    control.child(kit::switch_control(
        app, "start-at-login", ls.system_on(),
        [weak](bool on, ui::EventContext& cx) {
          weak.update(cx.app, [&](SettingsView& v, ui::Context<SettingsView>& c) { set_login_item(v, on, c.app()); });
        },
        ls.kind == K::Unavailable));
    auto t = tile("start-at-login", "Start at login",
                  "Open Varlith when you log in to this computer. This is the app only: `kelm service install` is "
                  "kelm's own, for keeping kelm sharing without the app, and the two do not get in each other's way.",
                  std::move(control));
    // The message and the note hang below the tile, so they appear only if the tile itself passed
    // the filter.
    if (t) {
      ui::Element wrap = ui::div().flex_col().gap(4).child(std::move(*t));
      if (view.login_message)
        wrap.child(ui::text(*view.login_message).id("login-message").text_size(ui::px(12))
                       .text_color(color_of(p.error_text)));
      if (auto note = login_item_note(ls))
        wrap.child(ui::text(*note).id("login-note").text_size(ui::px(12)).text_color(color_of(p.muted_text)));
      machine.push_back(std::move(wrap));
    }
  }
  {
    SkillsTile sk = skills_tile(app);
    ui::Element control = ui::div().flex_row().gap(8);
    for (auto& b : sk.buttons) control.child(std::move(b));
    // The hint changes with the state, and the filter sees the text shown at the moment: a word
    // from the long description finds nothing while the hint reads "Checking…".
    machine.push_back(tile("skills", "Orchestration skills", sk.hint, std::move(control)));
  }
  // Left out until there is a report, since before that the switch would have no state to show.
  if (LocalGuard* g = app.try_global<LocalGuard>(); g && g->report) {
    // Taken from the report and not from this app's settings, so the switch stands where the last
    // report put it.
    bool on = g->report->on;
    auto t = tile("usage-guard", "Usage guard",
                  "Stops a loop's turn (kelm goal, Claude's /goal) when the weekly limit runs faster than the week, or "
                  "is nearly out. Off by default.",
                  kit::switch_control(
                      app, "usage-guard", on,
                      [](bool v, ui::EventContext& cx) {
                        // Looked up at click time, and skipped if the hook is no longer set.
                        if (auto& h = settings_hooks(cx.app).set_usage_guard) h(cx.app, v);
                      },
                      g->busy || !hooks.set_usage_guard));
    if (t) {
      ui::Element wrap = ui::div().flex_col().gap(4).child(std::move(*t));
      if (g->message) wrap.child(ui::text(*g->message).id("usage-message").text_size(ui::px(12)));
      wrap.child(ui::text("Kept by kelm on this machine: every app and browser that opens it sees the same.")
                     .text_size(ui::px(12)).text_color(color_of(p.muted_text)));
      machine.push_back(std::move(wrap));
    }
  }
  section("This machine", std::move(machine));

  // About.
  {
    // Counted by hand because About does not use the section lambda: it has no tiles, and it
    // disappears during a search.
    section_no++;
    if (q.empty()) {
      // The two paths are shown as text, and a path may hold bytes that are not UTF-8, so both are
      // converted before display.
      std::filesystem::path folder = varlith::core::varlith_home() / "desktop";
      sections.push_back(ui::text("About").id(fmt::format("section-{}", section_no)).text_size(ui::px(12))
                             .text_color(color_of(p.faint_text)));
      sections.push_back(
          ui::div().id("about").flex_col().gap(4).text_size(ui::px(12)).text_color(color_of(p.muted_text))
              .child(ui::text("Varlith 0.2.0 (varlith terminal for the desktop)"))
              .child(ui::text("Settings: " + varlith::core::utf8_lossy((folder / "settings.json").string())))
              .child(ui::text("Log: " + varlith::core::utf8_lossy((folder / "desktop.log").string()))));
    }
  }

  // The width of 760 and the padding of 32 also go into the narrow calculation at the top of this
  // function; change them together.
  ui::Element column = ui::div().id("settings-column").flex_col().gap(12).w(ui::pct(100)).max_w(ui::px(760))
                           .p(ui::px(32));
  column.child(ui::div().id("settings-head").flex_row().flex_wrap().items(ui::Align::center).gap(16)
                   .child(ui::text("Settings").id("settings-title").text_size(ui::px(20)).text_color(color_of(p.text)))
                   .child(kit::TextInput::render(view.search_input, w, "search").w(ui::px(220))));
  for (auto& e : sections) column.child(std::move(e));
  // Uses the handle whose bounds the top of this function reads, which is how a later render
  // learns the real width of the page.
  kit::ScrollArea area("settings-page", view.scroll_handle);
  area.child(std::move(column));
  return std::move(area.render(app).w(ui::pct(100)).h(ui::pct(100)).bg(color_of(p.background)))
      .track_focus(view.focus_handle);
}

}  // namespace varlith
