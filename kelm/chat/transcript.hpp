#pragma once
// Reading transcripts, which their agent keeps appending to and sometimes
// rewrites or replaces: following new lines, walking lines backwards, and the
// tail of a conversation. No reader ever holds a line longer than 2 MiB.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/chat/records.hpp"

namespace kelm::chat {

inline constexpr int64_t kMaxLine = 2 << 20;

// One complete line: where it starts, and its bytes without the line feed and
// trailing carriage returns.
struct Line {
  int64_t Off = 0;
  std::string Data;
};

// "file replaced", "not the start of a record", "unsupported agent".
const Error& errFileReplaced();
const Error& errNotRecordStart();
const Error& errUnsupportedAgent();

// Reads a growing file from an offset. It holds no open file between calls,
// and notices through the file's identity and the bytes just before its
// offset when the file was replaced or rewritten. One owner at a time.
class Follower {
 public:
  int64_t Offset() const { return off_; }
  int64_t Size() const { return size_; }
  // 0 unchanged, 1 grown, 2 replaced or rewritten, 3 gone.
  int Verify() const;
  // Appends to lines the complete lines added since the last read. On a
  // failure to read, the lines read before it are appended all the same.
  Result<> Read(std::vector<Line>& lines);

 private:
  friend Result<Follower> NewFollower(const std::string& path, int64_t offset);
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t off = 0;
    std::string print;
  };
  std::string path_;
  int64_t off_ = 0;
  Version ver_;
  int64_t size_ = 0;
  bool skipping_ = false;
};

Result<Follower> NewFollower(const std::string& path, int64_t offset);

// The offset just after the last line feed before offset (0 at the start of
// the file; offset itself when none lies within 2 MiB).
int64_t lineEnd(int fd, int64_t offset);
// Visits the lines before end, last first, until visit returns false.
Result<> readBack(int fd, int64_t end, const std::function<bool(int64_t, std::string_view)>& visit);

struct Tail {
  std::vector<Message> messages;
  bool more = false;
  int64_t first = 0;
  std::optional<Turn> turn;
  int64_t end = 0;
  // With no before: the decoder in its state after the newest line, for
  // decoding what a follower reads on from end.
  std::unique_ptr<Decoder> decoder;
};

// The last n (1 to 200) messages before end (−1: the end of the file), or
// before the record at before when it is at least 1.
Result<Tail> readTail(const std::string& path, std::string_view agent, int64_t end, int64_t before, int64_t n);

}  // namespace kelm::chat
