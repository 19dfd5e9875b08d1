#pragma once
// The guarded fetch's seam as docs_fetch_test links it (vaultfetch_test.cpp):
// loopback ports the fetch may reach, and host names mapped to them.

#include <string>

namespace kelm::docs::testseam {

void openPort(int port);
void closePort(int port);
// Connections to host:443 go to 127.0.0.1:port instead.
void mapHost(const std::string& host, int port);
void unmapAll();

}  // namespace kelm::docs::testseam
