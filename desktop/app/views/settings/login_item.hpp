#pragma once
// Starting at login through an XDG autostart entry: where the entry lives,
// what it holds, reading back whether this copy starts at login, the note
// the settings page shows, the startAtLogin setting following the system,
// and the program's --login-item status|on|off.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith {

struct LoginItemStatus {
  enum class Kind { On, Off, NeedsApproval, TurnedOffIn, Elsewhere, Unavailable } kind = Kind::Off;
  std::string text;  // where it was turned off, the command, or the reason
  bool operator==(const LoginItemStatus&) const = default;
  // The variant's name, with its text as a quoted string when it has one.
  std::string debug() const;
  // On and Elsewhere: the system starts something at login.
  bool system_on() const { return kind == Kind::On || kind == Kind::Elsewhere; }
};

inline constexpr std::string_view kAutostartFile = "varlith-terminal.desktop";
inline constexpr std::string_view kBuildFolderText =
    "This copy runs from a build folder. Only an installed Varlith can start at login.";
inline constexpr std::string_view kControlCharacterText =
    "This app's path has a control character; it cannot start at login from there.";

varlith::core::Result<std::filesystem::path> autostart_dir();
std::string quote_exec_arg(std::string_view path);
std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key);
// The entry's text for the command.
std::string autostart_entry_text(std::string_view command);
varlith::core::Result<void> write_autostart_entry(std::string_view command);
varlith::core::Result<void> remove_autostart_entry();
LoginItemStatus read_autostart_status(std::string_view command);
// This program's place as text; refused for a build folder or a path with
// a control character.
varlith::core::Result<std::string> login_item_place();
// The same for a given program path (the tests' installed copies).
varlith::core::Result<std::string> login_item_place_of(const std::filesystem::path& exe);
varlith::core::Result<void> turn_login_item(bool on);
LoginItemStatus login_item_status();
std::optional<std::string> login_item_note(const LoginItemStatus& s);
// Reads the status into field and lets startAtLogin follow the system.
void sync_login_item(LoginItemStatus& field, ui::App& app);
// None when the first argument is not --login-item; else the exit code,
// after the lines on standard output (the usage line on standard error).
std::optional<int> run_login_item_command(const std::vector<std::string>& args);

inline constexpr std::string_view kSettingsViewTarget = "varlith_terminal::settings_view";

}  // namespace varlith
