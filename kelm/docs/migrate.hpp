#pragma once
// Moving the flat store into the notes vault and back, and converting a
// vault of the earlier one-folder-per-pane layout. Each run that moves notes
// leaves a record in the vault's .kelm folder, written before anything moves.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/docs/vault.hpp"

namespace kelm::docs {

struct MigrateReport {
  std::string root;    // the vault folder
  int64_t moved = 0;   // documents moved
  int64_t dirs = 0;    // folders of the vault that hold notes
  int64_t numbered = 0;  // folders and notes whose names end in " (n)"
  std::string record;  // the record written, if any
  std::vector<std::string> missing;  // documents whose note was not found
};
Json ToJSON(const MigrateReport& r);

const Error& ErrNotInVault();  // "the documents are not in the vault (kelm doc migrate)"

// Each fills the report up to the point where it stopped, also on failure.
// at is the time of the run in Unix milliseconds; records are named by it.
Result<> Migrate(const std::string& flat, const std::string& vault, int64_t at, MigrateReport& out);
Result<> Relayout(const std::string& vault, int64_t at, MigrateReport& out);
Result<> Undo(const std::string& flat, const std::string& vault, MigrateReport& out);

// The dirs and numbered counts of a report.
std::pair<int64_t, int64_t> countVault(const std::string& vault, const VaultIndex& idx);
// Whether name is wanted, or a numbered form of it.
bool sameNote(const std::string& name, const std::string& wanted);

}  // namespace kelm::docs
