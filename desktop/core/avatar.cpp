/*
 * Fetches a picture by handling redirects itself: AvatarClient::get sends one request at a time
 * and asks is_avatar_host before each further hop. The list of URLs already requested is local to
 * one call, so the shared client keeps nothing between calls. The other functions work on names
 * and bytes alone and take no part in the download.
 */
#include "desktop/core/avatar.hpp"

#include "desktop/core/home.hpp"
#include "desktop/core/http_stream.hpp"

namespace varlith::core {

namespace {
constexpr std::string_view kSite = "github.com";
constexpr std::string_view kContent = ".githubusercontent.com";
}  // namespace

bool is_avatar_host(const Url& next, const std::vector<Url>& asked) {
  // The list already holds the URL that redirected here, so sizes 1 and 2 pass and 3 stops: at
  // most three requests in one call.
  if (asked.size() > 2 || next.scheme != "https" || next.host.empty()) return false;
  return next.host == kSite || (next.host.size() >= 22 && next.host.ends_with(kContent));
}

Task<Result<HttpResponse>> AvatarClient::get(Url url) const {
  std::vector<Url> asked;
  for (;;) {
    HttpRequest rq;
    rq.url = url;
    std::string body;
    auto r = co_await http_send_streamed(std::move(rq), [&body](std::string_view chunk) -> std::optional<Error> {
      // Tested before appending, so the body never grows past the limit; exactly 1048576 bytes
      // still pass.
      if (body.size() + chunk.size() > kMaxAvatarBytes) return Error{"not a picture", {}, {}};
      body.append(chunk);
      return std::nullopt;
    });
    if (!r) co_return r;
    if (r->body_error) co_return fail(*r->body_error);
    asked.push_back(url);
    r->body = std::move(body);
    if (r->status < 300 || r->status > 399) co_return r;
    auto next = parse_url(r->header("location"));
    if (!next || !is_avatar_host(*next, asked)) co_return r;
    url = *next;
  }
}

const AvatarClient& avatar_client() {
  static const AvatarClient client;
  return client;
}

std::filesystem::path avatar_file_path(std::string_view name) {
  std::string lower(name);
  // Only ASCII letters are folded, so "Octo" and "octo" share octo.img.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return varlith_home() / "desktop" / "avatars" / (lower + ".img");
}

std::optional<std::string> repo_owner(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto owner = repo.substr(0, slash);
  if (owner.empty() || owner.size() > 39 || owner.front() == '-') return std::nullopt;
  for (unsigned char c : owner)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::nullopt;
  return std::string(owner);
}

std::optional<std::string> image_kind(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xD8") return "jpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  // Bytes 4 to 7 of a RIFF header hold a length, so they are skipped.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

}  // namespace varlith::core
