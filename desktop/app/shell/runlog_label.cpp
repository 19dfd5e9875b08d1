#include "desktop/app/shell/runlog_label.hpp"

#include <string_view>
#include <vector>

namespace varlith {

namespace {

// The text's code points with where each starts; a byte that does not
// start a well-formed sequence stands for itself.
struct Point {
  char32_t c;
  std::size_t at, size;
};
std::vector<Point> points_of(std::string_view s) {
  std::vector<Point> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; k++) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) {
        n = 1, c = b;
        break;
      }
      c = (c << 6) | (cb & 0x3f);
    }
    out.push_back({c, i, n});
    i += n;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s, bool front) {
  auto p = points_of(s);
  std::size_t first = 0, last = p.size();
  while (front && first < last && is_space(p[first].c)) first++;
  while (last > first && is_space(p[last - 1].c)) last--;
  if (first == last) return {};
  return s.substr(p[first].at, p[last - 1].at + p[last - 1].size - p[first].at);
}

}  // namespace

std::string runlog_label(const std::string& run, const std::map<std::string, std::string>& objectives) {
  auto it = objectives.find(run);
  if (it == objectives.end()) return run;
  std::string_view rest = it->second;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl), true);
    if (!line.empty()) {
      auto p = points_of(line);
      if (p.size() <= 80) return std::string(line);
      return std::string(trim(line.substr(0, p[79].at), false)) + "…";
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return run;
}

}  // namespace varlith
