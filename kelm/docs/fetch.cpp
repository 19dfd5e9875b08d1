/*
 * Sends HTTP requests through libcurl and returns the final answer, connecting only where the dial
 * check agrees. guardedFetch checks the headers, then loops: each pass makes a single request
 * through once, and a redirect feeds its new URL, method, body and headers into the next pass.
 * Within a request, libcurl calls back into onOpen, onHeader, onData and onProgress, which share
 * one Call on the stack of once. The default dial check comes back here through publicIP, so the
 * address rules sit in publicV4 and publicV6.
 */
#include "kelm/docs/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kelm/base/curl_api.hpp"

namespace kelm::docs {

namespace {

bool in4(uint32_t a, uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); }

constexpr uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Takes the address in host byte order, first octet in the top bits. What no listed range covers
// counts as public.
bool publicV4(uint32_t a) {
  struct Net {
    uint32_t net;
    int bits;
  };
  static constexpr Net refused[] = {
      {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},  {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(224, 0, 0, 0), 4},   {v4(240, 0, 0, 0), 4},
  };
  for (const auto& n : refused)
    if (in4(a, n.net, n.bits)) return false;
  return true;
}

// Reads four bytes in network order, as they lie inside an IPv6 address, into the host-order form
// publicV4 expects.
uint32_t v4At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool publicV6(const std::array<uint8_t, 16>& b) {
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i]) return false;
    return true;
  };
  // An IPv4 address inside: mapped ::ffff:a.b.c.d, compatible ::a.b.c.d
  // (which takes in :: and ::1 as 0.0.0.0/8), NAT64 64:ff9b::/96 and 6to4
  // 2002::/16 are judged by it; Teredo (2001::/32) carries two and is
  // refused outright.
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return publicV4(v4At(&b[12]));
  if (zeros(0, 12)) return publicV4(v4At(&b[12]));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12)) return publicV4(v4At(&b[12]));
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4(v4At(&b[2]));
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                    // unique local fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;    // link-local fe80::/10
  if (b[0] == 0xff) return false;                             // multicast ff00::/8
  return true;
}

bool hasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// State of one transfer. libcurl holds a bare pointer to it, so it must outlive easy_perform.
struct Call {
  const http::CurlAPI& api;
  std::size_t maxBody;
  const std::stop_token* stop;
  Fetched out;
  bool refused = false;
};

// Runs after name resolution with the very address about to be dialled, so a host name cannot
// resolve one way for the check and another for the connection. CURL_SOCKET_BAD makes libcurl give
// up on this address; refused lets once tell that from an ordinary connection failure.
curl_socket_t onOpen(void* user, curlsocktype, curl_sockaddr* a) {
  auto* call = static_cast<Call*>(user);
  if (!seam::dialAllowed(&a->addr, a->addrlen)) {
    call->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  size_t len = size * n;
  // The body never grows past maxBody, so the subtraction below cannot wrap. With maxBody 10, 8
  // bytes held and 5 arriving, 2 are kept and overflow is set; exactly 10 bytes is no overflow.
  if (call->out.body.size() + len > call->maxBody) {
    call->out.body.append(p, call->maxBody - call->out.body.size());
    call->out.overflow = true;
    return 0;  // ends the transfer
  }
  call->out.body.append(p, len);
  return len;
}

// libcurl hands over one header line per call, and returning less than its full size would abort
// the transfer. Lines without a name before a colon, such as the blank one ending the headers, are
// skipped.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // An interim answer (100 Continue) has headers of its own: the last answer's count.
  if (line.starts_with("HTTP/")) {
    call->out.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  call->out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// A nonzero result makes easy_perform return CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  return call->stop->stop_requested() ? 1 : 0;
}

// Owns the handle and both lists, so every early return in once frees them. The lists must last
// through the transfer because libcurl does not copy them.
struct Easy {
  const http::CurlAPI& api;
  CURL* c;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  ~Easy() {
    api.slist_free_all(headers);
    api.slist_free_all(connectTo);
    if (c) api.easy_cleanup(c);
  }
};

struct Answer {
  Fetched fetched;
  std::string location;
};

// One request, no redirect followed.
Result<Answer> once(const FetchRequest& req, const std::string& method, const std::string& url,
                    const std::string& body, const HeaderList& headers) {
  const http::CurlAPI& api = http::curl();
  if (!api.ok) return fail("libcurl.so.4 could not be loaded");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now());
  // The cast drops fractions of a millisecond, so under 1 ms left also ends here. Zero must not
  // reach CURLOPT_TIMEOUT_MS, where it means no limit.
  if (left.count() <= 0) return fail("the time limit passed");
  Easy e{api, api.easy_init()};
  if (!e.c) return fail("could not start a request");
  CURL* c = e.c;
  Call call{api, req.maxBody, &req.stop, {}, false};
  bool sawAccept = false, sawExpect = false;
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), "accept") == 0) sawAccept = true;
    if (::strcasecmp(k.c_str(), "expect") == 0) sawExpect = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    e.headers = api.slist_append(e.headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // libcurl's own defaults are not the plugin's request.
  if (!sawAccept) e.headers = api.slist_append(e.headers, "Accept:");
  // A name with nothing after the colon removes the header libcurl would add itself.
  if (!sawExpect) e.headers = api.slist_append(e.headers, "Expect:");
  for (const auto& entry : seam::connectTo()) e.connectTo = api.slist_append(e.connectTo, entry.c_str());
  char errbuf[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  // parseURL accepts other schemes, so this is where they are stopped, for redirect targets too.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With following off, libcurl still works out the absolute target and offers it as
  // CURLINFO_REDIRECT_URL, which guardedFetch needs.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Setting the verb alone would leave libcurl waiting for a body that a HEAD answer does not
  // have.
  if (method == "HEAD") api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The explicit size lets a body contain NUL bytes. libcurl keeps only the pointer to the data,
    // so body must stay unchanged until easy_perform returns.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, e.headers);
  if (e.connectTo) api.easy_setopt(c, CURLOPT_CONNECT_TO, e.connectTo);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROXY, "");
  // The star matches every host, so connections go straight to the target. Through a proxy, onOpen
  // would see only the proxy's address.
  api.easy_setopt(c, CURLOPT_NOPROXY, "*");
  api.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // A new connection for each request means onOpen gets to judge each one.
  api.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  api.easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  // A null pointer turns off automatic decompression, so maxBody counts the body bytes as the
  // server encoded them.
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpen);
  api.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &call);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &call);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &call);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (req.stop.stop_possible()) {
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    // libcurl leaves the progress callback uncalled unless this is switched off.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // As other programs do, a certificate bundle named in SSL_CERT_FILE replaces the system's.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(c, CURLOPT_CAINFO, ca);

  CURLcode rc = api.easy_perform(c);
  // The write error that onData provokes at the limit is not a failure: the cut-off answer is
  // returned with overflow set.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && call.out.overflow)) {
    // refused stays set even if a later address of the same host connects, so the code is checked
    // too; a later failure then keeps its own message.
    if (call.refused && rc == CURLE_COULDNT_CONNECT) return fail(ErrNotPublic());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the request was given up");
    return fail(*errbuf ? std::string(errbuf) : std::string(api.easy_strerror(rc)));
  }
  Answer a;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &call.out.status);
  char* loc = nullptr;
  // The string belongs to the handle and is copied before Easy cleans that up.
  if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) a.location = loc;
  a.fetched = std::move(call.out);
  return a;
}

}  // namespace

const Error& ErrNotPublic() {
  static const Error e = Error::sentinel(
      ErrorKind::Refused, "only a public address: kelm does not fetch from this machine or its networks for a plugin");
  return e;
}

// Text that is neither a dotted IPv4 nor an IPv6 address is not public. The IPv4 result is in
// network order, hence ntohl.
bool publicIP(std::string_view ip) {
  std::string text(ip);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return publicV4(ntohl(a4.s_addr));
  std::array<uint8_t, 16> a6{};
  if (::inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return publicV6(a6);
  return false;
}

Result<ParsedURL> parseURL(const std::string& text) {
  const http::CurlAPI& api = http::curl();
  if (!api.ok) return fail("libcurl.so.4 could not be loaded");
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  // The flag lets schemes libcurl cannot fetch parse as well, so a caller sees the scheme instead
  // of a failure.
  if (!u || api.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("not a url");
  // A part the URL lacks comes back as an empty string. libcurl allocates each part, so its own
  // free must release it.
  auto part = [&](CURLUPart p) {
    char* s = nullptr;
    std::string out;
    if (api.url_get(u.get(), p, &s, 0) == CURLUE_OK && s) out = s;
    api.free(s);
    return out;
  };
  ParsedURL out{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_URL)};
  for (char& ch : out.scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

Result<Fetched> guardedFetch(const FetchRequest& req) {
  // Checked before anything is sent, because once joins name and value into one raw line: a line
  // break would start another header, and a NUL would cut the value short.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || hasCRLF(k) || k.find_first_of(": \t") != std::string::npos)
      return fail(Error(ErrorKind::BadInput, "invalid header field name " + k));
    if (hasCRLF(v) || v.find('\0') != std::string::npos)
      return fail(Error(ErrorKind::BadInput, "invalid header field value for " + k));
  }
  std::string method = req.method, url = req.url, body = req.body;
  HeaderList headers = req.headers;
  std::string firstHost;
  if (auto p = parseURL(url)) firstHost = p->host;
  // The first redirect is reported with made equal to 1. The loop has no count limit of its own;
  // req.redirect can end it, and once fails when the shared deadline has passed.
  for (int made = 1;; ++made) {
    auto a = once(req, method, url, body, headers);
    if (!a) return fail(a.error());
    long s = a->fetched.status;
    // Other 3xx answers, such as 304, and redirects without a target go back to the caller as they
    // are.
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !a->location.empty();
    if (!redirect || a->fetched.overflow) return std::move(a->fetched);
    if (req.redirect)
      if (auto ok = req.redirect(made, a->location); !ok) return fail(ok.error());
    // As browsers do: 301, 302 and 303 go on as GET without the body; 307
    // and 308 repeat the request. Credentials stay with the host they were
    // given for.
    if (s != 307 && s != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& h) {
        return ::strcasecmp(h.first.c_str(), "content-type") == 0;
      });
    }
    // Erasing is permanent: going from host A to B and back to A does not restore the header. A
    // target that does not parse loses it as well.
    auto next = parseURL(a->location);
    if (!next || ::strcasecmp(next->host.c_str(), firstHost.c_str()) != 0)
      std::erase_if(headers, [](const auto& h) { return ::strcasecmp(h.first.c_str(), "authorization") == 0; });
    url = a->location;
  }
}

}  // namespace kelm::docs
