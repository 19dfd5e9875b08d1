/*
 * Starts the program at login by keeping a desktop entry in the user's autostart folder. The
 * program's own resolved path is the key to everything: it is quoted into the Exec line when the
 * entry is written, and the same quoting is compared with that line when the status is read. The
 * system's state leads, and sync_login_item brings the startAtLogin setting into line with it. The
 * command-line form goes through the same functions as the settings page's status.
 */
#include "desktop/app/views/settings/login_item.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

namespace fs = std::filesystem;
using Kind = LoginItemStatus::Kind;

namespace {

std::string system_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Puts a backslash before quotes and backslashes, so the text's end stays clear inside the debug
// form.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Text of nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// Looks for ASCII controls, DEL and the two-byte controls that begin with 0xC2. A no-break space,
// C2 A0, passes because its second byte is above 0x9F.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::string LoginItemStatus::debug() const {
  switch (kind) {
    case Kind::On: return "On";
    case Kind::Off: return "Off";
    case Kind::NeedsApproval: return "NeedsApproval";
    case Kind::TurnedOffIn: return "TurnedOffIn(" + debug_string(text) + ")";
    case Kind::Elsewhere: return "Elsewhere(" + debug_string(text) + ")";
    case Kind::Unavailable: return "Unavailable(" + debug_string(text) + ")";
  }
  return {};
}

varlith::core::Result<fs::path> autostart_dir() {
  // The variable counts only when it is an absolute path in valid UTF-8; an empty or relative
  // value falls back to .config under the home folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/' && varlith::core::valid_utf8(x))
    return fs::path(x) / "autostart";
  auto home = varlith::core::user_home();
  if (!home) return varlith::core::fail("No home folder to keep the autostart entry in.");
  return *home / ".config" / "autostart";
}

// Escapes in two passes, and their order matters: first the quoting of an Exec argument, then the
// escaping of the entry file's string value. The path /opt/a$b becomes "/opt/a\$b" and then
// "/opt/a\\$b". One backslash in the path ends as four, and a percent sign is doubled so it is not
// read as a field code.
std::string quote_exec_arg(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Returns the first match within the [Desktop Entry] group, with outer white space removed but
// escapes left as written. read_autostart_status depends on that when it compares Exec with quoted
// text.
std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key) {
  bool in_group = false;
  for (size_t at = 0; at <= entry.size();) {
    size_t nl = entry.find('\n', at);
    std::string_view line = entry.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The last line moves at past the end, which stops the loop. For "a\nb" at goes 0, 2, 4, and 4
    // is beyond the size of 3.
    at = nl == std::string_view::npos ? entry.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with('[')) {
      // Any other group header switches matching off, so an Exec line of a desktop action is not
      // taken for the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string autostart_entry_text(std::string_view command) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Varlith\nComment=Start Varlith when you log in\nExec={}\n"
      "Icon=varlith-terminal\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      quote_exec_arg(command));
}

// Writes the whole text to a temporary file in the same folder and renames it over the entry, so a
// reader finds the old entry or the new one, never half of one.
varlith::core::Result<void> write_autostart_entry(std::string_view command) {
  auto dir = autostart_dir();
  if (!dir) return varlith::core::fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return varlith::core::fail(fmt::format("Could not make {}: {}", dir->string(), system_text(ec)));
  fs::path entry = *dir / kAutostartFile;
  // Named per process, so two copies turning it on at once never write into
  // one temporary file.
  fs::path tmp = *dir / fmt::format(".{}.{}.tmp", kAutostartFile, ::getpid());
  std::string text = autostart_entry_text(command);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a full disk or similar error to light before the check below; the
    // stream is closed at the end of the block, ahead of the rename.
    out.flush();
    if (!out) {
      // errno may be 0 when the stream failed without a system error, so EIO stands in.
      ec = std::error_code(errno ? errno : EIO, std::generic_category());
      return varlith::core::fail(fmt::format("Could not write {}: {}", entry.string(), system_text(ec)));
    }
  }
  fs::rename(tmp, entry, ec);
  if (ec) return varlith::core::fail(fmt::format("Could not write {}: {}", entry.string(), system_text(ec)));
  return {};
}

// An entry that is already gone counts as success, so turning off twice is no error.
varlith::core::Result<void> remove_autostart_entry() {
  auto dir = autostart_dir();
  if (!dir) return varlith::core::fail(dir.error());
  fs::path entry = *dir / kAutostartFile;
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return varlith::core::fail(fmt::format("Could not remove {}: {}", entry.string(), system_text(ec)));
  return {};
}

LoginItemStatus read_autostart_status(std::string_view command) {
  auto dir = autostart_dir();
  if (!dir) return {Kind::Unavailable, dir.error().text};
  fs::path entry = *dir / kAutostartFile;
  std::ifstream in(entry, std::ios::binary);
  if (!in) {
    // errno is taken at once, before the file checks below can overwrite it.
    std::error_code ec(errno, std::generic_category());
    // exists follows links, so a dangling link is looked for separately. It gives Unavailable, not
    // Off.
    if (!fs::exists(entry) && !fs::is_symlink(entry)) return {Kind::Off, {}};
    return {Kind::Unavailable, fmt::format("Could not read {}: {}", entry.string(), system_text(ec))};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad() || fs::is_directory(entry))
    return {Kind::Unavailable, fmt::format("Could not read {}: {}", entry.string(),
                                           system_text(std::make_error_code(std::errc::is_a_directory)))};
  if (!varlith::core::valid_utf8(text))
    return {Kind::Unavailable, fmt::format("Could not read {}: stream did not contain valid UTF-8", entry.string())};
  // Checked before Exec: an entry the desktop has switched off does not start, even when it names
  // this very copy.
  if (desktop_entry_value(text, "Hidden") == "true" || desktop_entry_value(text, "X-GNOME-Autostart-enabled") == "false")
    return {Kind::TurnedOffIn, "the desktop's startup applications"};
  auto exec = desktop_entry_value(text, "Exec");
  // An empty file also ends here.
  if (!exec) return {Kind::Elsewhere, "(no Exec line)"};
  // Both sides are in escaped form, so equal text means the same path.
  if (*exec == quote_exec_arg(command)) return {Kind::On, {}};
  return {Kind::Elsewhere, *exec};
}

varlith::core::Result<std::string> login_item_place_of(const fs::path& exe) {
  std::error_code ec;
  // Resolves links, so the same program reached by different paths gives one Exec text. If that
  // fails the path is used as given.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  std::string text = varlith::core::utf8_lossy(resolved.string());
  if (varlith::core::runs_from_build_tree(resolved)) return varlith::core::fail(std::string(kBuildFolderText));
  // A line feed in the Exec line would add keys of its own to the entry.
  if (has_control(text)) return varlith::core::fail(std::string(kControlCharacterText));
  return text;
}

varlith::core::Result<std::string> login_item_place() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return varlith::core::fail(fmt::format("Could not tell where this app is: {}", system_text(ec)));
  return login_item_place_of(exe);
}

// The place is needed in both directions, so a copy in a build folder neither writes nor removes
// an entry.
varlith::core::Result<void> turn_login_item(bool on) {
  auto place = login_item_place();
  if (!place) return varlith::core::fail(place.error());
  return on ? write_autostart_entry(*place) : remove_autostart_entry();
}

LoginItemStatus login_item_status() {
  auto place = login_item_place();
  if (!place) return {Kind::Unavailable, place.error().text};
  return read_autostart_status(*place);
}

std::optional<std::string> login_item_note(const LoginItemStatus& s) {
  switch (s.kind) {
    case Kind::On:
    case Kind::Off: return std::nullopt;
    case Kind::NeedsApproval: return "Waiting for your approval: allow Varlith in System Settings > General > Login Items.";
    case Kind::TurnedOffIn: return fmt::format("Turned off in {}. Turning it on here turns it back on.", s.text);
    case Kind::Elsewhere: return fmt::format("Starts another copy: {}. Turn it off and on to start this one.", s.text);
    case Kind::Unavailable: return s.text;
  }
  return std::nullopt;
}

void sync_login_item(LoginItemStatus& field, ui::App& app) {
  field = login_item_status();
  // With no answer from the system the setting is left as it is.
  if (field.kind == Kind::Unavailable) return;
  bool on = field.system_on();
  // Elsewhere counts as on, so an entry for another copy turns startAtLogin on, while TurnedOffIn
  // turns it off.
  if (on != settings(app).startAtLogin) {
    log_info(kSettingsViewTarget,
             fmt::format("start at login: the system says {}; settings.json follows", on ? "on" : "off"));
    set_start_at_login(app, on);
  }
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

std::optional<int> run_login_item_command(const std::vector<std::string>& args) {
  // args[0] is the program's name, so the option is looked for in second place.
  if (args.size() < 2 || args[1] != "--login-item") return std::nullopt;
  std::string word = args.size() > 2 ? args[2] : "";
  if (word != "status" && word != "on" && word != "off") {
    std::fprintf(stderr, "usage: varlith-terminal --login-item status|on|off\n");
    return 2;
  }
  int code = 0;
  if (word != "status") {
    auto r = turn_login_item(word == "on");
    if (r) {
      std::printf("%s: ok\n", word.c_str());
    } else {
      std::printf("%s: %s\n", word.c_str(), r.error().text.c_str());
      code = 1;
    }
  }
  // Place and status are printed after on and off too, even when the change failed, so the output
  // shows the state that resulted. Only a failed change gives exit code 1.
  auto place = login_item_place();
  std::printf("place: %s\n", place ? place->c_str() : place.error().text.c_str());
  LoginItemStatus s = login_item_status();
  std::printf("status: %s\n", s.debug().c_str());
  if (auto note = login_item_note(s)) std::printf("note: %s\n", note->c_str());
  std::fflush(stdout);
  return code;
}

}  // namespace varlith
