#pragma once
// kelm doc: the documents store from the shell. Moving the store into the
// notes vault works on the files themselves, while no agent holds them open.

#include <string>

#include "kelm/cli/words.hpp"
#include "kelm/docs/migrate.hpp"

namespace kelm::cli {

// The whole argument list, "doc" included.
int docCommand(const Args& all);
// kelm doc migrate [--undo] [--json].
int docMigrate(bool undo, bool json);
// What a migration did, in the lines the person reads.
std::string migrateSummary(const std::string& flat, const std::string& vault, const docs::MigrateReport& report,
                           const docs::MigrateReport& relayout);

}  // namespace kelm::cli
