#pragma once
// One `list-panes -a` for every poller of the agent. The watch engine, the
// mail and brief loops and rebinding each want the server's panes every few
// seconds, each in a format of its own; one listing holding the fields of all
// of them serves each in its own format, and a poller that finds a listing
// recent enough for it asks tmux nothing. Commands that may change what a
// listing shows, run through the same object, make the kept listing stale.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"

namespace kelm::mux {

namespace internal {
struct FormatPiece {
  bool field = false;
  std::string text;  // the literal text, or the field's name
};
// A format as its pieces; none when it holds anything but text, "##" and
// #{name}.
std::optional<std::vector<FormatPiece>> formatPieces(std::string_view format);
// The rows of a listing whose every field was printed as "#{n:f}:#{f}", each
// row the values of its fields; none when out does not read that way.
std::optional<std::vector<std::vector<std::string>>> lengthRows(std::string_view out, std::size_t fields);
}  // namespace internal

// How a poller asks for the panes in its format, from a listing at most
// fresh old (PaneListing::panes).
using SharedPanes =
    std::function<Result<std::string>(const Ctx&, const std::string& format, std::chrono::milliseconds fresh)>;

class PaneListing {
 public:
  using Runner = std::function<Result<std::string>(const Ctx&, const std::vector<std::string>&)>;
  explicit PaneListing(Runner run);

  // Every pane of the server in format, exactly as `list-panes -a -F format`
  // prints it, from a listing taken no longer than fresh ago and after the
  // last change made through run(); else from one taken now. A format of
  // anything but text and plain #{name} fields is listed on its own.
  Result<std::string> panes(const Ctx& ctx, const std::string& format, std::chrono::milliseconds fresh);
  // Runs args; a command that may change a pane, window or option makes the
  // kept listing stale, so the next poller sees what it did.
  Result<std::string> run(const Ctx& ctx, const std::vector<std::string>& args);
  // How many listings were asked of tmux so far.
  std::uint64_t taken() const;

 private:
  struct Flight;
  using Clock = std::chrono::steady_clock;
  // Where each field of a format is in the table, registering new ones.
  std::vector<std::size_t> fieldsOf(const std::vector<internal::FormatPiece>& pieces);

  Runner run_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> fields_;  // every field asked so far, in the order first asked
  std::map<std::string, std::size_t, std::less<>> index_;
  std::uint64_t changes_ = 0;  // counted before and after every changing command
  std::uint64_t taken_ = 0;
  std::shared_ptr<Flight> kept_;    // the last listing that came back whole
  std::shared_ptr<Flight> flying_;  // the listing under way, if any
};


// The lines of a listing printed with tabs between its fields, each split
// into exactly fields values: the last keeps any tabs it holds (a name, a
// summary), and a line with fewer is left out.
std::vector<std::vector<std::string>> SplitRows(std::string_view listing, std::size_t fields);

}  // namespace kelm::mux
