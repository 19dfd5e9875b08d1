#include "kelm/agent/adminwire.hpp"

#include <stdlib.h>

#include "kelm/agent/keptinfo.hpp"
#include "kelm/hooks/hooks.hpp"

#include "kelm/account/auth.hpp"
#include "kelm/admin/admin.hpp"
#include "kelm/home/home.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/upgrade/upgrade.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/paths.hpp"

namespace kelm::agent {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void WireAdmin(ProxyOptions& po, bool tunnel, std::shared_ptr<hooks::HookCache> cache) {
  auto latest = std::make_shared<upgrade::Latest>();
  latest->GOOS = "linux";
  latest->Version = agentVersion();
  // The first fetch starts now, so the first client already finds an answer.
  (void)latest->Get();
  admin::AdminOptions ao;
  ao.Version = agentVersion();
  ao.Machine = [tunnel] {
    upgrade::Machine m;
    m.Version = agentVersion();
    m.Installed = !envOr("VARLITH_SELF").empty();
    m.Exe = own_program().value_or("");  // links already resolved by the kernel
    m.KeptDir = home::Dir() + "/bin";
    m.SignedIn = account::Read().has_value();
    m.Tunnel = tunnel;
    m.Pin = envOr("KELM_VERSION");
    return m;
  };
  ao.Latest = latest;
  ao.Start = admin::StartUpgrade;
  ao.Alive = proc::Alive;
  if (cache) {
    ao.HooksChanged = [cache] { cache->forget(); };
    ao.HookSets = [cache] { return cache->Sets(); };
  }
  // The upgrade record is written by the upgrade's own process, the account
  // and hook preferences by the command line: a kept record serves the version
  // answer only until a file changes in their folders.
  std::vector<std::string> watched{home::Dir()};
  if (std::string prefs = dir_name(hooks::PrefsPath(hooks::DefaultEnv())); prefs != watched[0])
    watched.push_back(prefs);
  po.Admin = std::make_shared<KeptInfo>(std::make_shared<admin::Admin>(std::move(ao)), watched);
  po.Services.push_back(std::make_shared<admin::WhatsNew>(agentVersion()));
}

}  // namespace kelm::agent
