#pragma once
// The What's new page: the desktop's release notes, the releases new since
// the version last seen first and the earlier ones below, read from the
// download server's changelog unless the opener already has it.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell/changes.hpp"
#include "desktop/kit/keyed_rows.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::whats_new {

using varlith::core::feeds::Release;

struct WhatsNewView {
  std::vector<Release> releases;
  std::optional<std::string> last_seen;
  std::optional<std::string> error;
  ui::FocusHandle focus_handle;
  std::set<std::string> expanded;
  // The page's rows as the last frame laid them out.
  std::shared_ptr<KeyedRows> rows = std::make_shared<KeyedRows>(120);
  std::size_t earlier_shown = 5;
  float content_width = 0;
  bool loading = false;
};
using Wx = ui::Context<WhatsNewView>;
using WhatsNewEntity = ui::Entity<WhatsNewView>;

// The releases new to the person, newest first (unparsable ones last).
std::vector<Release> new_releases(const std::vector<Release>& feed, const std::optional<std::string>& last_seen,
                                  std::string_view running);
// The others not newer than the running version, in feed order.
std::vector<Release> earlier_releases(const std::vector<Release>& feed, const std::vector<Release>& news,
                                      std::string_view running);
std::string whats_new_subtitle(std::size_t new_count, const std::optional<std::string>& last_seen,
                               std::string_view running);
bool is_running_release(const Release& r, std::string_view running);
// The card's title: the release's own, else its first change up to ":" or ";".
std::string card_title(const Release& r);
// The date part of a timestamp; a short date whole.
std::string card_date(std::string_view date);
// Whether a link in the release notes may reach the opener: https only,
// with no control or blank in it.
bool notes_link_opens(std::string_view url);
// The notes' width for a page `page_width` wide.
float notes_width(float page_width);

void apply_changelog(WhatsNewView& v, varlith::core::Result<std::vector<Release>> result);
void load_whats_new(WhatsNewView& v, Wx& cx);
void toggle_release_changes(WhatsNewView& v, const std::string& version);
void show_more_releases(WhatsNewView& v);

// With releases the view shows them and reads nothing; without, it reads the feed.
WhatsNewEntity new_whats_new_view(ui::App& app, std::optional<std::vector<Release>> releases,
                                  std::optional<std::string> last_seen);
ui::Element render_whats_new(const WhatsNewEntity& view, ui::AppWindow& window);

// The What's new tab's kind.
void register_whats_new_item(ui::App& app);

}  // namespace varlith::whats_new
