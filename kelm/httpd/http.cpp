/*
 * Keeps headers and query parameters as flat lists of pairs and decodes percent escapes. Lookups
 * scan in insertion order, so the first match wins and repeated names stay available. Header names
 * compare through one case-blind helper, while query names must match exactly, after the
 * constructor has split and decoded them.
 */
#include "kelm/httpd/http.hpp"

#include <strings.h>

namespace kelm::httpd {
namespace {

bool same(std::string_view a, std::string_view b) {
  // The length test comes first, so strncasecmp gets a count that fits both views, which need not
  // end in a NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (same(k, name)) return v;
  return "";
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (same(k, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (same(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // Removing every old entry first, whatever its case, leaves a single value, now last in the
  // list.
  del(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return same(kv.first, name); });
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within s: for "%2", i is 0 and 0 + 2 >= 2 holds, so the whole decode
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" lands inside a name or value
    // instead of cutting it. Without "=" the whole part is the name and the value is empty.
    auto k = unescape(part.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A pair with a bad escape is dropped, as a lenient query parser does.
    if (k && v) items_.emplace_back(std::move(*k), std::move(*v));
  }
}

std::string Query::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return "";
}

bool Query::has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return true;
  return false;
}

std::vector<std::string> Query::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == name) out.push_back(v);
  return out;
}

}  // namespace kelm::httpd
