/*
 * Sends one HTTP request through a libcurl that is loaded at run time and collects the answer into
 * a Response. Each call sets up its own handle, and libcurl calls back into the functions here for
 * body bytes, header lines and progress while the transfer blocks the caller. Those callbacks
 * write through pointers to locals of the call or read from the request, so both must stay in
 * place until the transfer ends. A transfer that fails becomes an error naming the method and a
 * shortened address.
 */
#include "kelm/base/http_client.hpp"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "kelm/base/curl_api.hpp"
#include "kelm/base/shared_library.hpp"

namespace kelm::http {

// libcurl and the two dozen libraries behind it are loaded on the first call,
// not at program start: the hook and status-line entries of every coding
// agent event never pay for them.
const CurlAPI& curl() {
  // Initialised once, even when several threads make the first call together. A failed load is
  // kept as well: later calls get the same table with ok false and do not try again.
  static const CurlAPI api = [] {
    CurlAPI a{};
    SharedLibrary lib("libcurl.so.4");
    if (!lib) return a;
    auto sym = [&](auto& fn, const char* name) { return lib.find(fn, name); };
    // The chain stops at the first symbol not found, so ok means that every pointer in the table
    // is set.
    a.ok = sym(a.global_init, "curl_global_init") && sym(a.easy_init, "curl_easy_init") &&
           sym(a.easy_setopt, "curl_easy_setopt") && sym(a.easy_perform, "curl_easy_perform") &&
           sym(a.easy_getinfo, "curl_easy_getinfo") && sym(a.easy_cleanup, "curl_easy_cleanup") &&
           sym(a.easy_strerror, "curl_easy_strerror") && sym(a.slist_append, "curl_slist_append") &&
           sym(a.slist_free_all, "curl_slist_free_all") && sym(a.url, "curl_url") &&
           sym(a.url_cleanup, "curl_url_cleanup") && sym(a.url_set, "curl_url_set") &&
           sym(a.url_get, "curl_url_get") && sym(a.free, "curl_free");
    // Has to happen before any handle is made; inside the static's initialiser it runs exactly
    // once.
    if (a.ok) a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

namespace {

struct Sink {
  std::string* out;
  std::size_t max;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // libcurl may deliver the body in many pieces, so the cap is tested against the total so far; a
  // body of exactly max bytes still fits.
  size_t len = size * n;
  if (s->out->size() + len > s->max) return 0;  // aborts the transfer
  s->out->append(p, len);
  return len;
}

// A non-zero answer makes libcurl abort the transfer, which is how a stop request ends a call that
// is already running.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The address as an error may show it: one-time keys and other secrets ride in
// queries, and errors reach logs.
std::string shown(const std::string& url) {
  std::string s = url.substr(0, url.find_first_of("?#"));
  auto scheme = s.find("://");
  auto at = s.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos && at < s.find('/', scheme + 3))
    s.erase(scheme + 3, at + 1 - (scheme + 3));
  return s;
}

// Called once for each header line. Every path returns the full size, since any other count would
// make libcurl fail the transfer.
size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* res = static_cast<Response*>(user);
  auto* headers = &res->headers;
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new answer (after a 100 Continue, say): keep only the last one's headers.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    auto sp = line.find(' ');
    // Keeps the code along with the reason: "HTTP/1.1 404 Not Found" gives "404 Not Found".
    res->status_text = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

}  // namespace

// Names match without regard to case. When a header is repeated the first one wins, and a missing
// header looks the same as an empty one.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

Result<Response> send(const Request& req) {
  const CurlAPI& api = curl();
  if (!api.ok) return fail("http: libcurl.so.4 could not be loaded");
  CURL* c = api.easy_init();
  if (!c) return fail("http: could not start a request");
  Response res;
  Sink sink{&res.body, req.max_body};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = api.slist_append(hdrs, (k + ": " + v).c_str());
  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Setting the method name alone would leave libcurl waiting for a body that a HEAD answer does
  // not have.
  if (req.method == "HEAD") api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // libcurl keeps this pointer without copying, so req.body must live until the transfer is
    // over. The explicit size lets a body contain zero bytes.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.follow_redirects) {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  api.easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &res);
  if (req.stop.stop_possible()) {
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &req.stop);
    // Progress reporting is off by default, and the callback runs only once it is switched on.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // As other programs do, a certificate bundle named in SSL_CERT_FILE replaces the system's.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(c, CURLOPT_CAINFO, ca);
  CURLcode rc = api.easy_perform(c);
  // An HTTP status such as 404 is still a completed transfer, so it reaches the caller in status
  // and not as an error.
  if (rc == CURLE_OK) api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  // The handle refers to this list during the transfer, so it can be freed only now; this and the
  // cleanup run on success and failure alike.
  api.slist_free_all(hdrs);
  api.easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::string what = req.method + " " + shown(req.url) + ": " + api.easy_strerror(rc);
    return fail(what);
  }
  return res;
}

}  // namespace kelm::http
