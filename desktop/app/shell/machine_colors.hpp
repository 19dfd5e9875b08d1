#pragma once
// Which of the palette's six machine colours marks each machine: a slot
// chosen once per machine key by a fixed rule, stored in the settings and
// kept from then on, also when other machines come and go.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace varlith {

// Each key's slot (0–5): its stored one when below 6, else the first free
// slot from its FNV-1a hash, keys taken in byte order; with all six taken a
// key keeps its hash slot.
std::map<std::string, std::uint64_t> assign_machine_colors(std::vector<std::string> keys,
                                                           const std::map<std::string, std::uint64_t>& stored);
// The account's slugs in list order, then this machine's key when it is not
// among them.
std::vector<std::string> machine_color_keys(const std::vector<std::string>& account_slugs, const std::string& this_key);
// The keys without a slot in the assignment, in their order.
std::vector<std::string> keys_without_slot(const std::vector<std::string>& keys,
                                           const std::map<std::string, std::uint64_t>& assignment);
// The slot of `key` among the known keys (it is added when missing); 0 when
// nothing could be assigned.
std::size_t machine_color_slot(std::vector<std::string> keys, const std::string& key,
                               const std::map<std::string, std::uint64_t>& stored);

}  // namespace varlith
