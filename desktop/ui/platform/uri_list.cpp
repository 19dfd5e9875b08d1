/*
 * Turns URI lists from other programs into local paths. local_paths bounds the list, cuts it into
 * lines and hands each entry to local_path, which settles scheme and host before it decodes the
 * path. An entry refused there is skipped, while a broken bound fails the whole list. The host
 * name to compare with comes from the caller.
 */
#include "desktop/ui/platform/uri_list.hpp"

#include <unistd.h>

#include <climits>

namespace ui {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::string> local_path(std::string_view uri, std::string_view host) {
  if (uri.size() < 5 || !iequal(uri.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view h = rest.substr(0, slash);
    if (!h.empty() && !iequal(h, "localhost") && (host.empty() || !iequal(h, host))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  // A query or fragment is no part of a file's name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The cut came before decoding, so an escaped %3F or %23 stays in the name as ? or #.
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // A digit past the end counts as -1, so a cut-off %2 refuses the URI; %C3 gives 12 * 16 + 3 =
    // 195, one byte.
    int a = i + 1 < rest.size() ? hex(rest[i + 1]) : -1, b = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
    if (a < 0 || b < 0) return std::nullopt;
    out += char(a * 16 + b);
    i += 2;
  }
  // Only after decoding can %00 show up as a NUL, which would end the path early in C calls.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

kelm::Result<std::vector<std::string>> local_paths(std::string_view list, std::string_view host) {
  if (list.size() > uri_list_byte_limit) return kelm::fail("the dropped list is over 1 MiB");
  std::vector<std::string> out;
  size_t entries = 0;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // Counted before local_path sees the entry, so URIs it refuses use up the bound too.
    if (++entries > uri_list_entry_limit) return kelm::fail("the dropped list has over 4096 entries");
    if (auto p = local_path(line, host)) out.push_back(std::move(*p));
  }
  return out;
}

std::string host_name() {
  // The last byte is kept from gethostname and stays zero, so the name is terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace ui
