#pragma once
// The documents' folders in the kelm home.

#include <string>

namespace kelm::docs {

std::string FlatDir();    // docs: the store before the vault
std::string VaultDir();   // vault/machine: this machine's notes vault
std::string OutboxDir();  // outbox: what `kelm doc` leaves while no agent answers
// The folder the store opens: the vault once it has an index, else the flat
// folder.
std::string Dir();

}  // namespace kelm::docs
