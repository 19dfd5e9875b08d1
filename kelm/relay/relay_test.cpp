#include "kelm/relay/relay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace kelm;

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = kelm::testkit::tempTemplate("kelm-relay");
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Relay, ConnectURL) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"relay.example.com", "wss://relay.example.com/_relay/connect", ""},
      {"  https://relay.example.com:8443/x?y=1#z ", "wss://relay.example.com:8443/_relay/connect", ""},
      {"wss://u:p@relay.example.com", "wss://u:p@relay.example.com/_relay/connect", ""},
      {"http://localhost:9000/path?q=1", "ws://localhost:9000/_relay/connect", ""},
      {"ws://127.0.0.1:1", "ws://127.0.0.1:1/_relay/connect", ""},
      {"http://[::1]:80", "ws://[::1]:80/_relay/connect", ""},
      {"HTTPS://Relay.Example.com", "wss://Relay.Example.com/_relay/connect", ""},
      {"http://relay.example.com", "", "http://relay.example.com is not encrypted; a relay is reached over https"},
      {"ftp://relay.example.com", "", "not a relay address: \"ftp://relay.example.com\""},
      {"https://", "", "not a relay address: \"https://\""},
      {"https://a b", "", "not a relay address: \"https://a b\""},
      {"https://host:port", "", "not a relay address: \"https://host:port\""},
      {"   ", "", "no relay address"},
  };
  for (const auto& c : cases) {
    auto r = relay::ConnectURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(Relay, SettingsFile) {
  TempDir d;
  std::string home = d.path + "/home";
  auto none = relay::Load(home);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto raw = relay::ReadRaw(home);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->server, "");
  EXPECT_TRUE(relay::Reset(home));

  auto blank = relay::Save(home, "relay.example.com", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "a relay needs the token its operator gave this machine");
  EXPECT_FALSE(fs::exists(relay::Path(home)));

  ASSERT_TRUE(relay::Save(home, " relay.example.com ", " tok "));
  EXPECT_EQ(*read_file(relay::Path(home)), "{\n  \"server\": \"relay.example.com\",\n  \"token\": \"tok\"\n}\n");
  struct stat st {};
  stat(relay::Path(home).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(home.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = relay::Load(home);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->server, "relay.example.com");
  EXPECT_EQ((*loaded)->token, "tok");

  // Incomplete: the server is kept raw, Load refuses it.
  ASSERT_TRUE(relay::SaveRaw(home, "relay.example.com", ""));
  auto incomplete = relay::Load(home);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), relay::Path(home) + " is incomplete");
  raw = relay::ReadRaw(home);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->server, "relay.example.com");
  EXPECT_EQ(raw->token, "");

  auto bad = relay::SaveRaw(home, "http://relay.example.com", "t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("is not encrypted"), std::string::npos);

  ASSERT_TRUE(relay::SaveRaw(home, " ", " "));
  EXPECT_FALSE(fs::exists(relay::Path(home)));

  ASSERT_TRUE(write_file_atomic(relay::Path(home), "{nope"));
  auto broken = relay::Load(home);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(relay::Path(home) + ": ")) << broken.error().message();
  EXPECT_FALSE(relay::ReadRaw(home));
}

// A relay on loopback: answers the connect path, announcing an address for
// the one token it knows, or leaving the header out when told to.
struct FakeRelay {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::string announce = "https://m1.relay.example";
  std::string seenPath, seenAuth;
  int closeCode = 0;

  void serve(int connections) {
    thread = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket sock(io);
        acceptor.accept(sock);
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(sock, buf, req, ec);
        if (ec) continue;
        seenPath = std::string(req.target());
        seenAuth = std::string(req[http::field::authorization]);
        if (seenAuth != "Bearer good") {
          http::response<http::string_body> res(http::status::unauthorized, req.version());
          res.body() = "no";
          res.prepare_payload();
          http::write(sock, res, ec);
          continue;
        }
        websocket::stream<tcp::socket> ws(std::move(sock));
        std::string a = announce;
        ws.set_option(websocket::stream_base::decorator([a](websocket::response_type& r) {
          if (!a.empty()) r.set("X-Relay-URL", a);
        }));
        ws.accept(req, ec);
        if (ec) continue;
        beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec == websocket::error::closed) closeCode = ws.reason().code;
      }
    });
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  ~FakeRelay() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Relay, CheckDialsTheRelay) {
  FakeRelay r;
  r.serve(3);
  auto ok = relay::Check(r.address(), " good ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "https://m1.relay.example");
  EXPECT_EQ(r.seenPath, "/_relay/connect");
  EXPECT_EQ(r.seenAuth, "Bearer good");

  auto refused = relay::Check(r.address(), "bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the relay at " + r.address() + " does not know this token");

  r.announce.clear();
  auto notOne = relay::Check(r.address(), "good");
  ASSERT_FALSE(notOne);
  EXPECT_EQ(notOne.error().message(), r.address() + " answered, but not as a varlith relay");
  r.thread.join();
  EXPECT_EQ(r.closeCode, 1000);
}

TEST(Relay, CheckOfANothingThere) {
  tcp::endpoint free;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free = a.local_endpoint();
  }
  std::string addr = "http://127.0.0.1:" + std::to_string(free.port());
  auto r = relay::Check(addr, "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not reach the relay at " + addr + ": ")) << r.error().message();
}

}  // namespace
