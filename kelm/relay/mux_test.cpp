// The stream multiplexer: a session against another session, and against a
// raw peer that writes frames by hand to break the rules.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kelm/relay/mux.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/relay/testrelay.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::relay;
using namespace std::chrono_literals;
namespace frame = kelm::relay::frame;

std::pair<int, int> socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

MuxConfig quiet(bool odd) {
  MuxConfig c;
  c.oddIDs = odd;
  c.keepAlive = false;
  return c;
}

// The far end of a session, speaking frames by hand.
struct RawPeer {
  int fd;
  explicit RawPeer(int f) : fd(f) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd); }
  void send(frame::Header h, std::string payload = "") {
    char b[frame::kHeaderSize];
    frame::encode(h, b);
    std::string all(b, sizeof b);
    all += payload;
    ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
  }
  bool readFull(char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= std::size_t(k);
    }
    return true;
  }
  // The next frame, its payload read for data frames; none at the end.
  std::optional<frame::Header> next(std::string* payload = nullptr) {
    char b[frame::kHeaderSize];
    if (!readFull(b, sizeof b)) return std::nullopt;
    auto h = frame::decode(b);
    if (h.type == frame::kData && h.length > 0) {
      std::string p(h.length, '\0');
      if (!readFull(p.data(), p.size())) return std::nullopt;
      if (payload) *payload = std::move(p);
    }
    return h;
  }
  // Frames until one of the type comes; none when the connection ends first.
  std::optional<frame::Header> until(uint8_t type) {
    while (auto h = next())
      if (h->type == type) return h;
    return std::nullopt;
  }
};

frame::Header hdr(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length) {
  frame::Header h;
  h.type = type;
  h.flags = flags;
  h.stream = stream;
  h.length = length;
  return h;
}

TEST(Mux, FrameHeaderRoundTrip) {
  struct Case {
    frame::Header h;
    const char* wire;
  };
  Case cases[] = {
      {hdr(frame::kData, frame::kSYN, 1, 5), "\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x05"},
      {hdr(frame::kWindowUpdate, frame::kACK | frame::kFIN, 0x01020304, 0x40000),
       "\x00\x01\x00\x06\x01\x02\x03\x04\x00\x04\x00\x00"},
      {hdr(frame::kPing, frame::kACK, 0, 0xfffffffe), "\x00\x02\x00\x02\x00\x00\x00\x00\xff\xff\xff\xfe"},
      {hdr(frame::kGoAway, 0, 0, frame::kProtocolError), "\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"},
      {hdr(frame::kData, frame::kRST, 0xffffffff, 0), "\x00\x00\x00\x08\xff\xff\xff\xff\x00\x00\x00\x00"},
  };
  for (const auto& c : cases) {
    char b[frame::kHeaderSize];
    frame::encode(c.h, b);
    EXPECT_EQ(std::memcmp(b, c.wire, frame::kHeaderSize), 0) << c.h.stream;
    auto d = frame::decode(b);
    EXPECT_EQ(d.type, c.h.type);
    EXPECT_EQ(d.flags, c.h.flags);
    EXPECT_EQ(d.stream, c.h.stream);
    EXPECT_EQ(d.length, c.h.length);
  }
}

std::string readAll(Stream& s) {
  std::string out;
  char buf[8192];
  while (true) {
    auto n = s.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Mux, StreamsBothWaysWithBothSidesNumbering) {
  auto [a, b] = socketPair();
  auto relaySide = Session::Start(SocketTransport(a, 10s), quiet(true));
  auto machineSide = Session::Start(SocketTransport(b, 10s), quiet(false));

  // A megabyte each way is four windows' worth: the updates must flow.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    std::thread opener([&] {
      auto st = relaySide->open();
      ASSERT_TRUE(st) << st.error().message();
      ids.push_back((*st)->id());
      ASSERT_TRUE((*st)->write(big));
      (*st)->closeWrite();
      EXPECT_EQ(readAll(**st), "thanks");
      (*st)->close();
    });
    auto in = machineSide->accept();
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(readAll(**in), big);
    ASSERT_TRUE((*in)->write("thanks"));
    (*in)->close();
    opener.join();
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_TRUE(kelm::testkit::eventually([&] { return machineSide->numStreams() == 0 && relaySide->numStreams() == 0; }));

  // The other side numbers its own streams 2, 4, ...
  std::thread acceptor([&] {
    auto st = relaySide->accept();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->id(), 2u);
    EXPECT_EQ(readAll(**st), "hi");
    (*st)->close();
  });
  auto st = machineSide->open();
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->write("hi"));
  (*st)->close();
  acceptor.join();

  machineSide->close();
  auto after = relaySide->accept();
  ASSERT_FALSE(after);
}

TEST(Mux, SendsNoMoreThanTheWindowUntilUpdated) {
  auto [a, b] = socketPair();
  auto s = Session::Start(SocketTransport(a, 10s), quiet(false));
  RawPeer peer(b);
  peer.send(hdr(frame::kWindowUpdate, frame::kSYN, 1, 0));
  auto st = s->accept();
  ASSERT_TRUE(st);
  auto ack = peer.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, frame::kACK);
  std::thread writer([st = *st] { EXPECT_TRUE(st->write(std::string(600 * 1024, 'z'))); });
  std::size_t got = 0;
  while (got < 256 * 1024) {
    std::string p;
    auto h = peer.next(&p);
    ASSERT_TRUE(h);
    got += p.size();
  }
  EXPECT_EQ(got, 256u * 1024);
  // Nothing more comes until the window opens again.
  pollfd pf{peer.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 300), 0);
  peer.send(hdr(frame::kWindowUpdate, 0, 1, 600 * 1024));
  while (got < 600 * 1024) {
    std::string p;
    ASSERT_TRUE(peer.next(&p));
    got += p.size();
  }
  writer.join();
  s->close();
}

TEST(Mux, AnswersPingsAndGoesOnGoAway) {
  auto [a, b] = socketPair();
  auto s = Session::Start(SocketTransport(a, 10s), quiet(false));
  RawPeer peer(b);
  peer.send(hdr(frame::kPing, frame::kSYN, 0, 77));
  auto pong = peer.until(frame::kPing);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->flags, frame::kACK);
  EXPECT_EQ(pong->length, 77u);
  peer.send(hdr(frame::kGoAway, 0, 0, frame::kNormal));
  auto st = s->accept();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("go-away"), std::string::npos) << st.error().message();
}

TEST(Mux, EndsWhenPingsGoUnanswered) {
  auto [a, b] = socketPair();
  MuxConfig c = quiet(false);
  c.keepAlive = true;
  c.keepAliveInterval = 100ms;
  c.writeTimeout = 200ms;
  auto s = Session::Start(SocketTransport(a, 10s), c);
  RawPeer peer(b);
  auto ping = peer.until(frame::kPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->flags, frame::kSYN);
  auto st = s->accept();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("keep-alive"), std::string::npos) << st.error().message();
}

TEST(Mux, ResetsStreamsBeyondTheBacklog) {
  auto [a, b] = socketPair();
  MuxConfig c = quiet(false);
  c.acceptBacklog = 2;
  auto s = Session::Start(SocketTransport(a, 10s), c);
  RawPeer peer(b);
  for (uint32_t id : {1u, 3u, 5u}) peer.send(hdr(frame::kWindowUpdate, frame::kSYN, id, 0));
  auto rst = peer.next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, frame::kRST);
  EXPECT_EQ(rst->stream, 5u);
  EXPECT_FALSE(s->closed());
  ASSERT_TRUE(s->accept());
  s->close();
}

// A peer that breaks a rule is sent go-away with reason 1 and dropped.
TEST(Mux, DropsPeersThatBreakTheRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<frame::Header, std::size_t>> frames;  // header, payload size
  };
  Case cases[] = {
      {"version 1", {{[] { auto h = hdr(frame::kPing, frame::kSYN, 0, 1); h.version = 1; return h; }(), 0}}},
      {"type 4", {{hdr(4, 0, 0, 0), 0}}},
      {"stream opened twice", {{hdr(frame::kWindowUpdate, frame::kSYN, 1, 0), 0},
                               {hdr(frame::kWindowUpdate, frame::kSYN, 1, 0), 0}}},
      {"our own numbering", {{hdr(frame::kWindowUpdate, frame::kSYN, 2, 0), 0}}},
      {"stream zero", {{hdr(frame::kWindowUpdate, frame::kSYN, 0, 0), 0}}},
      {"a frame over the window", {{hdr(frame::kData, frame::kSYN, 1, 256 * 1024 + 1), 0}}},
      {"data past the window", {{hdr(frame::kData, frame::kSYN, 1, 200 * 1024), 200 * 1024},
                                {hdr(frame::kData, 0, 1, 100 * 1024), 100 * 1024}}},
      {"a window past the limit", {{hdr(frame::kWindowUpdate, frame::kSYN, 1, 0), 0},
                                   {hdr(frame::kWindowUpdate, 0, 1, 20u << 20), 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    auto s = Session::Start(SocketTransport(a, 10s), quiet(false));
    RawPeer peer(b);
    for (const auto& [h, n] : c.frames) peer.send(h, std::string(n, 'p'));
    auto away = peer.until(frame::kGoAway);
    ASSERT_TRUE(away);
    EXPECT_EQ(away->length, frame::kProtocolError);
    EXPECT_TRUE(kelm::testkit::eventually([&] { return s->closed(); }));
    EXPECT_NE(s->closeReason().find("protocol error"), std::string::npos) << s->closeReason();
  }
}

// A receive window larger than the initial one is told as the stream is
// accepted, and the peer may then send all of it before any update.
TEST(Mux, TellsALargerWindowAsAStreamOpens) {
  auto [a, b] = socketPair();
  MuxConfig c = quiet(false);
  c.maxStreamWindow = 1 << 20;
  auto s = Session::Start(SocketTransport(a, 10s), c);
  RawPeer peer(b);
  peer.send(hdr(frame::kWindowUpdate, frame::kSYN, 1, 0));
  auto st = s->accept();
  ASSERT_TRUE(st);
  auto ack = peer.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, frame::kACK);
  EXPECT_EQ(ack->length, (1u << 20) - frame::kInitialWindow);
  for (int i = 0; i < 16; ++i) peer.send(hdr(frame::kData, 0, 1, 64 * 1024), std::string(64 * 1024, 'd'));
  std::string got(1 << 20, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = (*st)->read(got.data() + have, got.size() - have);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    have += *n;
  }
  EXPECT_FALSE(s->closed()) << s->closeReason();
  s->close();
}

TEST(Mux, ResetsAClosedStreamWhosePeerNeverCloses) {
  auto [a, b] = socketPair();
  MuxConfig c = quiet(false);
  c.closeTimeout = 200ms;
  auto s = Session::Start(SocketTransport(a, 10s), c);
  RawPeer peer(b);
  peer.send(hdr(frame::kWindowUpdate, frame::kSYN, 1, 0));
  auto st = s->accept();
  ASSERT_TRUE(st);
  (*st)->close();
  bool fin = false, rst = false;
  while (!rst) {
    auto h = peer.next();
    ASSERT_TRUE(h);
    fin = fin || (h->flags & frame::kFIN);
    rst = h->flags & frame::kRST;
  }
  EXPECT_TRUE(fin);
  EXPECT_TRUE(kelm::testkit::eventually([&] { return s->numStreams() == 0; }));
  s->close();
}

}  // namespace
