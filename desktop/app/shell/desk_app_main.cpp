// desk-app OPERATION [ARGS…]: the application shell headless, through the
// same start code as varlith-terminal, printing what one operation gives as
// JSON (colours as "#rrggbb", unset as null).
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/links.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/model/orders.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/app/views/ci/strip.hpp"
#include "desktop/app/views/settings/desk_settings_ops.hpp"
#include "desktop/app/views/status/desk_status_ops.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"

using nlohmann::ordered_json;
using namespace varlith;
namespace st = varlith::core::state;

namespace {

// Runs the one operation named on the command line, prints its answer and returns the exit code: 0
// for an answer, 1 for a failure told on stderr, 2 for a wrong line or bad arguments to call. main
// offers the line to run_settings_op, then to a table of operations that need no application, and
// only then builds a headless application for the second table. There, palette applies the
// settings itself, while the other operations run start_app first. The call operation leads to
// call_function, which passes names it does not know to helpers that return an empty optional for
// a name they do not know either.
int usage() {
  std::fprintf(stderr,
               "usage: desk-app actions | build NAME [JSON] | equal NAME ARG NAME ARG | keymap | key CONTEXTS KEYSTROKE |\n"
               "       menus [--account FILE] [--vault DIR]... [--projects-note TEXT] | palette | theme ID |\n"
               "       oklch L C HUE_DEGREES | asset PATH | assets FOLDER | logo | terminal_font FAMILY BOLD ITALIC |\n"
               "       call FUNCTION ARGS... |\n"
               "       view settings|shortcuts [--size WxH] < commands | import_theme FILE | change NAME [VALUE] |\n"
               "       pulse COLOUR PULSES COUNT MS | awake < commands\n");
  return 2;
}

// Writes to stderr, so stdout carries answers only, and returns the exit code so that an operation
// can end with "return fail(...)".
int fail(const std::string& why) {
  std::fprintf(stderr, "desk-app: %s\n", why.c_str());
  return 1;
}

// Components run from 0 to 1 and become two hex digits each: 0.2 * 255 is 51, printed as "33".
// lround is needed because a product just under 51 would be cut to 50 by a plain conversion to
// int.
std::string hex(Hsla c) {
  Rgb3 r = q8(hsl_to_rgb(c));
  return fmt::format("#{:02x}{:02x}{:02x}", int(std::lround(r.r * 255)), int(std::lround(r.g * 255)),
                     int(std::lround(r.b * 255)));
}
// Goes through the Hsla overload, so both kinds of colour are rounded in one place.
std::string hex(Rgb3 r) { return hex(rgb_to_hsl(r)); }

// Decides what the actions operation lists. An action in a new namespace stays out of that list
// until its prefix is added here. The "::" is part of each prefix, so a longer namespace that
// merely begins with "app" does not match.
bool ours(std::string_view name) {
  for (std::string_view ns : {"workspace::", "app::", "terminal::", "vault_view::", "docs::", "graph::", "compose::"})
    if (name.starts_with(ns)) return true;
  return false;
}

// A value of the action: data actions from ARG, unit actions by name.
kelm::Result<ui::ActionBox> make_action(ui::App& app, const std::string& name, const std::string& arg) {
  // These three carry a value, so two of them can share a name and still differ: OpenVaultAt for
  // "/a" and for "/b". For other names arg is ignored, and a name the registry cannot build comes
  // back as an error.
  if (name == "workspace::OpenVaultAt") return ui::box_action<workspace::OpenVaultAt>(arg);
  if (name == "workspace::RevealMachine") return ui::box_action<workspace::RevealMachine>(arg);
  if (name == "vault_view::ForgetVault") return ui::box_action<vault_view::ForgetVault>(arg);
  return app.actions().build(name);
}

// The chain in its stored order: "Workspace" and "Pane" give "Workspace > Pane". No context gives
// an empty text, which the keymap operation prints as null by its own check.
std::string context_text(const ui::KeyBinding& b) {
  if (!b.context) return "";
  std::string s;
  for (auto& c : b.context->chain) s += (s.empty() ? "" : " > ") + c;
  return s;
}

// Keeps menu order and calls itself for a submenu, so the JSON nests as deep as the menus do.
ordered_json entries(const std::vector<ui::MenuItem>& items, const ui::Keymap& keymap) {
  ordered_json out = ordered_json::array();
  for (auto& m : items) {
    switch (m.kind) {
      case ui::MenuItem::Kind::separator: out.push_back({{"separator", true}}); break;
      case ui::MenuItem::Kind::services: out.push_back({{"services", true}}); break;
      case ui::MenuItem::Kind::submenu: out.push_back({{"submenu", m.label}, {"entries", entries(m.items, keymap)}}); break;
      case ui::MenuItem::Kind::action: {
        // Every binding that raises this action is listed, in keymap order and whatever its
        // context. The comparison is by equals, not by name, so a key bound to one vault's action
        // does not show beside another vault.
        ordered_json keys = ordered_json::array();
        for (auto& b : keymap.bindings())
          if (b.action && b.action->equals(*m.action)) keys.push_back(b.keystroke.text());
        ordered_json e = {{"label", m.label}, {"action", std::string(m.action->name())}, {"keys", keys}};
        // Entries made from data share an action name, so the value goes out beside it; without
        // it, two recent vaults would differ by label alone.
        if (auto* a = m.action->as<workspace::OpenVaultAt>()) e["path"] = a->path();
        if (auto* a = m.action->as<vault_view::ForgetVault>()) e["path"] = a->path();
        if (auto* a = m.action->as<workspace::RevealMachine>()) e["key"] = a->key();
        out.push_back(std::move(e));
        break;
      }
    }
  }
  return out;
}

// Anything but an object gives no machine. A missing key or name becomes an empty text, but one of
// another type makes value() throw. A detail that is not a string is left unset.
std::optional<MenuMachine> machine_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  MenuMachine m{j.value("key", ""), j.value("name", ""), std::nullopt};
  if (j.contains("detail") && j["detail"].is_string()) m.detail = j["detail"].get<std::string>();
  return m;
}

// Every field is optional, so "{}" is a valid file and leaves the account at its defaults with
// offline false. Failures name the file, since the message is all the caller sees.
kelm::Result<MenuAccount> account_from(const std::string& file) {
  auto text = varlith::core::read_file(file);
  if (!text) return kelm::fail("cannot read " + file);
  // With exceptions turned off, broken JSON parses to a discarded value. That is not an object, so
  // it gets the same answer below as a valid text holding, say, an array.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return kelm::fail(file + " is not a JSON object");
  MenuAccount a;
  // An element that is not an object is skipped: [{"key":"lab"}, 3] gives one machine.
  if (j.contains("machines"))
    for (auto& m : j["machines"])
      if (auto mm = machine_of(m)) a.machines.push_back(*mm);
  if (j.contains("account") && j["account"].is_object())
    a.account = MenuAccountIdentity{j["account"].value("first", ""), j["account"].value("second", "")};
  if (j.contains("sign_in_code") && j["sign_in_code"].is_string()) a.sign_in_code = j["sign_in_code"].get<std::string>();
  if (j.contains("this_machine")) a.this_machine = machine_of(j["this_machine"]);
  if (j.contains("note") && j["note"].is_string()) a.note = j["note"].get<std::string>();
  a.offline = j.value("offline", false);
  return a;
}

ordered_json rgb_json(const std::optional<st::Rgb>& c) {
  if (!c) return nullptr;
  return st::rgb_text(*c);
}

// Returns 0 so that an operation can end with "return print(...)". The text is complete before
// printf runs: when dump throws, as it does for a string that is not valid UTF-8, nothing has been
// written.
int print(const ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

ordered_json line_link_json(const std::optional<links::LineLink>& l) {
  if (!l) return nullptr;
  return {{"start", l->start}, {"end", l->end}, {"text", l->text}};
}

// Throws when the text does not begin with a number, an empty one included; call turns that into
// its "bad arguments" answer.
std::size_t index_arg(const std::string& s) { return static_cast<std::size_t>(std::stoull(s)); }

// An empty result means that f is none of these functions, and call_function goes on to the next
// helper. a[0] is the function's name, so its arguments count from 1. A missing one reads as an
// empty text, which the number and JSON readers then reject by throwing.
std::optional<int> call_link_finder(const std::string& f, const std::vector<std::string>& a) {
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  // An empty argument and a missing one both mean "unset", so a call can give the third value and
  // leave out the second by passing an empty text.
  auto optional_arg = [&](size_t i) { return arg(i).empty() ? std::nullopt : std::optional<std::string>(arg(i)); };
  if (f == "url_at") return print({{"result", line_link_json(links::url_at(links::to_cells(arg(1)), index_arg(arg(2))))}});
  if (f == "path_link_at")
    return print({{"result", line_link_json(links::path_link_at(links::to_cells(arg(1)), index_arg(arg(2))))}});
  if (f == "link_at") {
    // The rows come as one JSON array of strings, and the cells found go back as pairs, since a
    // link can lie on more than one row.
    std::vector<std::u32string> rows;
    for (const auto& r : nlohmann::json::parse(arg(1))) rows.push_back(links::to_cells(r.get<std::string>()));
    auto l = links::link_at(rows, index_arg(arg(2)), index_arg(arg(3)));
    if (!l) return print({{"result", nullptr}});
    ordered_json cells = ordered_json::array();
    for (auto [r, c] : l->cells) cells.push_back({r, c});
    return print({{"result", {{"text", l->text}, {"cells", cells}}}});
  }
  if (f == "link_scheme") return print({{"result", links::link_scheme(arg(1), arg(2) == "1" || arg(2) == "true")}});
  if (f == "is_markdown_path") return print({{"result", links::is_markdown_path(arg(1))}});
  if (f == "resolve_link_path") {
    // The result is either a path or a refusal. A refusal is a proper answer, printed under
    // "refused" with exit code 0, which keeps it apart from arguments that could not be read.
    auto r = links::resolve_link_path(arg(1), optional_arg(2), optional_arg(3));
    if (auto* why = std::get_if<links::PathRefusal>(&r))
      return print({{"refused", *why == links::PathRefusal::no_home ? "no home folder" : "no working folder"}});
    return print({{"result", std::get<std::string>(r)}});
  }
  if (f == "check_document_file") {
    // Here the text alternative is the reason for refusing and the number is the result, so the
    // order of the two reads cannot be swapped without changing the types asked for.
    auto r = links::check_document_file(arg(1));
    if (auto* why = std::get_if<std::string>(&r)) return print({{"refused", *why}});
    return print({{"result", std::get<std::uint64_t>(r)}});
  }
  return std::nullopt;
}

// A record in its wire form; a text that is not one is the caller's mistake.
template <class T>
T wire(const std::string& text) {
  auto r = varlith::core::json::parse<T>(text);
  // Thrown rather than returned, so that wire can stand inside another call's argument list; call
  // catches it.
  if (!r) throw std::invalid_argument(r.error().text());
  return std::move(*r);
}

// A machine as tabs.json writes it: "local" or {"remote":{"slug","name"}}.
SavedTarget machine_arg(const nlohmann::json& j) {
  if (j == "local") return LocalTarget{};
  // at() throws for a missing key, so a machine that is neither "local" nor a full remote ends as
  // bad arguments instead of a target with empty names.
  auto& r = j.at("remote");
  return RemoteTarget{r.at("slug").get<std::string>(), r.at("name").get<std::string>()};
}

// A sidebar row {"row": AgentPane, "machine": machine}.
MachineRow sidebar_row_arg(const std::string& text) {
  auto j = nlohmann::json::parse(text);
  // The row is written back to text because wire parses text, not a JSON value already read.
  return MachineRow{machine_arg(j.at("machine")), wire<varlith::core::agents::AgentPane>(j.at("row").dump())};
}

// Keeps the same contract as call_link_finder: an empty result for a name that is not here, and
// arguments counted from 1.
std::optional<int> call_order(const std::string& f, const std::vector<std::string>& a) {
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  // These arguments are JSON, so a plain id needs its quotes: "n1" with them parses, n1 without
  // them throws. A missing argument is an empty text, which does not parse either.
  auto json_arg = [&](size_t i) { return nlohmann::json::parse(arg(i)); };
  if (f == "machine_ref_order") return print({{"result", machine_ref_order(machine_arg(json_arg(1)), machine_arg(json_arg(2)))}});
  if (f == "coordinator_worker_order")
    return print({{"result", coordinator_worker_order(machine_arg(json_arg(1)), sidebar_row_arg(arg(2)),
                                                      sidebar_row_arg(arg(3)))}});
  if (f == "orphan_worker_order") {
    // The input has no pane reference, so both entries get a default one and any difference in the
    // order comes from row and machine.
    auto entry = [&](size_t i) {
      auto r = sidebar_row_arg(arg(i));
      return OrphanedWorker{std::move(r.row), std::move(r.machine), PaneRef{}};
    };
    return print({{"result", orphan_worker_order(entry(1), entry(2))}});
  }
  if (f == "graph_child_order") {
    // NODES as the graph answer lists them; both ids must name one.
    auto index = node_positions(wire<std::vector<varlith::core::graph::GraphNode>>(arg(1)));
    const std::string x = json_arg(2).get<std::string>(), y = json_arg(3).get<std::string>();
    // Checked before the comparison because an id outside the list has no position to compare. The
    // JSON was readable, so this is a failure with code 1, not bad arguments.
    if (!index.contains(x) || !index.contains(y)) return fail("both ids must name a node");
    return print({{"result", graph_child_order(index, x, y)}});
  }
  if (f == "folder_doc_order") {
    auto docs = wire<std::vector<varlith::core::docs::DocMeta>>(arg(1));
    const auto x = json_arg(2).get<std::uint64_t>(), y = json_arg(3).get<std::uint64_t>();
    // Positions count from 0: with three documents 0 to 2 pass and 3 is refused. A negative number
    // turns into a huge unsigned one when read, so it is refused here as well.
    if (x >= docs.size() || y >= docs.size()) return fail("both positions must be in the list");
    return print({{"result", folder_doc_order(docs, x, y)}});
  }
  if (f == "direct_workers_of")
    return print({{"result", varlith::core::records::direct_workers_of(wire<varlith::core::graph::Graph>(arg(1)),
                                                                      json_arg(2).get<std::string>())}});
  return std::nullopt;
}

// Compares the name with each function in turn and returns an exit code. It lets exceptions from
// reading the arguments through, so it is to be run by way of call, which answers them.
int call_function(const std::vector<std::string>& a) {
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  // arg returns a new string, and binding it to this reference keeps it alive to the end of the
  // function.
  const std::string& f = arg(0);
  if (f == "agent_label") return print({{"result", agent_label(arg(1))}});
  if (f == "os_logo_path") return print({{"result", os_logo_path(arg(1))}});
  if (f == "window_json_path") return print({{"result", window_json_path().string()}});
  if (f == "display_tilde_path") return print({{"result", display_tilde_path(arg(1))}});
  if (f == "display_path") return print({{"result", display_path(arg(1))}});
  if (f == "normalize_newlines") return print({{"result", normalize_newlines(arg(1), arg(2))}});
  if (f == "split_machine_pane") {
    // Held in a local so that the text outlives the parts read from it below; a view into a
    // temporary would dangle once this statement ended.
    const std::string text = arg(1);
    auto [machine, pane] = split_machine_pane(text);
    return print({{"result", {{"machine", machine ? ordered_json(std::string(*machine)) : ordered_json(nullptr)},
                              {"pane", std::string(pane)}}}});
  }
  if (f == "readable_color") {
    // The raised Palette of VARLITH_HOME's theme: its surface and the seven
    // colours it changes.
    ui::HeadlessPlatform platform;
    // The platform is declared before the application that takes it by reference, so it is
    // destroyed after it.
    ui::App app(platform);
    // The order counts: apply_settings is given only the application, so the settings must be its
    // global by then, and the palette is read once they are applied.
    app.set_global(st::load_settings());
    apply_settings(app);
    RaisedPalette r = readable_color(palette(app));
    const Palette& p = r.palette;
    return print({{"result",
                   {{"surface", hex(r.surface)},
                    {"muted_text", hex(p.muted_text)},
                    {"faint_text", hex(p.faint_text)},
                    {"teal_text", hex(p.teal_text)},
                    {"teal_dim", hex(p.teal_dim)},
                    {"attention", hex(p.attention)},
                    {"subagent", hex(p.subagent)},
                    {"session_color", hex(p.session_color)}}}});
  }
  if (f == "contrast_color") {
    // THEME is an appearance (dark, light, system) or a theme's id; COLOUR a
    // role of the Palette or #rrggbb.
    ui::HeadlessPlatform platform;
    ui::App app(platform);
    st::Settings s = st::load_settings();
    const std::string theme = arg(1), colour = arg(2);
    // An appearance word changes the appearance and keeps the saved theme; any other word is taken
    // as a theme id.
    if (theme == "dark") s.appearance = st::Appearance::Dark;
    else if (theme == "light") s.appearance = st::Appearance::Light;
    else if (theme == "system") s.appearance = st::Appearance::System;
    else s.theme = theme;
    app.set_global(std::move(s));
    apply_settings(app);
    Palette p = palette(app);
    // The roles of the palette come first, and the "#rrggbb" form is tried only for a name that is
    // no role.
    std::optional<Hsla> c = palette_role(p, colour);
    if (!c && colour.size() == 7 && colour[0] == '#') {
      std::size_t used = 0;
      std::uint32_t v = std::stoul(colour.substr(1), &used, 16);
      // stoul stops at the first character that is no hex digit, so all six must have been used:
      // "#12345g" uses five and ends as "no colour". "#gggggg" has no digit to begin with, so
      // stoul throws and call answers instead.
      if (used == 6) c = rgb_to_hsl(rgb_hex(v));
    }
    if (!c) return fail("no colour " + colour);
    Hsla out = ci_board::contrast_color(p, *c, std::stof(arg(3)));
    // The second colour is the hover colour laid over the background, so the caller can measure
    // the contrast from the answer alone.
    return print({{"result", {{"rgb", hex(out)}, {"against", hex(composite(p.hover, p.background))}}}});
  }
  if (f == "ci_strip_budget")
    return print({{"result", ci_board::ci_strip_budget(std::stof(arg(1)), arg(2) == "true" || arg(2) == "1",
                                                       std::stof(arg(3)))}});
  if (f == "display_name_of") {
    const std::string key = arg(1);
    return print({{"result", display_name_of(key)}});
  }
  if (f == "time_ago") return print({{"result", time_ago(std::stoll(arg(1)), std::stoll(arg(2)))}});
  if (f == "skip_to_alphanumeric") return print({{"result", std::string(skip_to_alphanumeric(arg(1)))}});
  if (f == "match_score") {
    auto s = match_score(arg(1), arg(2));
    // An empty result prints as null, which keeps it apart from a score of 0.
    return print({{"result", s ? ordered_json(*s) : ordered_json(nullptr)}});
  }
  if (f == "same_path") return print({{"result", varlith::core::same_path(arg(1), arg(2))}});
  if (f == "custom_theme_id") return print({{"result", st::custom_theme_id(arg(1))}});
  if (f == "icon_asset_path") {
    auto path = icon_asset_path(arg(1));
    return print({{"result", path ? ordered_json(*path) : ordered_json(nullptr)}});
  }
  if (f == "encode_qr") {
    QrCells q = encode_qr(arg(1));
    ordered_json rows = ordered_json::array();
    for (std::uint32_t y = 0; y < q.width; y++) {
      std::string row;
      // The cells are one flat list, row after row, with width as both the row length and the
      // number of rows: with a width of 21, x 3 in row 2 is cell 2 * 21 + 3 = 45. The cast makes
      // the product a size_t before it is used as an index.
      for (std::uint32_t x = 0; x < q.width; x++) row += q.cells[std::size_t(y) * q.width + x] ? '1' : '0';
      rows.push_back(row);
    }
    return print({{"width", q.width}, {"cells", rows}});
  }
  // Each helper either answers with its exit code or declines with an empty result, so the order
  // matters only if two of them come to know the same name.
  if (auto code = call_link_finder(f, a)) return *code;
  if (auto code = call_order(f, a)) return *code;
  if (auto code = status::call_status_function(a)) return *code;
  return fail("unknown function " + f);
}

// A missing or unreadable argument (a number that is not one, JSON that does
// not parse) is the caller's mistake, answered as one, never an abort.
int call(const std::vector<std::string>& a) {
  try {
    return call_function(a);
  } catch (const std::exception&) {
    // This answer goes to stdout as JSON with code 2, unlike fail, which writes to stderr and
    // returns 1. Reading a[0] relies on the call operation asking for at least one argument.
    std::printf("%s\n", ordered_json{{"error", "bad arguments for " + a[0]},
                                     {"arguments", std::vector<std::string>(a.begin() + 1, a.end())}}
                             .dump()
                             .c_str());
    return 2;
  }
}

// desk-app's operations, each its word and number of arguments; a line no
// operation takes is answered by the usage.
using Table = ui::test::BasicCommandTable<int>;
using ui::test::CommandLine;
using ui::test::kAnyCount;

// What needs no application.
void add_plain(Table& t) {
  t.add("oklch", "L C HUE_DEGREES", 3, 3, [](const CommandLine& l) {
    // The hue is given in degrees and the conversion takes radians: 90 becomes about 1.571. stod
    // throws for a text that does not begin with a number.
    auto r = oklch_to_srgb(std::stod(l.arg(0)), std::stod(l.arg(1)), std::stod(l.arg(2)) * M_PI / 180.0);
    return print({{"rgb", hex(r.rgb)}, {"inside", r.inside}});
  });
  t.add("asset", "PATH", 1, 1, [](const CommandLine& l) {
    auto bytes = load_asset(l.arg(0));
    if (!bytes) return fail("unknown asset " + l.arg(0));
    // Written by length, since an asset may hold zero bytes, at which a "%s" would stop. Nothing
    // is added after the bytes, so the output is exactly the asset.
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    return 0;
  });
  t.add("assets", "FOLDER", 1, 1, [](const CommandLine& l) { return print(list_assets(l.arg(0))); });
  // kAnyCount lets further words through, and they are ignored; the operations with a fixed count
  // turn such a line away.
  t.add("logo", "", 0, kAnyCount, [](const CommandLine&) {
    auto img = logo_image();
    return print({{"w", img->w}, {"h", img->h}});
  });
  t.add("terminal_font", "FAMILY BOLD ITALIC", 3, 3, [](const CommandLine& l) {
    // Only "1" switches bold or italic on; "true" counts as off here, unlike in the functions of
    // call that accept both.
    auto f = terminal_font(l.arg(0), l.arg(1) == "1", l.arg(2) == "1");
    return print({{"family", f.family}, {"fallbacks", f.fallbacks.names()}, {"weight", f.weight},
                  {"style", f.style == ui::FontStyle::italic ? "italic" : "upright"}});
  });
  t.add("theme", "ID", 1, 1, [](const CommandLine& l) {
    st::TerminalTheme t = st::theme_by_id(l.arg(0));
    ordered_json ansi = ordered_json::array(), ui_colors = ordered_json::array();
    for (auto& c : t.ansi) ansi.push_back(st::rgb_text(c));
    // Unset colours stay in the list as null, so each colour keeps its position.
    for (auto& c : t.ui) ui_colors.push_back(rgb_json(c));
    return print({{"id", t.id},
                  {"name", t.name},
                  {"appearance", t.appearance == st::ThemeAppearance::Light ? "light" : "dark"},
                  {"background", st::rgb_text(t.background)},
                  {"foreground", st::rgb_text(t.foreground)},
                  {"cursor", st::rgb_text(t.cursor)},
                  {"selection", st::rgb_text(t.selection)},
                  {"ansi", ansi},
                  {"ui", ui_colors}});
  });
  t.add("call", "FUNCTION ARGS...", 1, kAnyCount, [](const CommandLine& l) { return call(l.args()); });
}

// Loads and applies the settings by itself instead of running start_app, so it shows the palette
// those settings give before anything else is started.
int palette_op(ui::App& app) {
  app.set_global(st::load_settings());
  apply_settings(app);
  Palette p = palette(app);
  ordered_json machines = ordered_json::array();
  for (auto& c : p.machine_colors) machines.push_back(hex(c));
  auto pulse = [](const PulseFloor& f) {
    // The floor prints as null when pulses is false or zero, so a reader cannot take a stored
    // floor for one in use.
    return ordered_json{{"pulses", f.pulses}, {"floor", f.pulses ? ordered_json(f.floor) : ordered_json(nullptr)}};
  };
  return print({{"background", hex(p.background)},   {"sidebar", hex(p.sidebar)},
                {"panel", hex(p.panel)},             {"border", hex(p.border)},
                {"hover", hex(p.hover)},             {"selection", hex(p.selection)},
                {"text", hex(p.text)},               {"muted_text", hex(p.muted_text)},
                {"faint_text", hex(p.faint_text)},   {"accent", hex(p.accent)},
                {"focus", hex(p.focus)},             {"teal", hex(p.teal)},
                {"agent", hex(p.agent)},             {"teal_text", hex(p.teal_text)},
                {"teal_dim", hex(p.teal_dim)},       {"success", hex(p.success)},
                {"attention", hex(p.attention)},     {"error", hex(p.error)},
                {"error_text", hex(p.error_text)},   {"coordinator", hex(p.coordinator)},
                {"worker", hex(p.worker)},           {"teammate", hex(p.teammate)},
                {"subagent", hex(p.subagent)},       {"machine_colors", machines},
                {"session_color", hex(p.session_color)}, {"row_step", p.row_step},
                {"dark", p.dark},                    {"accent_pulse", pulse(p.accent_pulse)},
                {"teal_pulse", pulse(p.teal_pulse)}});
}

// Sets up the state the options describe, has the menus rebuilt from it and prints what the
// platform then holds. It expects a started application. A wrong option ends the run before any
// menu is printed.
int menus_op(ui::App& app, const CommandLine& l) {
  std::vector<fs::path> vaults;
  auto args = l.words();
  // words() begins with the operation's own name, so the options start at 1; args(), which the
  // call operation uses, begins after it.
  for (size_t i = 1; i < args.size(); i++) {
    // An option that stands last has no value, fails the bounds check and ends in the usage. The
    // word after an option is always its value, even when it begins with "--".
    if (args[i] == "--account" && i + 1 < args.size()) {
      auto a = account_from(args[++i]);
      if (!a) return fail(a.error().message());
      app.set_global(*a);
    } else if (args[i] == "--vault" && i + 1 < args.size()) {
      vaults.emplace_back(args[++i]);
    } else if (args[i] == "--projects-note" && i + 1 < args.size()) {
      std::string note = args[++i];
      Projects p;
      p.note = note;
      // An empty note stands for the case where kelm was found; with a text, kelm keeps its
      // default and the note gives the reason.
      if (note.empty()) p.kelm = KelmFound{};
      app.set_global(std::move(p));
    } else {
      return usage();
    }
  }
  // With no --vault the list is left as the start made it, not emptied.
  if (!vaults.empty()) set_vault_list(vaults, app);
  // Must follow every change above, since the menus are built from the application's state at this
  // moment; the next line reads them back from the platform.
  refresh_menus(app);
  auto menus = app.platform().menus();
  ordered_json out = ordered_json::array();
  for (auto& m : *menus) out.push_back({{"name", m.name}, {"entries", entries(m.items, app.keymap())}});
  return print({{"menus", out}, {"log", "menus: account " + account_descriptor(account_snapshot(app))}});
}

// What runs on the application: the palette before its start, the rest
// after it.
void add_app(Table& t, ui::App& app) {
  t.add("palette", "", 0, kAnyCount, [&app](const CommandLine&) { return palette_op(app); });
  // Copied into each operation below because it is a local of add_app and the operations run after
  // add_app has returned. The application it refers to belongs to main and is still there.
  auto started = [&app] { start_app(app); };
  t.add("actions", "", 0, kAnyCount, [&app, started](const CommandLine&) {
    started();
    ordered_json out = ordered_json::array();
    for (auto name : app.actions().names()) {
      if (!ours(name)) continue;
      auto* r = app.actions().by_name(name);
      out.push_back({{"name", name}, {"doc", r->documentation ? ordered_json(*r->documentation) : ordered_json(nullptr)}});
    }
    return print(out);
  });
  t.add("build", "NAME [JSON]", 1, 2, [&app, started](const CommandLine& l) {
    started();
    // Without the second argument the action is built from JSON null, the form for an action that
    // carries no value.
    auto a = app.actions().build(l.arg(0), l.arg_count() == 2 ? l.arg(1) : "null");
    if (!a) return fail(a.error().message());
    return print({{"name", (*a)->name()}});
  });
  t.add("equal", "NAME ARG NAME ARG", 4, 4, [&app, started](const CommandLine& l) {
    started();
    // Both are built before either is checked, and if both fail the first one's error is the one
    // told.
    auto a = make_action(app, l.arg(0), l.arg(1)), b = make_action(app, l.arg(2), l.arg(3));
    if (!a) return fail(a.error().message());
    if (!b) return fail(b.error().message());
    return print({{"equal", (*a)->equals(**b)}});
  });
  t.add("keymap", "", 0, kAnyCount, [&app, started](const CommandLine&) {
    started();
    ordered_json out = ordered_json::array();
    for (auto& b : app.keymap().bindings())
      out.push_back({{"keystroke", b.keystroke.text()},
                     {"action", std::string(b.action->name())},
                     {"context", b.context ? ordered_json(context_text(b)) : ordered_json(nullptr)}});
    return print(out);
  });
  t.add("key", "CONTEXTS KEYSTROKE", 2, 2, [&app, started](const CommandLine& l) {
    started();
    std::vector<std::vector<std::string>> stacks;
    std::vector<std::string> stack;
    std::string list = l.arg(0);
    // Builds one stack per context, each holding the ones before it: "Workspace,Pane" gives
    // [Workspace] and [Workspace, Pane]. "-" and empty names are skipped, so "-" alone means no
    // context at all. The loop may run with at equal to the size: after a closing comma substr
    // then gives an empty name, which is skipped, and the break ends it.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      std::string c = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (c != "-" && !c.empty()) {
        stack.push_back(c);
        stacks.push_back(stack);
      }
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    auto stroke = ui::Keystroke::parse(l.arg(1));
    if (!stroke) return fail(stroke.error().message());
    // No match is an answer too: the action prints as null with exit code 0.
    auto* b = app.keymap().match(*stroke, stacks);
    return print({{"action", b ? ordered_json(std::string(b->action->name())) : ordered_json(nullptr)}});
  });
  t.add("menus", "[--account FILE] [--vault DIR]... [--projects-note TEXT]", 0, kAnyCount,
        [&app, started](const CommandLine& l) {
          // The start comes first, so that what the options set is applied on top of the started
          // state.
          started();
          return menus_op(app, l);
        });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const CommandLine line(args);

  // Asked before either table, so a word it answers never reaches them; an empty result means that
  // it is not one of its operations.
  if (auto code = run_settings_op(line.name(), args)) return *code;

  // A number that is not one is the caller's mistake, answered as one.
  auto bad = [](const std::exception& x) { return fail(std::string("bad argument: ") + x.what()); };
  Table plain;
  // -1 marks a line this table does not take, and main then tries the next one. An operation added
  // to this table must not return -1 itself, or its line would be run a second time against the
  // application.
  plain.unknown = [](const CommandLine&) { return -1; };
  plain.failed = bad;
  add_plain(plain);
  plain.add("help", "", 0, 0, [&plain](const CommandLine&) {
    // Lists the operations of this table only; those that need the application are named in the
    // usage text.
    for (auto& h : plain.help()) std::printf("%s\n", h.c_str());
    return 0;
  });
  // Returning here spares the plain operations the building of a platform and an application.
  if (int code = plain.run(line); code != -1) return code;

  ui::HeadlessPlatform platform;
  ui::App app(platform);
  Table on_app;
  // This is the last table, so a line it does not take has nowhere left to go and gets the usage.
  on_app.unknown = [](const CommandLine&) { return usage(); };
  on_app.failed = bad;
  // The operations keep a reference to app, so app is declared before the table and outlives it.
  add_app(on_app, app);
  return on_app.run(line);
}
