#pragma once
// Many byte streams over one ordered byte connection (the relay's WebSocket):
// 12-byte frames, per-stream receive windows, keep-alive pings, go-away.
// Blocking calls: every stream is read and written from threads of the
// caller's own; the session runs a reader and a housekeeping thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kelm/base/error.hpp"

namespace kelm::relay {

// The connection under a session: one ordered byte stream.
class Transport {
 public:
  virtual ~Transport() = default;
  // Some bytes into buf; 0 when the peer has closed the connection.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // All the bytes, within the transport's own write deadline.
  virtual Result<> write(std::string_view bytes) = 0;
  // A frame's head and its payload, in that order, as one write: a bulk
  // payload goes out as it is, not copied behind its head first.
  virtual Result<> write(std::string_view head, std::string_view payload) {
    std::string whole;
    whole.reserve(head.size() + payload.size());
    whole.append(head).append(payload);
    return write(whole);
  }
  // The same, with the payload handed over: a transport that queues keeps
  // it as it is instead of copying it.
  virtual Result<> write(std::string_view head, std::string&& payload) {
    return write(head, std::string_view(payload));
  }
  // Ends the connection; a read or write waiting on it returns.
  virtual void close() = 0;
};

// A transport over a connected stream socket (it owns the descriptor).
std::unique_ptr<Transport> SocketTransport(int fd, std::chrono::milliseconds writeTimeout);

namespace frame {
inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
inline constexpr uint16_t kSYN = 1, kACK = 2, kFIN = 4, kRST = 8;
inline constexpr uint32_t kNormal = 0, kProtocolError = 1, kInternalError = 2;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  uint8_t version = kVersion;
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};
void encode(const Header& h, char out[kHeaderSize]);
Header decode(const char in[kHeaderSize]);
}  // namespace frame

struct MuxConfig {
  // The side that opens streams numbers them 1, 3, 5, ...; the other 2, 4, ...
  bool oddIDs = false;
  std::size_t acceptBacklog = 256;
  // Streams alive at once; a peer that opens more gets them reset.
  std::size_t maxStreams = 4096;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{15000};
  // For a frame to be written and for a ping to be answered.
  std::chrono::milliseconds writeTimeout{10000};
  // Our receive window per stream, and the most we take from a peer's updates.
  // Every stream starts with kInitialWindow each way; a larger one of ours
  // is told to the peer as the stream opens.
  uint32_t maxStreamWindow = 256 * 1024;
  uint32_t maxSendWindow = 16 * 1024 * 1024;
  // For the peer to close its side of a stream this side has closed.
  std::chrono::milliseconds closeTimeout{300000};
  // For a stream this side opened to be accepted.
  std::chrono::milliseconds openTimeout{75000};
};

class Session;

class Stream {
 public:
  uint32_t id() const { return id_; }
  // Some bytes into buf; 0 once the peer sends no more.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Everything that has arrived, in place of what into held (so a bulk
  // stream's payloads are handed on, not copied); 0 once the peer sends no more.
  Result<std::size_t> read(std::string& into);
  // All the bytes, as fast as the peer's window lets us.
  Result<> write(std::string_view bytes);
  // The same, handing the bytes over: a payload that goes as one frame is
  // never copied on its way.
  Result<> give(std::string&& bytes);
  // This side sends no more; reading goes on.
  void closeWrite();
  // Done with the stream: no more sending; reset when the peer does not
  // close its side within the close time-out.
  void close();
  // Both directions end at once.
  void reset();

  Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t window);

 private:
  friend class Session;
  // Counts k bytes read and tells the peer of the room once enough has been;
  // called with mu_ held, which it releases.
  void taken(std::size_t k, std::unique_lock<std::mutex>& lk);
  // Sends bytes in frames; whole, when given, is the string bytes views.
  Result<> frames(std::string_view bytes, std::string* whole);
  std::weak_ptr<Session> session_;
  uint32_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;         // received, not yet read
  std::size_t bufPos_ = 0;  // read position in buf_
  uint32_t recvWindow_;     // what the peer may still send
  uint32_t consumed_ = 0;   // read since the last window update
  uint64_t sendWindow_;     // what we may still send
  bool established_ = false;
  bool localClosed_ = false;
  bool remoteClosed_ = false;
  bool reset_ = false;
  bool forgotten_ = false;  // close() was called
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Start(std::unique_ptr<Transport> t, MuxConfig cfg);
  ~Session();
  // The next stream the peer opened; fails once the session has ended.
  Result<std::shared_ptr<Stream>> accept();
  // Opens a stream and waits until the peer accepts it.
  Result<std::shared_ptr<Stream>> open();
  // Says go-away with the reason and ends the session.
  void goAway(uint32_t reason);
  void close();
  bool closed();
  // Why the session ended; empty while it runs.
  std::string closeReason();
  // Streams alive right now.
  std::size_t numStreams();

 private:
  friend class Stream;
  Session(std::unique_ptr<Transport> t, MuxConfig cfg);
  void readLoop();
  void houseLoop();
  Result<> readFull(char* buf, std::size_t n);
  // One frame; owned, when given, holds the payload and is handed on.
  Result<> send(const frame::Header& h, std::string_view payload = {}, std::string* owned = nullptr);
  void dropPeer(const std::string& why, uint32_t goAwayReason);
  void endSession(const std::string& why);
  void incoming(const frame::Header& h, std::string payload);
  void forget(uint32_t id);
  void sendWindowUpdate(Stream& s);
  // What our receive window has beyond the initial one, told as a stream opens.
  uint32_t grownWindow() const;

  std::unique_ptr<Transport> t_;
  MuxConfig cfg_;
  std::mutex writeMu_;  // one frame on the wire at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> backlog_;
  std::map<uint32_t, std::chrono::steady_clock::time_point> closing_;  // stream -> reset deadline
  uint32_t nextID_;
  uint32_t nextPing_ = 1;
  uint32_t pingOut_ = 0;  // the ping waiting for its answer; 0 for none
  bool closed_ = false;
  std::string reason_;
  std::thread reader_, house_;
};

}  // namespace kelm::relay
