#pragma once
// Files handed to the machine by its clients (screenshots, documents, screen
// recordings): recognised by their content, stored in day folders under the
// kelm home within a size cap and a free-space floor, pasted into a pane as a
// path, browsed, downloaded, removed and pruned after the kept number of days.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::upload {

using Clock = std::chrono::system_clock;
using Deadline = std::chrono::steady_clock::time_point;

struct Room {
  uint64_t free = 0, total = 0;
};

struct Options {
  std::string Dir;
  int64_t Max = 0;
  int64_t MaxVideo = 0;
  std::string Settings;
  int Days = 0;
  int64_t Floor = 0;  // negative turns the floor off
  std::function<Result<Room>(const std::string& path)> Space;
  std::function<Result<>(Deadline, const std::string& pane, const std::string& text)> Paste;
  std::function<bool(const std::string& pane)> PromptOpen;
  std::function<Clock::time_point()> Now;
};

// The agent's limits: 20 MiB per file, 500 MiB per video (never below the
// per-file limit), a 2 GiB floor, the system clock.
Options WithDefaults(Options o);

struct Stored {
  std::string path, name;
  int64_t size = 0;
  std::string type;
  bool pasted = false;
  std::string pasteError;
};
Json ToJSON(const Stored& s);

// How one upload ended: status 200 with the stored file, or a failure.
struct Outcome {
  int status = 200;
  Stored stored;
  std::string error;
  bool tooLarge = false, diskFull = false;
  int64_t max = 0;   // the limit a too-large upload passed
  int64_t free = 0;  // the free bytes a refused upload saw
};

struct Usage {
  int64_t bytes = 0, files = 0;
  bool bytesAtLeast = false;
  uint64_t diskFree = 0, diskTotal = 0;
  int64_t floor = 0;
};
Json ToJSON(const Usage& u);

struct Entry {
  std::string name, kind;
  int64_t size = 0;
  std::string type;
  int64_t items = 0, modified = 0;
};

struct Listing {
  std::string root, dir;
  std::vector<Entry> entries;
  bool truncated = false;
  int keepDays = 0;
  std::optional<Usage> usage;
};
Json ToJSON(const Listing& l);

int LoadKeep(const std::string& path);
Result<> SaveKeep(const std::string& path, int days);

std::string TypeOf(std::string_view name);
std::string inlineType(std::string_view type);  // "" when it cannot be shown in place
std::string disposition(std::string_view kind, std::string_view name);
int64_t visibleCount(const std::string& folder);
// The type the head bytes are recognised as, or "" when not accepted.
std::string Allowed(std::string_view head, std::string_view ext, std::string_view declared);
std::string SafeName(std::string_view text);
std::vector<std::string> Prune(const std::string& folder, Clock::time_point now, int days);

// The requests whose body the service reads as it arrives (to be streamed by
// the server, within MaxVideo).
bool Streams(const httpd::Request& r);

class Intake;

class Service final : public httpd::Routes, public httpd::InfoAbility {
 public:
  explicit Service(Options o);
  void routes(httpd::Table& t) override;
  Json Info() const override;

  int KeepDays() const;
  bool Kept(const std::string& path) const;
  Outcome SaveSized(const std::string& name, const std::string& declared, int64_t length, httpd::BodyReader& body);
  Usage usage() const;
  Room space() const;
  struct Found {
    std::string path;
    bool dir = false;
  };
  Result<Found> resolve(std::string_view rel) const;
  Result<Listing> List(std::string_view dir) const;
  std::vector<std::string> PruneNow();
  std::vector<std::string> pruneNow(Clock::time_point now);

 private:
  // POST /api/upload and /api/upload/paste; GET /api/uploads; GET and
  // DELETE /api/uploads/file; GET and PUT /api/uploads/keep.
  void upload(httpd::ResponseWriter& w, httpd::Request& r);
  void answerUpload(httpd::ResponseWriter& w, Outcome o, bool paste, const std::string& pane);
  void pasteKept(httpd::ResponseWriter& w, httpd::Request& r);
  void browse(httpd::ResponseWriter& w, httpd::Request& r);
  void serveFile(httpd::ResponseWriter& w, httpd::Request& r);
  void remove(httpd::ResponseWriter& w, httpd::Request& r);
  void keep(httpd::ResponseWriter& w, httpd::Request& r);
  void setKeep(httpd::ResponseWriter& w, httpd::Request& r);
  Json kept();
  void prune(Clock::time_point now);
  // Free bytes for the floor, less what uploads in flight still expect to
  // write; none when there is no figure.
  std::optional<int64_t> free(const struct Claim* self) const;

  friend struct Claim;
  friend class Intake;
  Options o_;
  std::mutex mu_;  // the pruning pass
  Clock::time_point lastPruned_{};
  // Uploads in flight and the bytes each still expects, so that uploads side
  // by side cannot together pass the floor each would keep alone.
  mutable std::mutex claimsMu_;
  std::vector<struct Claim*> claims_;
  // Bodies are written and pastes typed here, never on the server's workers.
  httpd::Lane lane_{"upload", 2};
};

}  // namespace kelm::upload
