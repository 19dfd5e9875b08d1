/*
 * Turns paths, run ids and byte counts into the text the project card shows and the arguments kelm
 * is given. Names meant for the screen go through clean_label, while paths meant for kelm or a URL
 * keep their bytes. Apart from the label job, which awaits the run history and falls back to the
 * run id, the functions keep no state and depend on no order of calls.
 */
#include "desktop/app/features/project/project.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/shell/runlog_label.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/orch_history.hpp"

namespace varlith::projects {

namespace kc = varlith::core;
namespace fs = std::filesystem;
namespace pj = kc::state::project;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a character, such as a lone
    // continuation byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && b < 0xc2)) return false;
    // The shift leaves the payload bits of the lead byte: for E2 82 AC, n is 3, the mask is 0x0f,
    // and the loop builds 0x20AC.
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; k++) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3f);
    }
    if ((n == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) || (n == 4 && (c < 0x10000 || c > 0x10ffff)))
      return false;
    i += n;
  }
  return true;
}

std::string last_name(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  // A trailing slash leaves no filename: "/a/b/" falls back to "/a/b" and gives "b", while "/"
  // stays empty.
  if (name.empty()) name = p.parent_path().filename().string();
  return clean_label(name);
}

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  fs::path a = fs::absolute(path, ec);
  return ec ? path : a.lexically_normal().string();
}

std::string file_url(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

kc::Task<std::string> project_label_job(std::string run) {
  std::vector<std::string> runs;
  runs.push_back(run);
  auto h = co_await kc::orch_history(std::move(runs), 1);
  if (!h) co_return run;
  auto* history = std::get_if<kc::RunHistory>(&*h);
  if (!history) co_return run;
  co_return runlog_label(run, history->objectives);
}

std::optional<std::string> unmappable(const std::vector<pj::Missing>& missing) {
  for (auto& m : missing)
    if (m.dir.find('=') != std::string::npos)
      return fmt::format("kelm cannot be told where {} is: its name holds “=”.", clean_label(m.dir));
  return std::nullopt;
}

std::optional<std::string> coordinator_run_of(const std::vector<kc::agents::AgentPane>& agents,
                                              const std::string& session) {
  for (const auto& a : agents)
    if (a.session == session && a.orch && a.orch->role == "coordinator" && !a.orch->run.empty()) return a.orch->run;
  return std::nullopt;
}

std::string saved_size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  // 2560 bytes are 2.5 KB and round to the even 2; 1048575 bytes still read as 1024 KB.
  if (n < 1048576) return fmt::format("{} KB", std::nearbyint(double(n) / 1024));
  return fmt::format("{:.1f} MB", std::nearbyint(double(n) / 1048576 * 10) / 10);
}

bool is_project_file_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  // A dot in front starts a hidden name, not an extension, so a file called just ".varlith" is
  // refused.
  if (name == ".." || dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "varlith";
}

}  // namespace varlith::projects
