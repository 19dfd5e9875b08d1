#include "kelm/chat/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace kelm::chat {
namespace {

constexpr int64_t kForwardChunk = 256 << 10;
constexpr int64_t kBackChunk = 64 << 10;
constexpr int64_t kExtraMax = 4 << 20;
constexpr int64_t kCollectMax = 16 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<> openStat(const std::string& path, int& fd, struct stat& st) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  if (::fstat(fd, &st) != 0) return fail(Error::sys(errno, "stat " + path));
  return {};
}

// Reads up to n bytes at off, fewer only at the end of the file.
Result<std::size_t> readAt(int fd, char* buf, std::size_t n, int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys(errno, "read"));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The bytes just before offset: 64 of them, fewer near the start.
std::string fingerprint(int fd, int64_t offset) {
  int64_t n = std::min<int64_t>(offset, 64);
  std::string out(static_cast<std::size_t>(n), '\0');
  auto got = readAt(fd, out.data(), out.size(), offset - n);
  out.resize(got ? *got : 0);
  return out;
}

std::string_view stripCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

const Error& errFileReplaced() {
  static const Error e = Error::sentinel("file replaced");
  return e;
}
const Error& errNotRecordStart() {
  static const Error e = Error::sentinel("not the start of a record");
  return e;
}
const Error& errUnsupportedAgent() {
  static const Error e = Error::sentinel("unsupported agent");
  return e;
}

Result<Follower> NewFollower(const std::string& path, int64_t offset) {
  int raw = -1;
  struct stat st{};
  auto opened = openStat(path, raw, st);
  Fd fd(raw);
  if (!opened) return fail(opened.error());
  Follower f;
  f.path_ = path;
  f.off_ = offset;
  f.size_ = st.st_size;
  f.ver_ = {st.st_dev, st.st_ino, offset, fingerprint(fd.get(), offset)};
  return f;
}

int Follower::Verify() const {
  int raw = -1;
  struct stat st{};
  auto opened = openStat(path_, raw, st);
  Fd fd(raw);
  if (!opened) return 3;
  if (st.st_dev != ver_.dev || st.st_ino != ver_.ino || st.st_size < off_) return 2;
  if (fingerprint(fd.get(), off_) != ver_.print) return 2;
  return st.st_size != size_ ? 1 : 0;
}

Result<> Follower::Read(std::vector<Line>& lines) {
  int raw = -1;
  struct stat st{};
  auto opened = openStat(path_, raw, st);
  Fd fd(raw);
  if (!opened) return opened;
  if (st.st_dev != ver_.dev || st.st_ino != ver_.ino || st.st_size < off_ ||
      fingerprint(fd.get(), off_) != ver_.print)
    return fail(errFileReplaced());
  size_ = st.st_size;

  Result<> status;
  std::string partial;  // the start of a line that crosses chunks
  std::string buf(static_cast<std::size_t>(kForwardChunk), '\0');
  int64_t pos = off_;
  while (pos < size_) {
    auto got = readAt(fd.get(), buf.data(), static_cast<std::size_t>(std::min(kForwardChunk, size_ - pos)), pos);
    if (!got) {
      status = fail(got.error());
      break;
    }
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    std::size_t cur = 0;
    if (skipping_) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pos += static_cast<int64_t>(chunk.size());
        off_ = pos;
        continue;
      }
      skipping_ = false;
      cur = nl + 1;
      off_ = pos + static_cast<int64_t>(cur);
    }
    for (std::size_t nl; (nl = chunk.find('\n', cur)) != std::string_view::npos; cur = nl + 1) {
      std::string_view piece = chunk.substr(cur, nl - cur);
      int64_t start = off_;
      off_ = pos + static_cast<int64_t>(nl) + 1;
      if (static_cast<int64_t>(partial.size() + piece.size()) > kMaxLine) {
        partial.clear();
        continue;
      }
      std::string_view data = piece;
      if (!partial.empty()) {
        partial.append(piece);
        data = partial;
      }
      data = stripCR(data);
      if (!detail::blank(data)) lines.push_back({start, std::string(data)});
      partial.clear();
    }
    partial.append(chunk.substr(cur));
    pos += static_cast<int64_t>(chunk.size());
    if (static_cast<int64_t>(partial.size()) > kMaxLine) {
      partial.clear();
      skipping_ = true;
      off_ = pos;
    }
  }
  // Even after a failed read the version must describe off, or the next call
  // would take its own progress for a rewrite.
  ver_ = {st.st_dev, st.st_ino, off_, fingerprint(fd.get(), off_)};
  return status;
}

int64_t lineEnd(int fd, int64_t offset) {
  std::string buf(static_cast<std::size_t>(kBackChunk), '\0');
  for (int64_t pos = offset; pos > 0;) {
    if (offset - pos > kMaxLine) return offset;
    int64_t start = std::max<int64_t>(0, pos - kBackChunk);
    auto got = readAt(fd, buf.data(), static_cast<std::size_t>(pos - start), start);
    if (!got || *got != static_cast<std::size_t>(pos - start)) return offset;
    std::string_view chunk(buf.data(), *got);
    if (auto nl = chunk.rfind('\n'); nl != std::string_view::npos) return start + static_cast<int64_t>(nl) + 1;
    pos = start;
  }
  return 0;
}

Result<> readBack(int fd, int64_t end, const std::function<bool(int64_t, std::string_view)>& visit) {
  std::string buf(static_cast<std::size_t>(kBackChunk), '\0');
  // The later parts of the line being walked, latest first, when it crosses
  // chunks; dropped once they pass 2 MiB.
  std::vector<std::string> pieces;
  int64_t partialLen = 0;
  bool tooLong = false;
  std::string joined;
  auto emit = [&](int64_t off, std::string_view head) {
    if (tooLong || static_cast<int64_t>(head.size()) + partialLen > kMaxLine) return true;
    std::string_view data = head;
    if (!pieces.empty()) {
      joined.assign(head);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) joined.append(*it);
      data = joined;
    }
    data = stripCR(data);
    if (detail::blank(data)) return true;
    return visit(off, data);
  };
  auto reset = [&] {
    pieces.clear();
    partialLen = 0;
    tooLong = false;
  };
  for (int64_t pos = end; pos > 0;) {
    int64_t start = std::max<int64_t>(0, pos - kBackChunk);
    auto got = readAt(fd, buf.data(), static_cast<std::size_t>(pos - start), start);
    if (!got) return fail(got.error());
    // The file shrank under us: what lies before is still whole.
    std::string_view chunk(buf.data(), *got);
    std::size_t e = chunk.size();
    while (e > 0) {
      std::size_t nl = chunk.rfind('\n', e - 1);
      if (nl == std::string_view::npos) break;
      if (!emit(start + static_cast<int64_t>(nl) + 1, chunk.substr(nl + 1, e - nl - 1))) return {};
      reset();
      e = nl;
    }
    if (!tooLong) {
      partialLen += static_cast<int64_t>(e);
      if (partialLen > kMaxLine) {
        tooLong = true;
        pieces.clear();
      } else if (e > 0) {
        pieces.emplace_back(chunk.substr(0, e));
      }
    }
    pos = start;
  }
  emit(0, {});
  return {};
}

Result<Tail> readTail(const std::string& path, std::string_view agent, int64_t end, int64_t before, int64_t n) {
  int raw = -1;
  struct stat st{};
  auto opened = openStat(path, raw, st);
  Fd fd(raw);
  if (!opened) return fail(opened.error());
  if (end < 0 || end > st.st_size) end = lineEnd(fd.get(), st.st_size);
  int64_t from = end;
  if (before >= 1) {
    char prev = 0;
    auto got = before <= end ? readAt(fd.get(), &prev, 1, before - 1) : Result<std::size_t>(0);
    if (before > end || !got || *got != 1 || prev != '\n') return fail(errNotRecordStart());
    from = before;
  }
  n = std::clamp<int64_t>(n, 1, 200);
  auto dec = newDecoder(agent);
  if (!dec) return fail(errUnsupportedAgent());

  std::vector<Line> collected;  // newest first
  int64_t bytes = 0, extra = 0, count = 0, stoppedAt = -1;
  // A prompt that begins a turn by itself may follow the event that began it
  // (a Codex task start, with the turn's own id): the lines before the prompt
  // that give no message are read too, up to such a start, so that the
  // prompt's messages carry the turn id the decoder reports. Where a prompt
  // joins a working turn (one typed while a Codex task runs), the lines
  // before it are read on to the nearest turn event: a start is the turn's
  // true beginning, an end makes the oldest prompt after it one, so that
  // every page names turns as a decoding from the file's start does.
  bool joins = dec->promptsJoinAWorkingTurn();
  int64_t prompt = -1;
  std::size_t keep = 0;  // the lines collected up to the prompt
  auto scanned = readBack(fd.get(), from, [&](int64_t off, std::string_view data) {
    // One decode alone answers both questions: how many messages the line
    // gives, and whether it begins a turn.
    auto alone = dec->fresh()->decode(data, off);
    bool starts = alone.turn && alone.turn->state == "working";
    if (prompt >= 0 && (joins ? alone.turn && !starts : alone.message.has_value())) {
      if (joins) collected.resize(keep);
      stoppedAt = prompt;
      return false;
    }
    collected.push_back({off, std::string(data)});
    auto len = static_cast<int64_t>(data.size());
    bytes += len;
    if (count >= n) extra += len;
    if (alone.message) ++count;
    if ((prompt < 0 || joins) && count >= n && starts && alone.message && extra <= kExtraMax &&
        bytes <= kCollectMax) {
      prompt = off;
      keep = collected.size();
      return true;
    }
    if ((count >= n && (starts || extra > kExtraMax)) || bytes > kCollectMax) {
      stoppedAt = off;
      return false;
    }
    return true;
  });
  bool reachedStart = scanned && (stoppedAt < 0 || stoppedAt == 0);

  Tail tail;
  tail.end = end;
  std::unordered_map<std::string, std::size_t> at;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    auto got = dec->decode(it->Data, it->Off);
    if (got.turn) tail.turn = std::move(got.turn);
    if (!got.message) continue;
    auto [pos, fresh] = at.try_emplace(got.message->id, tail.messages.size());
    if (fresh) tail.messages.push_back(std::move(*got.message));
    else tail.messages[pos->second] = std::move(*got.message);
  }
  if (static_cast<int64_t>(tail.messages.size()) > n) {
    tail.messages.erase(tail.messages.begin(), tail.messages.end() - n);
    tail.more = true;
  } else {
    tail.more = !collected.empty() && !reachedStart;
  }
  tail.first = tail.messages.empty() ? 0 : tail.messages.front().offset;
  if (before < 1) tail.decoder = std::move(dec);
  return tail;
}

}  // namespace kelm::chat
