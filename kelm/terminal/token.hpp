#pragma once
// /token: the terminal server's own token, fetched from it for the page that
// opens a terminal, with the per-start secret it wants before it hands it out.

#include <string>

#include "kelm/httpd/routes.hpp"

namespace kelm::terminal {

class TokenRoute final : public httpd::Routes {
 public:
  // The secret travels only in the terminal server's environment and here.
  TokenRoute(int ttydPort, std::string credential) : port_(ttydPort), credential_(std::move(credential)) {}
  void routes(httpd::Table& t) override;

 private:
  void token(httpd::ResponseWriter& w, httpd::Request& r);
  int port_;
  std::string credential_;
};

}  // namespace kelm::terminal
