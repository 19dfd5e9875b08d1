#include "kelm/restore/socket.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "kelm/base/paths.hpp"

namespace kelm::restore {

std::string canonical(std::string_view path) {
  std::string head = clean_path(path);
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) return tail.empty() ? std::string(buf) : join_path(buf, tail);
    if (head == "/" || head == ".") return clean_path(path);
    std::string last = base_name(head);
    tail = tail.empty() ? last : last + "/" + tail;
    head = dir_name(head);
  }
}

std::string socketIn(std::string_view tmpdir, std::string_view name) {
  std::string dir = "/tmp";
  struct stat st{};
  if (!tmpdir.empty() && ::stat(std::string(tmpdir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dir = tmpdir;
  return canonical(dir + "/tmux-" + std::to_string(::getuid()) + "/" + std::string(name));
}

}  // namespace kelm::restore
