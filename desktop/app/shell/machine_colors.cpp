#include "desktop/app/shell/machine_colors.hpp"

#include <algorithm>
#include <array>

namespace varlith {

std::map<std::string, std::uint64_t> assign_machine_colors(std::vector<std::string> keys,
                                                           const std::map<std::string, std::uint64_t>& stored) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::array<bool, 6> taken{};
  std::map<std::string, std::uint64_t> out;
  for (auto& k : keys)
    if (auto it = stored.find(k); it != stored.end() && it->second < 6) {
      out[k] = it->second;
      taken[it->second] = true;
    }
  for (auto& k : keys) {
    if (out.contains(k)) continue;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : k) h = (h ^ c) * 16777619u;
    std::uint64_t s = k.empty() ? 1 : h % 6, pick = s;
    for (std::uint64_t i = 0; i < 6; i++)
      if (!taken[(s + i) % 6]) {
        pick = (s + i) % 6;
        break;
      }
    taken[pick] = true;
    out[k] = pick;
  }
  return out;
}

std::vector<std::string> machine_color_keys(const std::vector<std::string>& account_slugs, const std::string& this_key) {
  std::vector<std::string> keys = account_slugs;
  if (std::find(keys.begin(), keys.end(), this_key) == keys.end()) keys.push_back(this_key);
  return keys;
}

std::vector<std::string> keys_without_slot(const std::vector<std::string>& keys,
                                           const std::map<std::string, std::uint64_t>& assignment) {
  std::vector<std::string> out;
  for (auto& k : keys)
    if (!assignment.contains(k)) out.push_back(k);
  return out;
}

std::size_t machine_color_slot(std::vector<std::string> keys, const std::string& key,
                               const std::map<std::string, std::uint64_t>& stored) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  auto slots = assign_machine_colors(std::move(keys), stored);
  auto it = slots.find(key);
  return it == slots.end() ? 0 : std::size_t(it->second % 6);
}

}  // namespace varlith
