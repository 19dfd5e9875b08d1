#pragma once
// What every side of a self-upgrade shares: the order of versions, the update
// channel, the record of the last or running upgrade (upgrade.json), whether
// this copy may update itself, the newest version of a channel, and the
// changelog feed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::upgrade {

// A parsed version; none when the text is no version.
struct Parsed {
  std::vector<uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;
};
std::optional<Parsed> parse(std::string_view v);
bool isPrerelease(std::string_view v);
// a comes after b by Semantic Versioning precedence; false when either fails to parse.
bool Newer(std::string_view a, std::string_view b);
// The bare forms are equal; false when a is empty.
bool Same(std::string_view a, std::string_view b);
std::string Bare(std::string_view v);

// "stable" or "rc": the channel file, else the running version's kind.
std::string Channel(const std::string& running);
Result<> SetChannel(const std::string& name);
std::string ChannelPath();
std::string ChangelogPath(const std::string& version);

struct Check {
  bool Can = false;
  std::string Why;
  std::string Detail;
};
Json to_json(const Check& c);
// A prerelease is never replaced by an older version: (check, held).
std::pair<Check, bool> Held(const std::string& running, const std::string& newest, const std::string& channel);

struct Status {
  std::string ID, State, From, To, Version;
  bool AlreadyLatest = false;
  std::string Reason;
  bool RolledBack = false;
  std::string Why, Channel;
  std::vector<std::string> HooksUpdated;
  int64_t PID = 0;
  int64_t StartedAt = 0, UpdatedAt = 0, FinishedAt = 0;
  std::vector<int64_t> Starts;
  std::vector<std::string> Log;
  bool Finished() const { return State == "done" || State == "failed"; }
  Json to_json() const;
  static Status from_json(const Json& j);
};
std::string Path();
std::string LogPath();
Status Read();
// Stamps UpdatedAt (on the caller's copy too) and replaces upgrade.json whole.
Result<> Write(Status& s);

// KELM_BASE_URL without trailing "/", else the build's download server.
std::string Base();
// Base when it may carry downloaded code: https, or plain http to this machine only.
Result<std::string> SecureBase();
// Base without a leading "https://", for messages.
std::string BaseHost();
Result<std::string> FetchLatest(std::chrono::milliseconds limit, const std::string& goos, const std::string& channel);

// The newest version of the running version's channel, refreshed in the background.
class Latest {
 public:
  using FetchFn = std::function<Result<std::string>(std::chrono::milliseconds, const std::string& goos,
                                                   const std::string& channel)>;
  std::string GOOS = "linux";
  std::string Version;
  FetchFn Fetch;
  std::chrono::milliseconds Every{0};
  // Never waits for the network; empty until the first fetch for the channel succeeds.
  std::string Get();

 private:
  // Shared with a refresh that may outlive the call that started it.
  struct Cache {
    std::mutex mu;
    std::string v, channel;
    std::optional<std::chrono::steady_clock::time_point> at;
    bool fetching = false;
  };
  std::shared_ptr<Cache> c_ = std::make_shared<Cache>();
};

// The folder name of an application bundle the path lies in.
std::pair<std::string, bool> InAppBundle(const std::string& path);

struct Machine {
  std::string Version;
  bool Installed = false;
  std::string Exe;
  std::string KeptDir;
  bool SignedIn = false;
  bool Tunnel = false;
  std::string Pin;
};
Check Eligible(const Machine& m);

struct Info {
  Check check;
  std::string Latest;
  bool Available = false;
  std::string Pinned;
  bool Running = false;
  std::string Channel;
  Json to_json() const;
};

struct Release {
  std::string Version, Date;
  std::vector<std::string> Changes;
  std::string Title, Notes;
  bool Said() const { return !Changes.empty() || !Title.empty() || !Notes.empty(); }
  Json to_json() const;
};
Result<std::vector<Release>> FetchChangelog(std::chrono::milliseconds limit, const std::string& version);
std::vector<Release> Between(const std::vector<Release>& releases, const std::string& from, const std::string& to);

// Downloaded code runs only once it matches the digest the same release
// publishes beside it ("<file>.sha256", the hexadecimal SHA-256 first).
std::string Sha256Hex(std::string_view bytes);
// The file at path under the download server, checked against its digest.
Result<std::string> FetchChecked(const std::string& path, std::chrono::milliseconds limit);
// Where the release of a version publishes the digest of this system's program.
std::string ProgramDigestPath(const std::string& version);
// The program file matches the digest the release of version publishes.
Result<> CheckProgram(const std::string& file, const std::string& version, std::chrono::milliseconds limit);

}  // namespace kelm::upgrade
