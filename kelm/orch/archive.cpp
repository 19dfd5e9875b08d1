#include "kelm/orch/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/runs.hpp"

namespace fs = std::filesystem;

namespace kelm::orch {

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// One event line as kept by a merge: its id and time, and its bytes as stored.
struct Line {
  std::string id;
  int64_t ts = 0;
  std::string text;
};

// The lines of a log that parse as events; a missing file reads as empty.
Result<std::vector<Line>> readLines(const std::string& path) {
  auto data = read_file(path);
  if (!data) {
    if (!exists(path)) return std::vector<Line>{};
    return fail(data.error());
  }
  std::vector<Line> out;
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto e = parseEventLine(line);
    if (!e) continue;
    out.push_back({e->id, e->ts, line});
  }
  return out;
}

Result<> appendBytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  int e = writeAll(fd, data);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e) return fail(Error::sys(e, "write " + path));
  return {};
}

}  // namespace

std::string ArchiveDir() { return Dir() + "/archive"; }

Result<> Archive(const std::string& run, const std::string& reason) {
  if (!ValidRunID(run)) return fail(InvalidArgument());
  if (auto r = Update(run, [&](Run& rec) -> Result<> {
        rec.retired = Now();
        rec.retiredWhy = reason;
        return {};
      });
      !r)
    return r;
  if (auto r = makePrivateDir(ArchiveDir()); !r) return r;
  std::string to = ArchiveDir() + "/" + run;
  if (::rename(RunDir(run).c_str(), to.c_str()) != 0)
    return fail(Error::sys(errno, "rename " + RunDir(run) + " " + to));
  removeCopies(run, to);
  return {};
}

Result<> Unarchive(const std::string& run) {
  if (!ValidRunID(run)) return fail(InvalidArgument());
  std::string from = ArchiveDir() + "/" + run, live = RunDir(run);
  if (!exists(from + "/run.json")) return fail(run + " is not archived");
  if (exists(live + "/run.json")) return fail(run + " is not retired: its record is in " + live);
  if (!exists(live)) {
    if (::rename(from.c_str(), live.c_str()) != 0) return fail(Error::sys(errno, "rename " + from + " " + live));
  } else if (auto r = mergeInto(from, live); !r) {
    return r;
  }
  if (auto r = Update(run, [](Run& rec) -> Result<> {
        rec.retired = 0;
        rec.retiredWhy.clear();
        return {};
      });
      !r)
    return r;
  restoreCopies(run);
  return {};
}

Result<> mergeInto(const std::string& from, const std::string& into) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return fail(Error::sys(ec.value(), "walk " + from));
  // Moving files while walking would disturb the walk: gather first.
  std::vector<std::pair<std::string, bool>> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::sys(ec.value(), "walk " + from));
    bool dir = it->is_directory(ec) && !it->is_symlink(ec);
    entries.emplace_back(fs::relative(it->path(), from, ec).string(), dir);
    if (ec) return fail(Error::sys(ec.value(), "walk " + from));
  }
  if (ec) return fail(Error::sys(ec.value(), "walk " + from));
  for (auto& [rel, dir] : entries) {
    std::string src = from + "/" + rel, dst = into + "/" + rel;
    if (dir) {
      if (auto r = makePrivateDir(dst); !r) return r;
    } else if (rel == "events.jsonl") {
      if (auto r = mergeEvents(src, dst); !r) return r;
    } else if (rel == "copies.jsonl") {
      if (auto r = appendFile(src, dst); !r) return r;
    } else if (!exists(dst)) {
      if (::rename(src.c_str(), dst.c_str()) != 0) return fail(Error::sys(errno, "rename " + src + " " + dst));
    }
  }
  fs::remove_all(from, ec);
  if (ec) return fail(Error::sys(ec.value(), "remove " + from));
  return {};
}

Result<> appendFile(const std::string& from, const std::string& to) {
  auto data = read_file(from);
  if (!data) return fail(data.error());
  if (data->empty()) return {};
  return appendBytes(to, *data);
}

Result<> mergeEvents(const std::string& from, const std::string& to) {
  auto a = readLines(from);
  if (!a) return fail(a.error());
  auto b = readLines(to);
  if (!b) return fail(b.error());
  std::set<std::string> seen;
  std::vector<Line> kept;
  for (auto* side : {&*a, &*b})
    for (auto& l : *side)
      if (seen.insert(l.id).second) kept.push_back(l);
  std::stable_sort(kept.begin(), kept.end(), [](const Line& x, const Line& y) { return x.ts < y.ts; });
  std::string out;
  for (auto& l : kept) out += l.text + "\n";
  std::string tmp = to + ".merge";
  ::unlink(tmp.c_str());
  AtomicWrite how;
  how.mode = 0600;
  how.temp_name = [&] { return base_name(tmp); };
  return write_file_atomic_with(
      to,
      [&](int fd) -> Result<> {
        if (auto r = write_all(fd, out, tmp); !r) return r;
        // Events appended to the live log while we merged are kept.
        auto again = readLines(to);
        if (!again) return fail(again.error());
        std::string late;
        for (auto& l : *again)
          if (seen.insert(l.id).second) late += l.text + "\n";
        return write_all(fd, late, tmp);
      },
      how);
}

}  // namespace kelm::orch
