#pragma once
// Local paths out of the URI lists other programs hand over (drops, the
// file chooser's answers): only file: URIs naming this machine count.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace ui {

// Bounds on a list another program sends.
constexpr size_t uri_list_byte_limit = 1u << 20;
constexpr size_t uri_list_entry_limit = 4096;

// The path of one file: URI whose host is empty, "localhost" or host,
// percent-decoded; none for another scheme or host, a malformed escape, a
// relative path or a path holding NUL.
std::optional<std::string> local_path(std::string_view uri, std::string_view host);

// The local paths of a text/uri-list, in order (comment lines and entries
// that are not local paths left out); a failure when the list is over its
// bounds.
kelm::Result<std::vector<std::string>> local_paths(std::string_view list, std::string_view host);

// This machine's name, as file: URIs may carry it.
std::string host_name();

}  // namespace ui
