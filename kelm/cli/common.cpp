#include "kelm/cli/common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kelm/home/home.hpp"

namespace kelm::cli {

static std::string& versionText() {
  static std::string v = "dev";
  return v;
}
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string& version() { return versionText(); }
void setVersion(std::string v) { versionText() = std::move(v); }

bool isTTY(std::FILE* f) {
  struct stat st {};
  if (!f || ::fstat(::fileno(f), &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string count(long long n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string logFile() { return home::Dir() + "/agent.log"; }

std::string distDir() {
  const char* d = std::getenv("VARLITH_DIST");
  if (d && *d) return d;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return (ec ? std::string(".") : cwd.string()) + "/web/dist";
}

}  // namespace kelm::cli
