#pragma once
// The picture of a repository's owner (a GitHub user or organisation, a
// GitLab group or user), fetched from the code-hosting site on first ask,
// kept on disk for a week, one fetch shared by everyone who asks at once, a
// failure remembered for an hour. Only owners seen lately in the panes'
// repositories are served, so the path cannot make the machine fetch
// arbitrary addresses.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::avatar {

using Clock = std::chrono::system_clock;

// An owner key taken apart: kind ("github" or "gitlab"), host, owner.
struct Key {
  std::string kind, host, owner;
  std::string text() const { return kind + ":" + host + "/" + owner; }
};
// None unless the key names a forge owner by the forge's own name rules.
std::optional<Key> parseKey(std::string_view text);

// The picture's media type, or "" when the bytes are no picture.
std::string pictureType(std::string_view b);

// Whether a fetch may go to url: the site itself, an https subdomain of it,
// Gravatar, or (for GitHub) its user-content domain.
std::function<bool(std::string_view url)> allowed(const std::string& kind, const std::string& host,
                                                  const std::string& base);

class Service final : public httpd::Routes {
 public:
  std::string Dir;                                      // "" : avatars under the kelm home
  std::function<bool(const std::string& key)> Seen;     // absent: the multiplexer layer's register
  std::function<std::string(const std::string& host)> Base;  // absent: "https://" + host
  // One request, redirects not followed; absent: the HTTP client.
  std::function<Result<http::Response>(const http::Request&)> Client;
  std::function<Clock::time_point()> Now;

  void routes(httpd::Table& t) override;
  // GET /api/avatar?forge=…: the owner's picture, from the cache or fetched.
  void avatar(httpd::ResponseWriter& w, httpd::Request& r);
  void versionLevels(nlohmann::json& v) const override { v["avatar"] = 1; }

  std::string file(const std::string& key) const;
  using Done = std::function<void(const Result<std::string>&)>;
  // The owner's picture, from the cached one or one fetch shared by every
  // asker; done runs when it is known, on whichever thread learns it.
  void picture(const Key& k, const std::optional<std::string>& cached, Done done);
  Result<std::string> fetch(const Key& k);

 private:
  struct Call {
    std::mutex mu;
    bool done = false;
    std::string bytes;
    std::optional<Error> err;
    std::vector<std::function<void(const Call&)>> waiting;
  };
  // The cached picture, if any, and whether it is still fresh.
  std::optional<std::string> cachedPicture(const std::string& path, bool& fresh);
  void init();
  Result<std::string> image(const std::string& url, const std::function<bool(std::string_view)>& ok);
  Result<std::string> gitlabAvatar(const std::string& url, bool list, const std::function<bool(std::string_view)>& ok);
  Result<http::Response> get(const std::string& url, std::size_t maxBody, const std::function<bool(std::string_view)>& ok);

  std::once_flag once_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> misses_;
  std::map<std::string, std::shared_ptr<Call>> flight_;
  // Fetches from the forges: a slow one holds these and nothing else.
  httpd::Lane fetches_{"avatar", 4};
};

}  // namespace kelm::avatar
