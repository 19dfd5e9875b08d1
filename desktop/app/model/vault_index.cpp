#include "desktop/app/model/vault_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/core/records/docs.hpp"

namespace varlith::workspace::model {

namespace json = varlith::core::json;

IndexRead read_vault_index(const std::filesystem::path& path, bool with_text) {
  IndexRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat sb;
  // Only a regular file is read, and only up to 8 MiB: a fifo or a device
  // put in its place never blocks or floods the UI thread.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return out;
  }
  out.time = VaultIndex::Time{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  constexpr off_t limit = off_t(8) << 20;
  if (with_text && sb.st_size <= limit) {
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || off_t(text.size()) + n > limit) {
        if (n == 0) out.text = std::move(text);
        break;
      }
      text.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::map<std::string, std::map<std::string, std::string>>> parse_vault_index(std::string_view text) {
  auto file = json::parse<varlith::core::docs::VaultIndexFile>(text);
  if (!file || file->layout != 2) return std::nullopt;
  return std::move(file->dirs);
}

}  // namespace varlith::workspace::model
