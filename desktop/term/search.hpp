#pragma once
// Find in a terminal: a regular expression over its logical lines (soft
// wraps joined, spacers skipped), from an origin towards older or newer
// text, wrapping round the whole buffer. For a long history the finder
// runs it on a worker, over the text of each history row built once and
// kept while the row is there.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/term/terminal.hpp"

namespace term {

enum class Direction { Older, Newer };

struct Match {
  Point start, end;  // the first and the last cell, inclusive
};

// Older finds the nearest match that starts before the origin, newer the
// nearest that starts after it. A pattern RE2 refuses gives none.
std::optional<Match> find(const Terminal& t, std::string_view pattern, Direction dir, Point origin);

// One row's text as find reads it.
struct RowText {
  std::string text;
  std::vector<std::uint16_t> cols;  // the column of each byte; empty when byte i is column i
  bool wrapped = false;
  int col_of(std::size_t byte) const { return cols.empty() ? static_cast<int>(byte) : cols[byte]; }
};
RowText searchable_row(const Terminal& t, const Row& r);

// Histories at least this long are searched on the finder's worker.
inline constexpr std::size_t kFindOnWorkerLines = 5000;

// Finds off the caller's thread. Each find supersedes the one before: a
// superseded find stops within a line and its result is never delivered.
// The worker reads the terminal only through access, a few hundred rows
// at a time, so whoever owns the terminal waits no longer than that.
class Finder {
 public:
  // Runs fn on the terminal under whatever keeps its owner from changing it
  // meanwhile.
  using Access = std::function<void(const std::function<void(const Terminal&)>&)>;
  // Called on the worker with the result, in the terminal's coordinates of
  // the moment; it hands the result on and never calls find itself.
  using Done = std::function<void(std::optional<Match>)>;

  explicit Finder(Access access);
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  void find(std::string pattern, Direction dir, Point origin, Done done);
  // The find running or waiting, if any, is dropped.
  void cancel();
  // Rows whose text is kept (for the benchmarks' memory figures).
  std::size_t kept_rows() const { return kept_.load(); }

  struct Cache {
    const Grid* grid = nullptr;
    std::uint64_t epoch = 0;
    std::unordered_map<std::uint64_t, RowText> rows;  // by row number (Grid::history_pushed)
  };

 private:
  struct Request {
    std::uint64_t id;
    std::string pattern;
    Direction dir;
    Point origin;
    Done done;
  };
  void run(std::stop_token stop);
  void serve(Request& r);

  Access access_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::optional<Request> next_;
  std::atomic<std::uint64_t> newest_{0};
  std::atomic<std::size_t> kept_{0};
  Cache cache_;  // the worker's alone
  std::jthread worker_;
};

}  // namespace term
