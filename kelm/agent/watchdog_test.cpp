// The metrics stream served through the stream helper, both forms.

#include "kelm/agent/watchdog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelm/httpd/server.hpp"
#include "ttyd/wsclient.hpp"

namespace kelm::agent {
namespace {

using namespace std::chrono_literals;

TEST(MetricsStream, SnapshotFirstInBothForms) {
  auto m = startMetrics(nullptr);
  httpd::Server server([r = m->routes](httpd::ResponseWriter& w, httpd::Request& q) {
    if (!r->ServeHTTP(w, q)) text(w, 404, "not found");
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/metrics/stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find("\ndata: {") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("event: snapshot\nid: "), std::string::npos) << got;

  auto ws = ttyd::WsClient::dial({"ws://127.0.0.1:" + std::to_string(server.port()) + "/api/metrics/stream", {}, {}, 5000ms});
  ASSERT_TRUE(ws) << ws.error().message();
  auto msg = (*ws)->read(5s);
  ASSERT_TRUE(msg) << msg.error().message();
  auto j = Json::parse(msg->data);
  EXPECT_EQ(j["event"], "snapshot");
  EXPECT_TRUE(j["data"].contains("samples")) << msg->data;
  ws->reset();
  server.shutdown(1s);
}

}  // namespace
}  // namespace kelm::agent
