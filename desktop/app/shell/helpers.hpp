#pragma once
// Small helpers the shell and several views share: labels of agent kinds,
// OS logo paths, the placement file, the settings stepper, path and time
// texts, initials, ranking a typed query, the faint label, a lookup in a
// split tree, and the list of opened notes vaults.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/state/settings.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

namespace fs = std::filesystem;

std::string agent_label(std::string_view kind);
std::string os_logo_path(std::string_view name);
fs::path window_json_path();
using SettingsStep = std::function<void(varlith::core::state::Settings&)>;
// "−" as "{name}-0", the value, "+" as "{name}-1"; a click runs its step
// through update_settings.
ui::Element settings_stepper(const std::string& name, std::string value, SettingsStep decrease, SettingsStep increase,
                             ui::App& app);

// "~/" and the rest for a path under the home folder, else the path.
std::string display_tilde_path(const fs::path& path);
// "just now", "{}m ago", "{}h ago", "{}d ago"; now_ms defaults to the clock.
std::string time_ago(std::int64_t moment_ms, std::optional<std::int64_t> now_ms = std::nullopt);
// From the first letter or digit on.
std::string_view skip_to_alphanumeric(std::string_view text);
// Lower is better; none when the query's characters are not in the item in order.
std::optional<std::size_t> match_score(std::string_view item, std::string_view query);
// The text in lower case as match_score compares it.
std::string match_lower(std::string_view text);
// match_score over an item and a query already in lower case (match_lower):
// for a caller that scores many items and keeps their lowered texts.
std::optional<std::size_t> match_score_lowered(std::string_view item, std::string_view query);
// A small label in faint_text; nothing when hidden.
std::optional<ui::Element> faint_label(bool hidden, std::string text, ui::App& app);

// A split tree of the documents view.
struct SplitTree {
  std::uint64_t id = 0;
  bool leaf = true;
  std::uint8_t direction = 0;
  std::unique_ptr<SplitTree> first, second;
};
std::optional<std::uint8_t> split_axis(const SplitTree& tree, std::uint64_t id);

// ---- The vault list

fs::path vault_list_path();
fs::path machine_vault_dir();
// The last component when it is a plain name, else the whole path.
std::string display_path(const fs::path& path);
// Each CR LF pair as the replacement; a lone CR or LF stays.
std::string normalize_newlines(std::string_view text, std::string_view replacement);
// One path per line, replacing the file through a temporary sibling.
void save_vault_list(const fs::path& file, const std::vector<fs::path>& paths);
std::vector<fs::path> existing_paths(const std::vector<fs::path>& paths);
bool paths_differ(const fs::path& a, const fs::path& b);
std::vector<fs::path> vault_list_lines(std::string_view text);
std::vector<fs::path> other_existing_vaults(const std::vector<fs::path>& paths, const fs::path& machine_vault);
// The start-up step: read, keep the folders that are there and are not this
// machine's vault, write back when some dropped out, store.
void load_vault_list(ui::App& app);
std::vector<fs::path> vault_list(ui::App& app);
void set_vault_list(std::vector<fs::path> paths, ui::App& app);
// An opened folder goes first; equal entries go, the list is cut to the
// most recent kMaxRecentVaults. A path holding a line break is not kept.
inline constexpr std::size_t kMaxRecentVaults = 10;
void record_vault(const fs::path& folder, ui::App& app);
void forget_vault(const fs::path& path, ui::App& app);

// SipHash with `c` compression and `d` finalisation rounds, keyed by k0 and k1.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);
// A text's stable 64-bit hash: SipHash-1-3 with zero keys over its bytes and
// one 0xFF byte, the same in every run and on every machine.
std::uint64_t hash_text(std::string_view text);

}  // namespace varlith
