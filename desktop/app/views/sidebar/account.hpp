#pragma once
// The bottom of the sidebar, what concerns the user rather than a machine:
// the prompt to sign in or the code of a sign-in under way, the card that
// offers the orchestration skills, the settings button, and the account's
// row with its menu.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::sidebar {

struct AccountFooter {
  // The stored sign-in's e-mail, else its subject; none while signed out.
  std::optional<std::string> signed_in_as;
  // The token's profile, when it can be read.
  struct Profile {
    std::string name, email;
  };
  std::optional<Profile> profile;
  std::shared_ptr<const ui::Image> picture;
  // The code and the page of a device sign-in that waits.
  struct Code {
    std::string user_code, address;
  };
  std::optional<Code> sign_in;
  // Why the last sign-in could not start.
  std::optional<std::string> sign_in_note;
  // A window opened after the first never shows the skills card.
  bool extra_window = false;
};

// The badge's text: the first character of the name, else of the e-mail,
// upper-cased (it may become more than one); "?" without either.
std::string account_badge(const std::optional<AccountFooter::Profile>& profile);
// The row's two lines: the name (else the account text), the e-mail (else
// the account text).
std::pair<std::string, std::string> account_lines(const AccountFooter& a);

// The skills card's state: none (not shown), installing, the offer, or an
// install's message.
struct SkillsCard {
  enum class Kind : std::uint8_t { installing, offer, message };
  Kind kind = Kind::offer;
  std::string message;
};
std::optional<SkillsCard> skills_card_state(ui::App& app, bool extra_window);

ui::Element render_account_footer(const AccountFooter& a, const Menus& menus, ui::WeakEntity<Menus> weak,
                                  const HostRunner& run, const Palette& p, ui::App& app);

}  // namespace varlith::sidebar
