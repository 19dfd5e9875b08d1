#pragma once
// What the vault API keeps between requests: the read tokens that let a page
// load vault files through plain links, which client last changed which
// path, and the change stream: while any stream is open the vault is walked
// every 2 s (and at once after a request that may change something), and
// each stream gets the changes inside its scope.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelm/docs/vaultpath.hpp"

namespace kelm::stream {
class Stream;
}

namespace kelm::docs {

struct Change {
  std::string kind;  // "create", "modify" or "delete"
  Entry entry;       // for a delete only path and folder
  std::string client;
};
Json ToJSON(const Change& c);
// The changes a stream of the scope gets, with paths relative to it; the
// vault's .obsidian passes into every scope as it is.
std::vector<Change> scopeChanges(const std::vector<Change>& all, const std::string& scopeRel);
// From one scan to the next: creates and modifies first, then deletes; a
// folder whose time changed is no change.
std::vector<Change> compareScans(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after,
                                 const std::map<std::string, std::string>& marks);

class VaultNet {
 public:
  static constexpr std::chrono::milliseconds kPeriod{2000};
  static constexpr std::size_t kMaxTokens = 1024;

  // vault: the vault root that every scan walks.
  explicit VaultNet(std::string vault);
  ~VaultNet();
  VaultNet(const VaultNet&) = delete;
  VaultNet& operator=(const VaultNet&) = delete;

  // The clock of the tokens, in milliseconds; steady by default.
  std::function<int64_t()> now;

  // A new token, good for one hour; the oldest is dropped past kMaxTokens.
  std::string readToken();
  bool ReadTokenOK(const std::string& token);
  // Records which client changed a vault path, until the next scan.
  void mark(const std::string& vaultPath, const std::string& client);
  // Asks for a scan now, when streams are open; never waits.
  void poke();

  // Sends the stream "hello" and from then on the changes of its scope; the
  // stream is let go when it closes or falls too far behind.
  void subscribe(const Scope& scope, std::shared_ptr<stream::Stream> s);

  // Open streams, for tests and benchmarks.
  std::size_t streams();

 private:
  struct Sub;
  void loop(std::stop_token stop);

  std::string vault_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, int64_t> tokens_;  // token to expiry
  std::deque<std::pair<int64_t, std::string>> tokenOrder_;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::map<std::string, std::string> marks_;
  std::map<std::string, Entry> seen_;
  int64_t seq_ = 0;
  bool running_ = false, kicked_ = false;
  std::jthread loop_;
};

}  // namespace kelm::docs
