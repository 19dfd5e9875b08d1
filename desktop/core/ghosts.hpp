#pragma once
// What the views say about a machine's terminals and its ghost shells: the
// usage lines and notices, the folder groups and their labels, and the
// confirmation and summary of a clean-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/records/ptys.hpp"

namespace varlith::core {

struct GhostGroup {
  std::string path;
  std::vector<ptys::Ghost> rows;
  bool no_folder = false;
};

namespace clean_scope {
struct One {
  ptys::Ghost ghost;
};
struct Folder {
  std::string path;
  bool no_folder = false;
};
struct All {};
}  // namespace clean_scope
using CleanScope = std::variant<clean_scope::One, clean_scope::Folder, clean_scope::All>;

struct CleanConfirmation {
  std::string title, body, button;
  std::vector<std::string> ttys;
};

struct CleanSummary {
  std::string summary;
  std::optional<std::string> details;
};

struct PtyNotice {
  std::string title, body;
  bool offer_review = false;
};

// The first character upper-cased by the root locale's full mapping (ß is SS).
std::string capitalize_first(std::string_view s);
std::string path_last_component(std::string_view path);
// The text, and whether it mentions ghost shells.
std::pair<std::string, bool> pty_usage_line(const ptys::Ptys& p);
std::string pty_warning_text(const ptys::Ptys& p);
std::string pty_short_label(const ptys::Ptys& p);
PtyNotice no_free_pty_notice(std::string_view machine, const std::optional<ptys::Ptys>& p);
std::string no_ghosts_text(const std::optional<ptys::Ptys>& p);
std::vector<GhostGroup> group_ghosts_by_folder(const std::vector<ptys::Ghost>& rows);
std::optional<std::string> common_home_folder(const std::vector<ptys::Ghost>& rows);
std::string ghost_folder_label(const GhostGroup& g, std::string_view home);
std::string ghost_folder_parent(const GhostGroup& g, std::string_view home, std::size_t max_chars);
std::string ghost_age_range(const std::vector<ptys::Ghost>& rows);
std::string describe_shell_command(std::string_view argv);
std::vector<std::string> ghost_ttys(const std::vector<ptys::Ghost>& rows);
inline constexpr std::string_view kNothingToClean = "Nothing to clean up: these changed since the list was read.";
Result<CleanConfirmation> ghost_clean_confirmation(const CleanScope& scope, const std::vector<ptys::Outcome>& dry,
                                                   std::string_view machine);
CleanSummary ghost_clean_summary(const ptys::CleanAnswer& a);
std::vector<std::string> left_running_ttys(const ptys::CleanAnswer& a);
// Whether a failed clean-up request never reached the machine (so nothing
// was cleaned): a connection failure, a request that could not be built, or
// a send that failed other than by its time-out.
bool never_reached(const Error& e);

}  // namespace varlith::core
