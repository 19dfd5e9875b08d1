// desk-decode RECORD [--list]: decodes standard input as that record (or a
// list of it) by the desktop's whole-body rule and prints it as compact JSON,
// or prints the decoding error on standard error and exits 1.
//
// desk-decode --answer 'METHOD PATH' [--status N] [--service S]: takes
// standard input as the body of that answer (status 200 and the agent when
// not given), picks the parser and the status rule the call uses, and prints
// what the call gives as JSON, or the call's error with its causes.
#include <charconv>
#include <iostream>
#include <iterator>
#include <string>

#include "desktop/core/records/answer_table.hpp"
#include "desktop/core/records/catalog.hpp"

namespace {

int usage() {
  std::cerr << "usage: desk-decode RECORD [--list]\n"
               "       desk-decode --answer 'METHOD PATH' [--status N] [--service agent|control|identity|download]\n"
               "records:";
  for (auto n : varlith::core::records::record_names()) std::cerr << " " << n;
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using varlith::core::answers::Service;
  std::string record, answer;
  bool list = false;
  long status = 200;
  Service service = Service::Agent;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    bool more = k + 1 < argc;
    if (a == "--list") {
      list = true;
    } else if (a == "--answer" && more) {
      answer = argv[++k];
    } else if (a == "--status" && more) {
      std::string v = argv[++k];
      auto r = std::from_chars(v.data(), v.data() + v.size(), status);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || status < 100 || status > 599) {
        std::cerr << "desk-decode: bad status " << v << "\n";
        return 2;
      }
    } else if (a == "--service" && more) {
      std::string v = argv[++k];
      if (v == "agent") service = Service::Agent;
      else if (v == "control") service = Service::Control;
      else if (v == "identity") service = Service::Identity;
      else if (v == "download") service = Service::Download;
      else {
        std::cerr << "desk-decode: no service named " << v << "\n";
        return 2;
      }
    } else if (record.empty() && !a.starts_with("-")) {
      record = a;
    } else {
      std::cerr << "desk-decode: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (record.empty() == answer.empty()) return usage();
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  if (!answer.empty()) {
    auto space = answer.find(' ');
    if (space == std::string::npos) return usage();
    auto r = varlith::core::answers::answer_as_json(service, answer.substr(0, space), answer.substr(space + 1), status, body);
    if (!r) {
      std::cerr << "desk-decode: no call " << answer << "\n";
      return 2;
    }
    if (!*r) {
      std::cerr << r->error().chain() << "\n";
      return 1;
    }
    std::cout << **r << "\n";
    return 0;
  }

  auto r = varlith::core::records::decode_as(record, list, body);
  if (!r) {
    std::cerr << "desk-decode: no record named " << record << "\n";
    return 2;
  }
  if (!*r) {
    std::cerr << r->error().text() << "\n";
    return 1;
  }
  std::cout << **r << "\n";
  return 0;
}
