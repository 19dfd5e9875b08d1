#pragma once
// Project files are zip archives written and read through libarchive. The
// writer adds what libarchive's zip writer has no option for (the archive
// comment); the reader indexes the entries once and reads each on demand,
// never trusting a size or a name the archive gives beyond what it declares.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"

struct archive;

namespace kelm::project::internal {

ssize_t zipWrite(struct archive*, void* self, const void* buf, size_t n);

// Writes a zip archive to an open file, every entry Deflate-compressed.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry of exactly size bytes, with the modification time given.
  Result<> add(const std::string& name, int64_t mtimeSec, long mtimeNsec, std::string_view data);
  // An entry of size bytes read from the file from its start; a file that
  // ends sooner fails the entry.
  Result<> addFile(const std::string& name, int64_t mtimeSec, long mtimeNsec, int fromFd, int64_t size);
  // Ends the archive; a non-empty comment becomes the archive comment.
  Result<> close(std::string_view comment);

 private:
  Result<> header(const std::string& name, int64_t mtimeSec, long mtimeNsec, int64_t size);
  Result<> finish();
  Result<> failure(std::string_view what);
  friend ssize_t zipWrite(struct archive*, void* self, const void* buf, size_t n);

  int fd_;
  struct archive* a_ = nullptr;
  int64_t written_ = 0;
  int writeErr_ = 0;
};

// One entry of an opened archive as its directory declares it.
struct ZipEntry {
  int ordinal = 0;     // its place in the archive's directory
  int64_t size = -1;   // declared uncompressed size; -1 when it declares none
};

// Receives an entry's data in pieces, in order.
using Sink = std::function<Result<>(const char* data, std::size_t n)>;

// The most a whole archive may unpack to, whatever its size: beyond what any
// run's records and conversations come to.
inline constexpr int64_t kUnpackCeiling = int64_t(4) << 30;

class ZipReader {
 public:
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens and indexes the archive: regular entries by name, a later entry of
  // a name taking the place of an earlier one; folders, links, absolute
  // names and names with a ".." step are left out. The entries together may
  // unpack to at most 100 times the archive's size and at most ceiling bytes.
  static Result<std::unique_ptr<ZipReader>> Open(const std::string& path, int64_t ceiling = kUnpackCeiling);
  // Whether the entries' declared sizes together stay within those bounds;
  // the refusal names the archive as it was opened.
  Result<> bounded() const;

  const std::map<std::string, ZipEntry>& entries() const { return index_; }
  const ZipEntry* find(const std::string& name) const;
  // Streams the entry's data to the sink; fails when the data runs past the
  // declared size, past limit (when limit is not negative), past 100 times
  // its packed size, past the whole archive's bounds (for an entry that
  // declares no size), or does not match its check sum.
  Result<> read(const std::string& name, int64_t limit, const Sink& sink);
  // The whole entry, when it holds at most limit bytes.
  Result<std::string> bytes(const std::string& name, int64_t limit);
  void close();

 private:
  ZipReader() = default;
  Result<> openArchive();
  Result<> seek(int ordinal);

  Result<> tooMuch(int64_t total) const;

  std::string path_;
  std::map<std::string, ZipEntry> index_;
  int64_t bound_ = 0;        // the most all entries may unpack to
  int64_t ceiling_ = 0;
  int64_t declared_ = 0;     // the declared sizes of the indexed entries together
  int64_t undeclared_ = 0;   // what entries without a declared size unpacked to
  struct archive* a_ = nullptr;
  int at_ = -1;  // the ordinal of the header last read
};

}  // namespace kelm::project::internal
