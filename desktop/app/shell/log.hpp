#pragma once
// The program's one log: records with a level, a target (the module path)
// and a message, written to desktop/desktop.log as "HH:MM:SS [LEVEL] message"
// in UTC once the file is open, and dropped before that. The panic report
// goes there too.

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace varlith {

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kTarget = "varlith_terminal";

enum class Level { Error, Warn, Info, Debug, Trace };

// The line the file holds for a record: "HH:MM:SS [LEVEL] message" in UTC
// with the message escaped, and its line feed.
std::string log_line_text(Level level, std::string_view message);
// Hands the agent client's lines to log(), as open_log does.
void route_core_log();
// Whether a record of that level is written (no file: none is).
bool log_enabled(Level level);
void log(Level level, std::string_view target, std::string_view message);
// Also hands every record, with its target, to the tap (the test programs
// print them); none by default.
void set_log_tap(std::function<void(Level, std::string_view target, std::string_view message)> tap);
inline void log_info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void log_error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }

// The largest a log grows in one run before it starts afresh.
inline constexpr std::uintmax_t kLogRunLimit = std::uintmax_t(16) << 20;
// A log larger than this at start is removed first.
inline constexpr std::uintmax_t kLogKeepLimit = std::uintmax_t(1) << 20;

// Makes the folder (owner-only when made), removes a log over the keep
// limit and opens desktop.log in it (owner-only) for appending; the agent
// client's lines are fed in too. False when the file could not be opened:
// the run then logs nothing.
bool open_log(const std::filesystem::path& folder);
// The text written for a message: control characters other than the line
// feed escaped, so no outside text can forge a line or drive a terminal.
std::string escape_log_text(std::string_view message);

// "panic: panicked at FILE:LINE:COLUMN" and, with a text, ":\n" and the text,
// logged at ERROR when the log is open.
void log_panic(std::string_view text, std::source_location where);
// A programming error: reported, then the process aborts.
[[noreturn]] void panic(std::string_view text, std::source_location where = std::source_location::current());
// std::terminate reports through log_panic.
void install_panic_handler();

}  // namespace varlith
