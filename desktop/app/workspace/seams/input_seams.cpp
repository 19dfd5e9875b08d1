// The window as the window system moves, sizes, shows and closes it, and the keys, text and pointer it hands over.
#include <nlohmann/json.hpp>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/ui/core/keymap.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;


namespace {

// The middle of the element's box, for example 60, 35 for a box at 10, 20 that is 100 wide and 30
// high. Nothing when the window has no bounds for the id.
std::optional<ui::Point> centre_of(const ui::AppWindow& w, const std::string& id) {
  auto b = w.bounds_of(id);
  if (!b) return std::nullopt;
  return ui::Point{b->x + b->w / 2, b->y + b->h / 2};
}

// A text with the escapes \e \r \n \t \\ and \xHH.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps from the backslash to the letter after it. A backslash at the very end has none, and
    // the whole text is refused.
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'e': out += '\x1b'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // The value of one hex digit in either case, or -1 for any other character.
        auto hexv = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        // Both digits must be there: `i` is on the x, so i + 2 is the second one. In \x41 they are
        // 4 and 1, giving 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Passes the two digits; the loop's own step then moves past the last of them.
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// A key event for a keystroke ("ctrl-shift-v", "alt-é"), typing its
// character when no ctrl or alt is held.
std::optional<ui::KeyEvent> key_event_of(std::string_view stroke) {
  ui::KeyEvent e;
  // The key is what follows the last dash. When the dash is itself the last character, as in
  // "ctrl--", the whole stroke is kept and left to the parser.
  auto dash = stroke.rfind('-');
  std::string_view last = dash == std::string_view::npos || dash + 1 == stroke.size() ? stroke : stroke.substr(dash + 1);
  // A first byte of 0x80 or above starts a character outside ASCII. Only the modifiers are parsed
  // then, with the letter a in the key's place: "alt-é" is parsed as "alt-a" and a plain "é" as
  // "a", and the real character is put in as the key afterwards.
  if (!last.empty() && static_cast<unsigned char>(last[0]) >= 0x80) {
    auto mods = ui::Keystroke::parse(std::string(stroke.substr(0, dash == std::string_view::npos ? 0 : dash)) + (dash == std::string_view::npos ? "a" : "-a"));
    if (!mods) return std::nullopt;
    e.mods = mods->mods;
    e.key = std::string(last);
  } else {
    auto k = ui::Keystroke::parse(stroke);
    if (!k) return std::nullopt;
    e.key = k->key;
    e.mods = k->mods;
  }
  // Named keys such as "enter" are longer than one character and type nothing. Shift is not among
  // the modifiers that hold the text back.
  if ((e.key.size() == 1 || static_cast<unsigned char>(e.key[0]) >= 0x80) && !(e.mods & (ui::mod_control | ui::mod_alt | ui::mod_super)))
    e.text = e.key;
  // The name is five characters long, so the rule above does not cover it.
  if (e.key == "space") e.text = " ";
  return e;
}

// Reads two arguments from `at` on, so the command must have made sure that both are there.
ui::Point point(const CommandLine& l, std::size_t at) { return {std::stof(l.arg(at)), std::stof(l.arg(at + 1))}; }

// A left press and release at one point. The loop runs in between, so the press is handled before
// the release arrives; what the release starts is left to the caller to run.
void click_at(Seams& s, ui::Point p, std::uint8_t mods = 0) {
  s.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, p, mods});
  s.exec.run_until_idle();
  s.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, p, mods});
}

// Typed text is committed as it stands, as an input method would do it. Pasted text has its
// escapes resolved first, then goes through the clipboard, whose content it replaces.
std::string type_text(Seams& s, const CommandLine& l, bool paste) {
  std::string err;
  auto text = paste ? unescape(l.after_word(0)) : std::optional<std::string>(l.after_word(0));
  ui::AppWindow* w = s.first_window();
  if (!text) err = "bad escape";
  else if (!w) err = "no window";
  else if (!paste) w->on_ime_commit(*text);
  else {
    // The clipboard must hold the text before the action runs, as the paste reads it from there.
    s.platform.write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{*text, {}}});
    w->dispatch_action(::terminal::Paste{});
  }
  s.exec.run_until_idle();
  return err;
}

}  // namespace

using api::seams::mods_arg;

// The window as the window system moves, sizes, focuses and closes it.
void add_window_seams(Seams& s) {
  // Without a window this does nothing and still reports success.
  s.add("activate", "on|off", 1, 1, [&s](const CommandLine& l) {
    if (auto* w = s.first_window()) w->on_focus(l.arg(0) == "on");
    s.exec.run_until_idle();
    return std::string();
  });
  // Sets position and size together; the resize command below changes only the size.
  s.add("move", "X Y W H", 4, 4, [&s](const CommandLine& l) {
    std::string err;
    if (!s.first_window()) err = "no window";
    else s.platform.set_bounds(0, ui::Rect{std::stof(l.arg(0)), std::stof(l.arg(1)), std::stof(l.arg(2)), std::stof(l.arg(3))});
    s.exec.run_until_idle();
    return err;
  });
  s.add("maximize", "on|off", 1, 1, [&s](const CommandLine& l) {
    std::string err;
    if (auto* w = s.first_window()) w->native().set_maximized(l.arg(0) == "on");
    else err = "no window";
    s.exec.run_until_idle();
    return err;
  });
  // Asks the window to close, as the window system does, rather than destroying it directly.
  s.add("close", "", 0, kAnyCount, [&s](const CommandLine&) {
    std::string err;
    if (!s.first_window()) err = "no window";
    else s.platform.request_close(0);
    s.exec.run_until_idle();
    return err;
  });
  // The app quits first and gets to run its remaining work; only then is the command loop told to
  // end.
  s.add("quit", "", 0, kAnyCount, [&s](const CommandLine&) {
    s.app.quit();
    s.exec.run_until_idle();
    s.quit();
    return std::string();
  });
  s.add("shown", "true|false", 1, 1, [&s](const CommandLine& l) -> std::string {
    if (l.arg(0) != "true" && l.arg(0) != "false") return "bad value " + l.arg(0);
    s.platform.set_visible(0, l.arg(0) == "true");
    settle(s.exec);
    return std::string();
  });
  s.add("resize", "W H", 2, 2, [&s](const CommandLine& l) {
    s.platform.resize(0, {std::stof(l.arg(0)), std::stof(l.arg(1))});
    settle(s.exec);
    return std::string();
  });
}

// Keys, text and the pointer, as the window system hands them over.
void add_pointer_seams(Seams& s) {
  // A stroke that cannot be parsed is reported and no key is sent.
  s.add("key", "KEYSTROKE", 1, 1, [&s](const CommandLine& l) -> std::string {
    auto e = key_event_of(l.arg(0));
    if (!e) return "bad key " + l.arg(0);
    s.platform.send_key(0, *e);
    settle(s.exec);
    return {};
  });
  // COUNT presses at one spot on one instant: a double click is 2; MODS
  // ("shift", "ctrl+shift"…) held through them.
  s.add("click", "ID COUNT [MODS]", 2, 3, [&s](const CommandLine& l) -> std::string {
    auto* w = s.first_window();
    auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
    int count = std::stoi(l.arg(1));
    std::uint8_t mods = l.arg_count() == 3 ? mods_arg(l.arg(2)) : 0;
    // Both checks come before the first pointer event, so a refused command leaves the pointer
    // where it was.
    if (!p) return "no element " + l.arg(0);
    if (count < 1) return "bad count " + l.arg(1);
    // The pointer moves onto the element first, so its hover state is set when the press comes.
    s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p, mods});
    s.exec.run_until_idle();
    // The clock is not moved between the presses, so they can count as one multiple click.
    for (int i = 0; i < count; i++) {
      click_at(s, *p, mods);
      s.exec.run_until_idle();
    }
    settle(s.exec);
    return {};
  });
  // A right press and release at the element's centre.
  s.add("rclick", "ID", 1, 1, [&s](const CommandLine& l) -> std::string {
    auto* w = s.first_window();
    auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
    if (!p) return "no element " + l.arg(0);
    // Moves there with no button pressed; the button named in a move event is just a filler for
    // the field.
    s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
    s.exec.run_until_idle();
    s.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::right, *p});
    s.exec.run_until_idle();
    s.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::right, *p});
    settle(s.exec);
    return {};
  });
  // One handler for three names. This "click" takes an id alone, while the one above needs a count
  // too. For "answer" the argument is the end of a button's id: "0" stands for the element
  // prompt-button-0.
  for (std::string name : {"click", "hover", "answer"})
    s.add(name, name == "answer" ? "BUTTON" : "ID", 1, 1, [&s, name](const CommandLine& l) -> std::string {
      std::string id = name == "answer" ? "prompt-button-" + l.arg(0) : l.arg(0);
      auto* w = s.first_window();
      auto p = w ? centre_of(*w, id) : std::nullopt;
      if (!p) return "no element " + id;
      s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
      s.exec.run_until_idle();
      // The tooltip shows once the pointer has rested.
      if (name == "hover") s.exec.advance(std::chrono::milliseconds(600));
      else click_at(s, *p);
      settle(s.exec);
      return {};
    });
  // A click whose answer is not waited for: what it started is still under way.
  s.add("tap", "ID COUNT", 2, 2, [&s](const CommandLine& l) -> std::string {
    auto* w = s.first_window();
    auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
    if (!p) return "no element " + l.arg(0);
    s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
    s.exec.run_until_idle();
    // Each click runs only what is ready at once. There is no settle at the end, unlike in the
    // click command.
    for (int i = 0; i < std::stoi(l.arg(1)); i++) {
      click_at(s, *p);
      s.exec.run_until_idle();
    }
    return {};
  });
  // These take a point instead of an element, so they also work where nothing has an id. Press and
  // release are separate commands, which lets others run while the button is down.
  for (std::string name : {"press", "release", "move"})
    s.add(name, name == "press" ? "X Y [MODS [COUNT]]" : "X Y [MODS]", 2, name == "move" ? 3 : kAnyCount,
        [&s, name](const CommandLine& l) {
          const ui::Point p = point(l, 0);
          const std::uint8_t mods = l.arg_count() >= 3 ? mods_arg(l.arg(2)) : 0;
          const int count = name == "press" && l.arg_count() >= 4 ? std::stoi(l.arg(3)) : 1;
          // Starts at 1, so it sends count - 1 full clicks and leaves the last press to the line
          // after. A press with COUNT 2 sends down, up, down, and the button stays held until a
          // release.
          for (int i = 1; i < count; i++) {
            s.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, p, mods});
            s.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, p, mods});
          }
          const auto kind = name == "press"     ? ui::PointerEvent::down
                            : name == "release" ? ui::PointerEvent::up
                                                : ui::PointerEvent::move;
          s.platform.send_pointer(0, {kind, ui::MouseButton::left, p, mods});
          settle(s.exec);
          return std::string();
        });
  s.add("wheel", "X Y DY [MODS]", 3, kAnyCount, [&s](const CommandLine& l) {
    const std::uint8_t mods = l.arg_count() >= 4 ? mods_arg(l.arg(3)) : 0;
    // Only the vertical distance is given; the horizontal one is zero.
    s.platform.send_scroll(0, ui::ScrollEvent{point(l, 0), {0, std::stof(l.arg(2))}, {}, false, mods});
    settle(s.exec);
    return std::string();
  });
  // A left press at the element's centre, moved by dx, dy and released.
  for (std::string name : {"drag", "press"})
    s.add(name, name == "drag" ? "ID DX DY" : "ID", name == "drag" ? 3 : 1, name == "drag" ? 3 : 1,
        [&s, name](const CommandLine& l) -> std::string {
          auto* w = s.first_window();
          auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
          if (!p) return "no element " + l.arg(0);
          // As with a click, the pointer arrives before the button goes down.
          s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
          s.exec.run_until_idle();
          s.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, *p});
          s.exec.run_until_idle();
          // A "press" by id ends with the button still held; only "drag" moves on and releases.
          if (name == "drag") {
            ui::Point to{p->x + std::stof(l.arg(1)), p->y + std::stof(l.arg(2))};
            // The way is covered in four equal moves, each handled before the next, so drag
            // listeners see the pointer travel. With DX 40 and DY 0 they are at 10, 20, 30 and 40
            // to the right of the centre.
            for (int step = 1; step <= 4; step++) {
              float t = float(step) / 4;
              s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left,
                                         {p->x + (to.x - p->x) * t, p->y + (to.y - p->y) * t}});
              s.exec.run_until_idle();
            }
            s.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, to});
          }
          settle(s.exec);
          return {};
        });
  s.add("pointer-move", "X Y", 2, 2, [&s](const CommandLine& l) {
    s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, point(l, 0)});
    settle(s.exec);
    return std::string();
  });
  // A screen point: the window's own position is taken off.
  s.add("release-outside", "X Y", 2, 2, [&s](const CommandLine& l) -> std::string {
    auto* w = s.first_window();
    if (!w) return "no window";
    ui::Rect b = w->native().bounds();
    // Pointer events use the window's own coordinates: with the window at 200, 100, the screen
    // point 500, 300 becomes 300, 200. The result may be negative or beyond the window's size.
    ui::Point at{std::stof(l.arg(0)) - b.x, std::stof(l.arg(1)) - b.y};
    // The move out of the window is handled first, so a drag under way knows the point when the
    // release comes.
    s.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, at});
    s.exec.run_until_idle();
    s.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, at});
    settle(s.exec);
    return {};
  });
  s.add("type", "TEXT", 0, kAnyCount, [&s](const CommandLine& l) { return type_text(s, l, false); });
  s.add("paste", "TEXT", 0, kAnyCount, [&s](const CommandLine& l) { return type_text(s, l, true); });
  s.add("drop", "X Y PATHS_JSON", 3, kAnyCount, [&s](const CommandLine& l) {
    std::string err;
    ui::AppWindow* w = s.first_window();
    // The rest of the line after X and Y, so paths may contain spaces. Malformed JSON gives a
    // discarded value, which the list check below refuses.
    auto paths = nlohmann::json::parse(l.after_word(2), nullptr, false);
    if (!w) err = "no window";
    else if (!paths.is_array()) err = "the paths are not a JSON list";
    else {
      std::vector<std::string> list;
      // Entries that are not strings are skipped without an error, so the list passed on may be
      // shorter than the one given, or empty.
      for (auto& p : paths)
        if (p.is_string()) list.push_back(p.get<std::string>());
      // The window itself says whether something at the point accepted the paths; if not, the
      // command fails.
      if (!w->on_drop_paths(point(l, 0), list)) err = "nothing took the drop";
    }
    s.exec.run_until_idle();
    return err;
  });
}

}  // namespace varlith::workspace::seams
