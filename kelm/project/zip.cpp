/*
 * Writes and reads zip archives through libarchive, passing entry data on in chunks. A writer
 * takes entries one after another and must end with close(), which writes the central directory
 * and then patches in the archive comment that libarchive cannot write. A reader walks all headers
 * once in Open() to index the entries by name and position. Later reads move forward to an entry's
 * position, or reopen the file when it lies behind. While data is unpacked it is held to the
 * declared size, the caller's limit and a ratio to the packed bytes. A failure while reading data
 * closes the handle, and the next read starts afresh.
 */
#include "kelm/project/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelm::project::internal {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// An entry unpacks to at most this many times the bytes it takes in the
// file: more is a bomb, never a record. The first bytes pass whatever their
// ratio, so a small entry of blank lines is never refused.
constexpr int64_t kMaxRatio = 100;
constexpr int64_t kRatioFloor = 64 * 1024;

// Falls back to the given text when there is no handle or libarchive left no message, so an error
// is never blank.
std::string archiveError(struct archive* a, std::string_view dflt) {
  const char* e = a ? archive_error_string(a) : nullptr;
  return e && *e ? std::string(e) : std::string(dflt);
}

// Names that could reach outside a folder if they ever became paths.
bool acceptableName(std::string_view name) {
  // Works on whole steps between slashes: "a/../b" and "/a" are refused, while "a..b" passes
  // because no step of it is exactly "..".
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view step = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (step == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Entry names are UTF-8 whatever the process's locale: libarchive converts
// names to and from the locale's character set and, in the C locale, drops
// every name it cannot convert. The thread takes a UTF-8 locale while it
// works on an archive.
class Utf8Names {
 public:
  Utf8Names() {
    // Made once and kept for the life of the process. If the system has no such locale, old_ stays
    // zero and both constructor and destructor leave the thread's locale alone. Nested use, as in
    // Open() calling openArchive(), unwinds in the right order.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8) old_ = ::uselocale(utf8);
  }
  ~Utf8Names() {
    if (old_) ::uselocale(old_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t old_ = locale_t(0);
};

}  // namespace

// --- writing ------------------------------------------------------------------

ssize_t zipWrite(struct archive*, void* self, const void* buf, size_t n) {
  // libarchive's output callback. It loops until the whole buffer is written, because write() may
  // take only part of it. The errno is stored since libarchive learns nothing but -1, and
  // failure() reports it later.
  auto* w = static_cast<ZipWriter*>(self);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t k = ::write(w->fd_, p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      w->writeErr_ = errno;
      return -1;
    }
    p += k;
    left -= std::size_t(k);
  }
  // close() uses this count as the file offset of the archive's end, so the descriptor must start
  // out at the beginning of an empty file.
  w->written_ += int64_t(n);
  return ssize_t(n);
}

// A constructor cannot return an error, so a failed setup leaves a_ null and the first header() or
// close() reports it. libarchive keeps the this pointer for zipWrite, so the writer must stay at
// one address while the archive is open.
ZipWriter::ZipWriter(int fd) : fd_(fd) {
  Utf8Names utf8;
  a_ = archive_write_new();
  if (!a_) return;
  bool ok = archive_write_set_format_zip(a_) == ARCHIVE_OK &&
            archive_write_set_format_option(a_, "zip", "compression", "deflate") == ARCHIVE_OK &&
            archive_write_set_format_option(a_, "zip", "hdrcharset", "UTF-8") == ARCHIVE_OK &&
            // Unblocked: nothing may follow the archive's last record.
            archive_write_set_bytes_per_block(a_, 0) == ARCHIVE_OK &&
            archive_write_open2(a_, this, nullptr, zipWrite, nullptr, nullptr) == ARCHIVE_OK;
  if (!ok) {
    archive_write_free(a_);
    a_ = nullptr;
  }
}

ZipWriter::~ZipWriter() {
  // Freeing an archive that was not closed makes libarchive close it first, which can still call
  // zipWrite. The descriptor must therefore stay open until the writer is gone.
  if (a_) archive_write_free(a_);
}

Result<> ZipWriter::failure(std::string_view what) {
  // A failed write is the real cause, so it goes before libarchive's own message.
  if (writeErr_) return fail(Error::sys(writeErr_, "write"));
  return fail(std::string(what) + ": " + archiveError(a_, "zip writer failed"));
}

// Starts an entry, and its size must be known by now: add() and addFile() have to deliver exactly
// that many bytes. The check for a null handle is here, so the calls that follow in those methods
// can do without one.
Result<> ZipWriter::header(const std::string& name, int64_t mtimeSec, long mtimeNsec, int64_t size) {
  Utf8Names utf8;
  if (!a_) return fail("no zip writer");
  archive_entry* e = archive_entry_new();
  if (!e) return fail("no memory for a zip entry");
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, time_t(mtimeSec), mtimeNsec);
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return failure(name);
  return {};
}

Result<> ZipWriter::finish() {
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return failure("zip entry");
  return {};
}

Result<> ZipWriter::add(const std::string& name, int64_t mtimeSec, long mtimeNsec, std::string_view data) {
  if (auto r = header(name, mtimeSec, mtimeNsec, int64_t(data.size())); !r) return r;
  while (!data.empty()) {
    la_ssize_t k = archive_write_data(a_, data.data(), std::min(data.size(), kChunk));
    // Zero is treated as a failure too, since the loop would otherwise never end.
    if (k <= 0) return failure(name);
    data.remove_prefix(std::size_t(k));
  }
  return finish();
}

// Copies exactly size bytes from the start of the file. pread takes its own offset, so the
// descriptor's position neither matters nor moves. With a size of 150000 the reads are at most
// 65536, 65536 and 18928 bytes.
Result<> ZipWriter::addFile(const std::string& name, int64_t mtimeSec, long mtimeNsec, int fromFd, int64_t size) {
  if (auto r = header(name, mtimeSec, mtimeNsec, size); !r) return r;
  std::vector<char> buf(kChunk);
  int64_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fromFd, buf.data(), std::size_t(std::min<int64_t>(int64_t(buf.size()), size - at)), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys(errno, "read " + name));
    }
    // The header has already promised the full size, so a file that shrank cannot simply end the
    // entry early.
    if (n == 0) return fail(name + ": the file ended before its " + std::to_string(size) + " bytes");
    const char* p = buf.data();
    std::size_t left = std::size_t(n);
    while (left > 0) {
      la_ssize_t k = archive_write_data(a_, p, left);
      if (k <= 0) return failure(name);
      p += k;
      left -= std::size_t(k);
    }
    at += n;
  }
  return finish();
}

Result<> ZipWriter::close(std::string_view comment) {
  if (!a_) return fail("no zip writer");
  // This sends the central directory and the end record through zipWrite, so written_ is final
  // only after it.
  if (archive_write_close(a_) != ARCHIVE_OK) return failure("zip");
  archive_write_free(a_);
  a_ = nullptr;
  if (comment.empty()) return {};
  // libarchive writes no archive comment: its end-of-central-directory record
  // ends the file with a comment length of 0; the comment follows it there.
  if (comment.size() > 0xffff) return fail("the zip comment is too long");
  unsigned char eocd[22];
  // The descriptor must be readable as well as writable, because the end record is read back. It
  // is 22 bytes long when its comment is empty, with the comment's length in its last two bytes.
  if (written_ < 22 || ::pread(fd_, eocd, sizeof eocd, written_ - 22) != ssize_t(sizeof eocd))
    return fail("the zip has no end record to put its comment in");
  if (std::memcmp(eocd, "PK\x05\x06", 4) != 0 || eocd[20] != 0 || eocd[21] != 0)
    return fail("the zip does not end with its end record");
  // The length is stored low byte first: a comment of 300 bytes gives 0x2c, 0x01.
  unsigned char len[2] = {static_cast<unsigned char>(comment.size() & 0xff),
                          static_cast<unsigned char>(comment.size() >> 8)};
  if (::pwrite(fd_, len, 2, written_ - 2) != 2) return fail(Error::sys(errno, "write"));
  int64_t at = written_;
  while (!comment.empty()) {
    ssize_t k = ::pwrite(fd_, comment.data(), comment.size(), at);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys(errno, "write"));
    }
    comment.remove_prefix(std::size_t(k));
    at += k;
  }
  written_ = at;
  return {};
}

// --- reading ------------------------------------------------------------------

ZipReader::~ZipReader() { close(); }

void ZipReader::close() {
  if (a_) archive_read_free(a_);
  a_ = nullptr;
  // -1 means that no header has been read yet. The index stays, so entries can still be found
  // after a close.
  at_ = -1;
}

Result<> ZipReader::openArchive() {
  Utf8Names utf8;
  close();
  a_ = archive_read_new();
  if (!a_) return fail("no memory for a zip reader");
  // The seekable reader goes by the central directory, as other zip readers do.
  archive_read_support_format_zip_seekable(a_);
  if (archive_read_open_filename(a_, path_.c_str(), kChunk) != ARCHIVE_OK) {
    // The message belongs to the handle, so it is copied before close() frees it.
    std::string e = archiveError(a_, "not a zip archive");
    close();
    return fail(e);
  }
  return {};
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path, int64_t ceiling) {
  Utf8Names utf8;
  std::unique_ptr<ZipReader> z(new ZipReader());
  z->path_ = path;
  if (auto r = z->openArchive(); !r) return fail(r.error());
  // The file as libarchive opened it: its size is what the whole may grow
  // from, with the same floor as an entry's.
  struct stat st {};
  int64_t size = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  z->ceiling_ = ceiling;
  // The limit for the whole archive: a file of 1000 bytes counts as 65536 and may unpack to
  // 6553600 bytes, or to the ceiling if that is lower. If stat fails, the floor applies too.
  z->bound_ = std::min(ceiling, kMaxRatio * std::max(size, kRatioFloor));
  // i counts skipped entries such as folders as well, because seek() counts headers in the same
  // way. Afterwards the handle stands at the end, so the first read reopens the file.
  for (int i = 0;; ++i) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(z->a_, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      std::string msg = archiveError(z->a_, "a broken zip archive");
      z->close();
      return fail(msg);
    }
    z->at_ = i;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    if (!name || !acceptableName(name)) continue;
    // A later entry of the same name replaces the earlier one. A size of -1 marks an entry that
    // declares none.
    z->index_[name] = ZipEntry{i, archive_entry_size_is_set(e) ? int64_t(archive_entry_size(e)) : -1};
  }
  // Reading holds each entry to its declared size, so these bound the whole.
  for (const auto& [name, entry] : z->index_)
    if (entry.size > 0) z->declared_ = entry.size > INT64_MAX - z->declared_ ? INT64_MAX : z->declared_ + entry.size;
  return z;
}

Result<> ZipReader::tooMuch(int64_t total) const {
  if (total <= bound_) return {};
  // Above the ceiling the fixed limit is named; between bound_ and the ceiling it was the ratio
  // that was exceeded.
  if (total > ceiling_) return fail(path_ + " unpacks to more than " + std::to_string(ceiling_) + " bytes");
  return fail(path_ + " unpacks to more than " + std::to_string(kMaxRatio) + " times its size");
}

Result<> ZipReader::bounded() const { return tooMuch(declared_); }

const ZipEntry* ZipReader::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &it->second;
}

// libarchive only moves forward. From position 2 to 5 takes three headers; from 5 to 2 the file is
// reopened and three headers are read from its start. The same position reopens as well, since
// that entry's data may already be used up.
Result<> ZipReader::seek(int ordinal) {
  if (!a_ || at_ >= ordinal)
    if (auto r = openArchive(); !r) return r;
  while (at_ < ordinal) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) {
      close();
      return fail("the archive changed while it was read");
    }
    if (rc < ARCHIVE_WARN) {
      std::string msg = archiveError(a_, "a broken zip archive");
      close();
      return fail(msg);
    }
    ++at_;
  }
  return {};
}

// A negative limit means none. The sink gets each chunk as it comes, before the entry has been
// checked to its end, so what it collected must be thrown away if read() fails. The buffer is
// reused, so the sink must not keep the pointer.
Result<> ZipReader::read(const std::string& name, int64_t limit, const Sink& sink) {
  Utf8Names utf8;
  const ZipEntry* e = find(name);
  if (!e) return fail("no " + name + " in it");
  auto tooLarge = [&] { return fail(name + " is larger than " + std::to_string(limit) + " bytes"); };
  if (limit >= 0 && e->size > limit) return tooLarge();
  if (auto r = seek(e->ordinal); !r) return r;
  // The raw file's position: how much of the entry's packed data is used.
  int64_t from = archive_filter_bytes(a_, -1);
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      std::string msg = name + ": " + archiveError(a_, "unreadable");
      close();
      return fail(msg);
    }
    total += n;
    if (e->size >= 0 && total > e->size) {
      close();
      return fail(name + " holds more than the " + std::to_string(e->size) + " bytes it declares");
    }
    if (limit >= 0 && total > limit) {
      close();
      return tooLarge();
    }
    // Checked as the data comes, so a bomb is stopped early. Up to 6553600 bytes pass whatever was
    // used; after 1 MiB of packed data the entry may have reached 100 MiB.
    if (total > kMaxRatio * std::max(archive_filter_bytes(a_, -1) - from, kRatioFloor)) {
      close();
      return fail(name + " unpacks to more than " + std::to_string(kMaxRatio) + " times its size in the file");
    }
    // Such an entry is not part of declared_, so its bytes are counted against the whole archive's
    // limit here, in a sum kept across reads.
    if (e->size < 0) {
      undeclared_ += n;
      if (auto r = tooMuch(declared_ + undeclared_); !r) {
        close();
        return r;
      }
    }
    if (auto r = sink(buf.data(), std::size_t(n)); !r) {
      close();
      return r;
    }
  }
  // An entry that ends early would otherwise pass as complete.
  if (e->size >= 0 && total != e->size) {
    close();
    return fail(name + " holds less than the " + std::to_string(e->size) + " bytes it declares");
  }
  return {};
}

// Holds the whole entry in memory, so the limit is what bounds the string. After an error the
// partial text is dropped.
Result<std::string> ZipReader::bytes(const std::string& name, int64_t limit) {
  std::string out;
  auto r = read(name, limit, [&](const char* p, std::size_t n) -> Result<> {
    out.append(p, n);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace kelm::project::internal
