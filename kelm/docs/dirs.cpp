/*
 * Builds the paths anew at each call, so Dir() turns to the vault as soon as its index can be
 * read.
 */
#include "kelm/docs/dirs.hpp"

#include "kelm/docs/vault.hpp"
#include "kelm/home/home.hpp"

namespace kelm::docs {

std::string FlatDir() { return home::Dir() + "/docs"; }
std::string VaultDir() { return home::Dir() + "/vault/machine"; }
std::string OutboxDir() { return home::Dir() + "/outbox"; }
std::string Dir() { return readIndex(VaultDir()) ? VaultDir() : FlatDir(); }

}  // namespace kelm::docs
