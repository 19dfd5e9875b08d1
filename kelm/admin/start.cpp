#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "kelm/admin/admin.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/home/home.hpp"
#include "kelm/base/files.hpp"

namespace kelm::admin {

Result<> StartUpgradeOf(const std::string& program, const std::string& id) {
  (void)make_dirs(home::Dir(), 0755);
  // A new run's log replaces the last one's.
  int fd = ::open(upgrade::LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, "open " + upgrade::LogPath()));
  RunOptions o;
  o.argv = {program, "__upgrade", "--id", id};
  if (const char* h = std::getenv("HOME"); h && *h) o.dir = h;
  // The upgrade replaces this process: it must not share its session or die with it.
  o.new_session = true;
  o.output_fd = fd;
  auto p = start(o);
  ::close(fd);
  if (!p) return fail(p.error());
  std::thread([child = std::move(*p)]() mutable { (void)child.wait(); }).detach();
  return {};
}

Result<> StartUpgrade(const std::string& id) {
  auto self = own_program();
  if (!self) return fail(self.error());
  return StartUpgradeOf(*self, id);
}

}  // namespace kelm::admin
