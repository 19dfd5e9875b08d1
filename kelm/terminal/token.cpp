#include "kelm/terminal/token.hpp"

#include <chrono>

#include "kelm/base/base64.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/httpd/table.hpp"

namespace kelm::terminal {

void TokenRoute::routes(httpd::Table& t) { t.add(httpd::exact("terminal", "", "/token", KELM_HANDLER(TokenRoute::token))); }

void TokenRoute::token(httpd::ResponseWriter& w, httpd::Request&) {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/token";
  req.timeout = std::chrono::seconds(5);
  if (!credential_.empty()) req.headers.emplace_back("Authorization", "Basic " + base64Encode(credential_));
  auto res = http::send(req);
  if (!res) {
    httpd::writeJSON(w, 200, Json{{"token", ""}});
    return;
  }
  w.header().set("content-type", "application/json");
  w.header().set("cache-control", "no-store");
  w.write_header(200);
  w.write(res->body);
}

}  // namespace kelm::terminal
