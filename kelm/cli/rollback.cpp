// `kelm rollback`: the newest kept earlier version that passes its own check
// goes back in place of this program, and a running share moves onto it.
#include <cstdio>

#include "kelm/cli/common.hpp"
#include "kelm/cli/kept.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/cli/upkeep.hpp"

namespace kelm::cli {
using namespace std::chrono_literals;

// Returns 1 when no kept version works, when this program's own path is unknown, or when the copy
// fails; otherwise 0.
int rollback(const Args&) {
  auto [keptPathFound, keptVer] = previousWorking(version());
  if (keptPathFound.empty()) {
    // Tells two failures apart: some other version is kept but did not pass, or nothing but the
    // running version is there.
    bool other = false;
    for (const auto& k : keptBinaries()) other = other || k.version != version();
    std::fputs((other ? pf("  the versions kept in %s fail their own check here too — nothing to roll back to\n",
                           keptDir())
                      : pf("  no earlier version kept in %s — nothing to roll back to\n", keptDir()))
                   .c_str(),
               stderr);
    return 1;
  }
  auto self = selfPath();
  if (!self) {
    std::fprintf(stderr, "%s\n", self.error().message().c_str());
    return 1;
  }
  // This has to come before the copy, which overwrites the running program's file. A program that
  // fails its own check is not kept.
  if (preflight(15s)) keepSelf();
  if (auto r = copyFile(keptPathFound, *self); !r) {
    std::fputs(pf("  could not put %s in place at %s: %s\n", keptVer, *self, r.error().message()).c_str(), stderr);
    return 1;
  }
  std::fputs(pf("  rolled back %s to %s (was %s)\n", *self, keptVer, version()).c_str(), stdout);
  if (self->find("/Cellar/") != std::string::npos)
    std::fputs(pf("%s  Homebrew still lists %s; `brew upgrade kelm` moves forward again when a fix is out%s\n", kDim,
                  version(), kReset)
                   .c_str(),
               stdout);
  // A share already running the restored version is left alone; with no share running there is
  // nothing to move.
  if (auto a = state::Running(); a && a->version != keptVer) upgradedTo(*self);
  return 0;
}

}  // namespace kelm::cli
