#pragma once
// Log lines of the agent client, each under a target such as
// "kelm_core::local". The application installs its sink; until then lines
// are dropped. A token or cookie never reaches a line.

#include <functional>
#include <string_view>

namespace varlith::core {

enum class Level { Debug, Info, Warn, Error };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
using LogSink = std::function<void(Level, std::string_view target, std::string_view line)>;
void set_log_sink(LogSink sink);
void log_line(Level level, std::string_view target, std::string_view line);

inline constexpr std::string_view kLocalTarget = "kelm_core::local";
inline constexpr std::string_view kSessionTarget = "kelm_core::session";

}  // namespace varlith::core
