#include "kelm/relay/mux.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelm::relay {

using Clock = std::chrono::steady_clock;

namespace frame {

void encode(const Header& h, char out[kHeaderSize]) {
  out[0] = char(h.version);
  out[1] = char(h.type);
  out[2] = char(h.flags >> 8);
  out[3] = char(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = char(h.stream >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = char(h.length >> (24 - 8 * i));
}

Header decode(const char in[kHeaderSize]) {
  auto u = [&](int i) { return uint32_t(uint8_t(in[i])); };
  Header h;
  h.version = uint8_t(in[0]);
  h.type = uint8_t(in[1]);
  h.flags = uint16_t(u(2) << 8 | u(3));
  h.stream = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
  h.length = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
  return h;
}

}  // namespace frame

namespace {
// The largest data frame we send is a quarter of the window the peer gave,
// which keeps the pipe full while updates travel back: 64 KiB of the initial
// one, up to 1 MiB of a grown one, as every frame costs a trip through the
// transport.
constexpr std::size_t kMinDataFrame = 64 * 1024, kMaxDataFrame = 1 << 20;
}  // namespace

namespace {

class SocketConn : public Transport {
 public:
  SocketConn(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}
  ~SocketConn() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    while (true) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k >= 0) return std::size_t(k);
      if (errno != EINTR) return fail(Error::sys(errno, "read"));
    }
  }
  using Transport::write;
  Result<> write(std::string_view bytes) override { return write(bytes, std::string_view()); }
  Result<> write(std::string_view head, std::string_view payload) override {
    auto deadline = Clock::now() + writeTimeout_;
    while (!head.empty() || !payload.empty()) {
      iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                        {const_cast<char*>(payload.data()), payload.size()}};
      msghdr m{};
      m.msg_iov = head.empty() ? parts + 1 : parts;
      m.msg_iovlen = head.empty() ? 1 : 2;
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        std::size_t fromHead = std::min(head.size(), std::size_t(k));
        head.remove_prefix(fromHead);
        payload.remove_prefix(std::size_t(k) - fromHead);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::sys(errno, "write"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("writing a frame timed out");
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, int(left.count()));
    }
    return {};
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::chrono::milliseconds writeTimeout_;
};

}  // namespace

std::unique_ptr<Transport> SocketTransport(int fd, std::chrono::milliseconds writeTimeout) {
  return std::make_unique<SocketConn>(fd, writeTimeout);
}

// ---- Stream

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t window)
    : session_(s), id_(id), recvWindow_(window), sendWindow_(frame::kInitialWindow) {}

Result<std::size_t> Stream::read(char* buf, std::size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return bufPos_ < buf_.size() || remoteClosed_ || reset_; });
  if (bufPos_ >= buf_.size()) {
    if (reset_) return fail("the stream was reset");
    return std::size_t(0);
  }
  std::size_t k = std::min(n, buf_.size() - bufPos_);
  std::memcpy(buf, buf_.data() + bufPos_, k);
  bufPos_ += k;
  if (bufPos_ == buf_.size()) {
    buf_.clear();
    bufPos_ = 0;
  } else if (bufPos_ > 64 * 1024 && bufPos_ * 2 > buf_.size()) {
    buf_.erase(0, bufPos_);
    bufPos_ = 0;
  }
  taken(k, lk);
  return k;
}

Result<std::size_t> Stream::read(std::string& into) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return bufPos_ < buf_.size() || remoteClosed_ || reset_; });
  if (bufPos_ >= buf_.size()) {
    if (reset_) return fail("the stream was reset");
    into.clear();
    return std::size_t(0);
  }
  if (bufPos_ == 0) {
    into.swap(buf_);
  } else {
    into.assign(buf_, bufPos_);
  }
  buf_.clear();
  bufPos_ = 0;
  std::size_t k = into.size();
  taken(k, lk);
  return k;
}

void Stream::taken(std::size_t k, std::unique_lock<std::mutex>& lk) {
  consumed_ += uint32_t(k);
  auto s = session_.lock();
  bool tell = s && consumed_ >= s->cfg_.maxStreamWindow / 4 && !remoteClosed_ && !reset_;
  lk.unlock();
  if (tell) s->sendWindowUpdate(*this);
}

Result<> Stream::write(std::string_view bytes) { return frames(bytes, nullptr); }

Result<> Stream::give(std::string&& bytes) { return frames(bytes, &bytes); }

Result<> Stream::frames(std::string_view bytes, std::string* whole) {
  auto s = session_.lock();
  if (!s) return fail("the relay connection closed");
  while (!bytes.empty()) {
    std::size_t k;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return sendWindow_ > 0 || reset_ || localClosed_; });
      if (reset_) return fail("the stream was reset");
      if (localClosed_) return fail("the stream is closed for writing");
      std::size_t cap = std::clamp<std::size_t>(std::size_t(sendWindow_ / 4), kMinDataFrame, kMaxDataFrame);
      k = std::min<std::size_t>({bytes.size(), std::size_t(sendWindow_), cap});
      sendWindow_ -= k;
    }
    frame::Header h;
    h.type = frame::kData;
    h.stream = id_;
    h.length = uint32_t(k);
    bool all = whole && k == whole->size() && bytes.data() == whole->data();
    if (auto r = s->send(h, bytes.substr(0, k), all ? whole : nullptr); !r) return r;
    bytes.remove_prefix(k);
  }
  return {};
}

void Stream::closeWrite() {
  auto s = session_.lock();
  {
    std::lock_guard lk(mu_);
    if (localClosed_ || reset_) return;
    localClosed_ = true;
  }
  cv_.notify_all();
  if (!s) return;
  frame::Header h;
  h.type = frame::kWindowUpdate;
  h.flags = frame::kFIN;
  h.stream = id_;
  (void)s->send(h);
}

void Stream::close() {
  closeWrite();
  auto s = session_.lock();
  bool done;
  {
    std::lock_guard lk(mu_);
    forgotten_ = true;
    done = remoteClosed_ || reset_;
    buf_.clear();
    bufPos_ = 0;
  }
  if (!s) return;
  if (done) {
    s->forget(id_);
  } else {
    std::lock_guard lk(s->mu_);
    if (!s->closed_) s->closing_[id_] = Clock::now() + s->cfg_.closeTimeout;
    s->cv_.notify_all();
  }
}

void Stream::reset() {
  auto s = session_.lock();
  {
    std::lock_guard lk(mu_);
    if (reset_) return;
    reset_ = true;
  }
  cv_.notify_all();
  if (!s) return;
  frame::Header h;
  h.type = frame::kWindowUpdate;
  h.flags = frame::kRST;
  h.stream = id_;
  (void)s->send(h);
  s->forget(id_);
}

// ---- Session

Session::Session(std::unique_ptr<Transport> t, MuxConfig cfg)
    : t_(std::move(t)), cfg_(cfg), nextID_(cfg.oddIDs ? 1 : 2) {}

Session::~Session() {
  if (reader_.joinable()) reader_.detach();
  if (house_.joinable()) house_.detach();
}

std::shared_ptr<Session> Session::Start(std::unique_ptr<Transport> t, MuxConfig cfg) {
  std::shared_ptr<Session> s(new Session(std::move(t), cfg));
  // The threads keep the session alive until it ends.
  s->reader_ = std::thread([s] { s->readLoop(); });
  s->house_ = std::thread([s] { s->houseLoop(); });
  s->reader_.detach();
  s->house_.detach();
  return s;
}

Result<std::shared_ptr<Stream>> Session::accept() {
  std::shared_ptr<Stream> st;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !backlog_.empty(); });
    if (backlog_.empty()) return fail(reason_);
    st = backlog_.front();
    backlog_.pop_front();
  }
  frame::Header h;
  h.type = frame::kWindowUpdate;
  h.flags = frame::kACK;
  h.stream = st->id_;
  h.length = grownWindow();
  if (auto r = send(h); !r) return fail(r.error());
  return st;
}

Result<std::shared_ptr<Stream>> Session::open() {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(reason_);
    if (streams_.size() >= cfg_.maxStreams) return fail("too many streams");
    uint32_t id = nextID_;
    nextID_ += 2;
    st = std::make_shared<Stream>(shared_from_this(), id, cfg_.maxStreamWindow);
    streams_[id] = st;
  }
  frame::Header h;
  h.type = frame::kWindowUpdate;
  h.flags = frame::kSYN;
  h.stream = st->id_;
  h.length = grownWindow();
  if (auto r = send(h); !r) return fail(r.error());
  std::unique_lock lk(st->mu_);
  if (!st->cv_.wait_for(lk, cfg_.openTimeout, [&] { return st->established_ || st->reset_; })) {
    lk.unlock();
    st->reset();
    return fail("the stream was not accepted in time");
  }
  if (st->reset_) return fail("the stream was refused");
  return st;
}

uint32_t Session::grownWindow() const {
  return cfg_.maxStreamWindow > frame::kInitialWindow ? cfg_.maxStreamWindow - frame::kInitialWindow : 0;
}

bool Session::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::string Session::closeReason() {
  std::lock_guard lk(mu_);
  return reason_;
}

std::size_t Session::numStreams() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Session::goAway(uint32_t reason) {
  frame::Header h;
  h.type = frame::kGoAway;
  h.length = reason;
  (void)send(h);
  endSession("went away");
}

void Session::close() { endSession("closed"); }

void Session::dropPeer(const std::string& why, uint32_t goAwayReason) {
  frame::Header h;
  h.type = frame::kGoAway;
  h.length = goAwayReason;
  (void)send(h);
  endSession(why);
}

void Session::endSession(const std::string& why) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    reason_ = why;
    for (auto& [id, s] : streams_) all.push_back(s);
    streams_.clear();
    backlog_.clear();
    closing_.clear();
  }
  cv_.notify_all();
  for (auto& s : all) {
    {
      std::lock_guard lk(s->mu_);
      s->reset_ = true;
    }
    s->cv_.notify_all();
  }
  t_->close();
}

Result<> Session::send(const frame::Header& h, std::string_view payload, std::string* owned) {
  char head[frame::kHeaderSize];
  frame::encode(h, head);
  std::lock_guard lk(writeMu_);
  if (closed()) return fail("the relay connection closed: " + closeReason());
  auto r = owned ? t_->write(std::string_view(head, sizeof head), std::move(*owned))
                : t_->write(std::string_view(head, sizeof head), payload);
  if (!r) {
    endSession("writing a frame failed: " + r.error().message());
    return fail("the relay connection closed: " + r.error().message());
  }
  return {};
}

void Session::sendWindowUpdate(Stream& s) {
  uint32_t delta;
  {
    std::lock_guard lk(s.mu_);
    delta = s.consumed_;
    if (delta == 0) return;
    s.consumed_ = 0;
    s.recvWindow_ += delta;
  }
  frame::Header h;
  h.type = frame::kWindowUpdate;
  h.stream = s.id_;
  h.length = delta;
  (void)send(h);
}

void Session::forget(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
  closing_.erase(id);
}

Result<> Session::readFull(char* buf, std::size_t n) {
  while (n > 0) {
    auto r = t_->read(buf, n);
    if (!r) return fail(r.error());
    if (*r == 0) return fail("the relay closed the connection");
    buf += *r;
    n -= *r;
  }
  return {};
}

void Session::readLoop() {
  char hb[frame::kHeaderSize];
  while (true) {
    if (auto r = readFull(hb, sizeof hb); !r) return endSession(r.error().message());
    frame::Header h = frame::decode(hb);
    if (h.version != frame::kVersion)
      return dropPeer("protocol error: frame version " + std::to_string(h.version), frame::kProtocolError);
    if (h.type > frame::kGoAway)
      return dropPeer("protocol error: frame type " + std::to_string(h.type), frame::kProtocolError);
    std::string payload;
    if (h.type == frame::kData && h.length > 0) {
      // No window we give is larger: a bigger frame is a peer out of bounds.
      if (h.length > cfg_.maxStreamWindow)
        return dropPeer("protocol error: a data frame larger than the window", frame::kProtocolError);
      Result<> r;
      payload.resize_and_overwrite(h.length, [&](char* p, std::size_t n) {
        r = readFull(p, n);
        return n;
      });
      if (!r) return endSession(r.error().message());
    }
    incoming(h, std::move(payload));
    if (closed()) return;
  }
}

void Session::incoming(const frame::Header& h, std::string payload) {
  if (h.type == frame::kPing) {
    if (h.flags & frame::kSYN) {
      frame::Header a;
      a.type = frame::kPing;
      a.flags = frame::kACK;
      a.length = h.length;
      (void)send(a);
    } else if (h.flags & frame::kACK) {
      std::lock_guard lk(mu_);
      if (pingOut_ != 0 && h.length == pingOut_) pingOut_ = 0;
      cv_.notify_all();
    }
    return;
  }
  if (h.type == frame::kGoAway) return endSession("go-away from the peer (reason " + std::to_string(h.length) + ")");

  std::shared_ptr<Stream> st;
  if (h.flags & frame::kSYN) {
    bool oursParity = (h.stream % 2 == 1) == cfg_.oddIDs;
    if (h.stream == 0 || oursParity)
      return dropPeer("protocol error: the peer opened stream " + std::to_string(h.stream), frame::kProtocolError);
    bool refuse = false;
    std::unique_lock lk(mu_);
    if (streams_.count(h.stream)) {
      lk.unlock();
      return dropPeer("protocol error: stream " + std::to_string(h.stream) + " is already open", frame::kProtocolError);
    }
    if (backlog_.size() >= cfg_.acceptBacklog || streams_.size() >= cfg_.maxStreams) {
      refuse = true;
    } else {
      st = std::make_shared<Stream>(shared_from_this(), h.stream, cfg_.maxStreamWindow);
      st->established_ = true;
      streams_[h.stream] = st;
      backlog_.push_back(st);
      cv_.notify_all();
    }
    lk.unlock();
    if (refuse) {
      frame::Header r;
      r.type = frame::kWindowUpdate;
      r.flags = frame::kRST;
      r.stream = h.stream;
      (void)send(r);
      return;
    }
  } else {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h.stream);
    if (it != streams_.end()) st = it->second;
  }
  if (!st) return;  // a stream that is gone already: its late frames are dropped

  bool both = false, giveBack = false;
  std::string broken;
  {
    std::lock_guard lk(st->mu_);
    if (h.flags & frame::kACK) st->established_ = true;
    if (h.type == frame::kWindowUpdate && h.length > 0) {
      st->sendWindow_ += h.length;
      if (st->sendWindow_ > cfg_.maxSendWindow) broken = "protocol error: a window larger than allowed";
    }
    if (h.type == frame::kData && !payload.empty()) {
      if (payload.size() > st->recvWindow_) broken = "protocol error: more data than the window allows";
    }
    if (broken.empty() && h.type == frame::kData && !payload.empty()) {
      st->recvWindow_ -= uint32_t(payload.size());
      if (st->forgotten_) {
        st->consumed_ += uint32_t(payload.size());
        giveBack = true;
      } else {
        // A reader that keeps up finds the buffer empty: the payload becomes it.
        if (st->bufPos_ >= st->buf_.size()) {
          st->buf_ = std::move(payload);
          st->bufPos_ = 0;
        } else {
          st->buf_.append(payload);
        }
      }
    }
    if (h.flags & frame::kFIN) st->remoteClosed_ = true;
    if (h.flags & frame::kRST) st->reset_ = true;
    both = st->reset_ || (st->remoteClosed_ && st->localClosed_ && st->forgotten_);
  }
  st->cv_.notify_all();
  if (!broken.empty()) return dropPeer(broken, frame::kProtocolError);
  if (giveBack && !both) sendWindowUpdate(*st);
  if (both) forget(st->id_);
}

void Session::houseLoop() {
  auto nextPing = Clock::now() + cfg_.keepAliveInterval;
  Clock::time_point pingDeadline{};
  std::unique_lock lk(mu_);
  while (!closed_) {
    auto now = Clock::now();
    // Streams whose peer never closed its side.
    std::vector<std::shared_ptr<Stream>> expired;
    for (auto it = closing_.begin(); it != closing_.end();) {
      if (it->second <= now) {
        if (auto s = streams_.find(it->first); s != streams_.end()) expired.push_back(s->second);
        it = closing_.erase(it);
      } else {
        ++it;
      }
    }
    if (!expired.empty()) {
      lk.unlock();
      for (auto& s : expired) s->reset();
      lk.lock();
      continue;
    }
    if (pingOut_ != 0 && now >= pingDeadline) {
      lk.unlock();
      endSession("keep-alive failed: no answer to a ping within " + std::to_string(cfg_.writeTimeout.count() / 1000) +
                 "s");
      return;
    }
    if (cfg_.keepAlive && pingOut_ == 0 && now >= nextPing) {
      uint32_t id = nextPing_++;
      if (nextPing_ == 0) nextPing_ = 1;
      pingOut_ = id;
      pingDeadline = now + cfg_.writeTimeout;
      nextPing = now + cfg_.keepAliveInterval;
      lk.unlock();
      frame::Header p;
      p.type = frame::kPing;
      p.flags = frame::kSYN;
      p.length = id;
      (void)send(p);
      lk.lock();
      continue;
    }
    auto wake = now + std::chrono::seconds(1);
    if (cfg_.keepAlive) wake = std::min(wake, pingOut_ ? pingDeadline : nextPing);
    for (auto& [id, t] : closing_) wake = std::min(wake, t);
    cv_.wait_until(lk, wake);
  }
}

}  // namespace kelm::relay
