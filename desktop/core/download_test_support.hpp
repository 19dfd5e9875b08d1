#pragma once
// The download server on loopback TLS for the core's tests, and desk-core
// run against it with the test authority trusted.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/tls.hpp"

namespace varlith::core::test_download {

// One authority per process: the client's TLS context reads the trusted
// certificates once, when it is first used.
inline const kelm::testkit::TestCA& shared_ca() {
  static const kelm::testkit::TestCA ca = kelm::testkit::TestCA::Make();
  return ca;
}

// Trusted from the start, so that whichever test first makes a TLS request
// in this process (one that only expects a refusal, say) builds the context
// with it, in any order the tests run.
inline const bool trusted_from_start = [] {
  ::setenv("SSL_CERT_FILE", shared_ca().caFile.c_str(), 1);
  return true;
}();

struct TlsDownload {
  const kelm::testkit::TestCA& ca = shared_ca();
  kelm::testkit::FakeDownload files;
  kelm::testkit::TlsFront front{ca, port_of(files)};
  TlsDownload() {
    ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
    ::setenv("KELM_BASE_URL", base().c_str(), 1);
  }
  std::string base() const { return front.url("/"); }
  static int port_of(const kelm::testkit::FakeDownload& d) {
    auto b = d.base();
    return std::stoi(b.substr(b.rfind(':') + 1));
  }

  struct Ran {
    int code = -1;
    std::string out, err;
  };
  Ran desk(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    kelm::RunOptions o;
    o.argv = {DESK_CORE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"SSL_CERT_FILE", ca.caFile}, {"KELM_BASE_URL", base()}, {"VARLITH_LOG", std::nullopt}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.timeout = std::chrono::seconds(120);
    auto r = kelm::run(o);
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }
};

// For requests made by the test process itself: the client keeps their
// connections pooled to the end, so this server lives as long. It stops at
// exit before OpenSSL's own cleanup (registered earlier, so run later), which
// would otherwise free what its connections' threads still hold.
inline TlsDownload& process_download() {
  static TlsDownload d;
  ::setenv("KELM_BASE_URL", d.base().c_str(), 1);
  return d;
}

}  // namespace varlith::core::test_download
