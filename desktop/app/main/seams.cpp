/*
 * Fills one seam host by handing it to each view's and feature's add function in turn, so they all
 * register on the same object. Docs comes last and gets separate members of the host plus a
 * callback for its output.
 */
#include "desktop/app/main/seams.hpp"

#include "desktop/app/features/account/account_seams.hpp"
#include "desktop/app/features/project/project_seams.hpp"
#include "desktop/app/features/rename/rename_seams.hpp"
#include "desktop/app/features/restore/restore_seams.hpp"
#include "desktop/app/features/update_check/update_check_seams.hpp"
#include "desktop/app/features/upgrade/upgrade_seams.hpp"
#include "desktop/app/views/cards/card_seams.hpp"
#include "desktop/app/views/ci/ci_seams.hpp"
#include "desktop/app/views/compose/compose_seams.hpp"
#include "desktop/app/views/docs/docs_seams.hpp"
#include "desktop/app/views/graph/graph_seams.hpp"
#include "desktop/app/views/sidebar/sidebar_seams.hpp"
#include "desktop/app/views/status/status_seams.hpp"
#include "desktop/app/views/terminal/terminal_seams.hpp"

namespace varlith {

void register_view_seams(workspace::api::seams::Host& host) {
  compose::add_compose_seams(host);
  ci_board::add_ci_seams(host);
  cards::add_card_seams(host);
  graph::add_graph_seams(host);
  terminal::add_terminal_seams(host);
  status::add_status_seams(host);
  sidebar::add_sidebar_seams(host);
  upgrades::add_upgrade_seams(host);
  accounts::add_account_seams(host);
  app_update::add_update_check_seams(host);
  renames::add_rename_seams(host);
  restores::add_restore_seams(host);
  projects::add_project_seams(host);
  // The callback captures nothing, so it stays valid after this call returns.
  docs::add_docs_seams(host.table, host.app, host.active_item, [](const std::string& s) {
    // The text must be a complete JSON document, since parse throws on malformed or empty input.
    // ordered_json keeps the keys as written: {"b":1,"a":2} stays b, then a, where plain json
    // would sort them.
    workspace::api::seams::say(nlohmann::ordered_json::parse(s));
  });
}

}  // namespace varlith
