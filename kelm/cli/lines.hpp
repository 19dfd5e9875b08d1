#pragma once
// Answers typed at a prompt, read line by line from standard input.

#include <optional>
#include <string>

namespace kelm::cli {

// Lines read from a descriptor through one buffer, so questions asked one
// after the other never lose what was typed ahead.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // A line without its newline; none at the end of input with nothing read.
  std::optional<std::string> line();
  // A line typed with echo off when the descriptor is a terminal.
  std::optional<std::string> secret();
  int fd() const { return fd_; }
  // Whether the last line() met the end of input.
  bool ended() const { return eof_ && buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace kelm::cli
