#pragma once
// Owner pictures from GitHub: the client that follows GitHub's redirect to
// its user-content domain and nowhere else, the cache file of an owner, the
// owner of a repository name, and the kind of a picture's bytes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

inline constexpr std::size_t kMaxAvatarBytes = 1 << 20;

// Whether to follow a redirect to `next` after the URLs already asked for.
bool is_avatar_host(const Url& next, const std::vector<Url>& asked);

class AvatarClient {
 public:
  // The final answer: a 2xx, an error status, or a redirect the rule stopped.
  // A body is read to at most kMaxAvatarBytes; a longer one fails while read.
  Task<Result<HttpResponse>> get(Url url) const;
};
const AvatarClient& avatar_client();

std::filesystem::path avatar_file_path(std::string_view name);
std::optional<std::string> repo_owner(std::string_view repo);
std::optional<std::string> image_kind(std::string_view bytes);

}  // namespace varlith::core
