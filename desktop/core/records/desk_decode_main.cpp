// desk-decode RECORD [--list]: decodes standard input as that record (or a
// list of it) by the desktop's whole-body rule and prints it as compact JSON,
// or prints the decoding error on standard error and exits 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "desktop/core/records/catalog.hpp"

int main(int argc, char** argv) {
  std::string record;
  bool list = false;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--list")
      list = true;
    else if (record.empty() && !a.starts_with("-"))
      record = a;
    else {
      std::cerr << "desk-decode: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (record.empty()) {
    std::cerr << "usage: desk-decode RECORD [--list]\nrecords:";
    for (auto n : kelm_core::records::record_names()) std::cerr << " " << n;
    std::cerr << "\n";
    return 2;
  }
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto r = kelm_core::records::decode_as(record, list, body);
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
