/*
 * Replaces the installed program with a downloaded release and clears the old copies away later.
 * self_update checks the version, fetches the checksum list, hashes the package while streaming it
 * to disk, unpacks it under a staging folder and hands the top entries to Installer one by one.
 * Installer renames an existing N to N.old before the new N takes its place, and its caller rolls
 * the renames back when an entry fails. The two halves meet in a list on disk: put writes a name
 * there before moving the file, and clear_update_leftovers_in deletes just the .old copies it
 * finds listed.
 */
#include "desktop/core/flows/update.hpp"

#include "desktop/core/home.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "desktop/core/changelog.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/http_stream.hpp"
#include "desktop/core/process.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::core {

namespace fs = std::filesystem;

namespace {

// Lives inside the install folder and holds the downloaded package, the unpacked tree under `new`
// and the list of moved names.
constexpr std::string_view kStaging = ".varlith-update";
// One name per line, each an entry whose previous copy was to be moved to N.old.
constexpr std::string_view kInstalledList = "installed";
// Both the folder inside the package whose entries are installed and the name of the program that
// self_update returns.
constexpr std::string_view kTop = "varlith-terminal";

Error system_error(const std::error_code& ec) { return Error{ec.message(), {}, {}}; }

// A Folder is taken as it is, while a Bundle gives the folder around it: /a/x.app yields /a.
fs::path install_folder(const UpdateTarget& t) {
  if (const auto* f = std::get_if<update_target::Folder>(&t)) return f->path;
  return std::get<update_target::Bundle>(t).path.parent_path();
}

// Drops every leading v, so "vv0.2.1" becomes "0.2.1".
std::string_view without_v(std::string_view v) {
  while (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

// The digest of the first line naming the package, lower-cased; a line is
// the digest, white space, and the name trimmed.
std::optional<std::string> listed_digest(std::string_view sums, std::string_view package) {
  while (!sums.empty()) {
    auto nl = sums.find('\n');
    auto line = sums.substr(0, nl);
    // A last line without a newline is still examined; the rest then becomes empty and ends the
    // loop.
    sums = nl == std::string_view::npos ? std::string_view{} : sums.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that starts with a space gives ws = 0 and so an empty digest, which is returned as
    // found and left for is_sha256_hex to refuse.
    std::size_t ws = 0;
    while (ws < line.size() && !(line[ws] == ' ' || line[ws] == '\t' || line[ws] == '\v' || line[ws] == '\f')) ++ws;
    if (ws == line.size()) continue;
    // The usual two spaces leave one in front of the name, which the trim removes. A star before
    // the name is not removed, so such a line does not match.
    if (trim_unicode_space(line.substr(ws + 1)) != package) continue;
    std::string digest(line.substr(0, ws));
    // The digest computed later is lower-case hex and is compared as text, so an upper-case list
    // has to be folded here.
    for (auto& c : digest) c = char(std::tolower(static_cast<unsigned char>(c)));
    return digest;
  }
  return std::nullopt;
}

// 32 bytes make 64 hex digits. Capitals fail, so the digest must already have been lower-cased.
bool is_sha256_hex(std::string_view d) {
  return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Error not_listed(std::string_view package) {
  return Error{std::string(package) + " is not in the release's SHA256SUMS", {}, {}};
}

Error unsafe_entry(std::string_view name) { return Error{"the package holds an unsafe entry: " + std::string(name), {}, {}}; }

// A relative name none of whose components is "..", resolved under `new`.
bool stays_inside(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  fs::path p(name);
  // Counts folders below the starting point and fails once it would drop under zero: "a/b/../c"
  // goes 1, 2, 1, 2 and passes, "a/../../y" goes 1, 0, -1 and is refused.
  int depth = 0;
  for (const auto& part : p) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Stricter than stays_inside: one ".." anywhere is enough, even if the path would end up inside.
// Entry names and hard links are held to this, symlink targets are not, as a link may well point
// to a sibling folder.
bool has_dotdot(std::string_view name) {
  for (const auto& part : fs::path(name))
    if (part == "..") return true;
  return false;
}

// Unpacks into `dest`, refusing before writing it any entry that is
// absolute, climbs with "..", links outside `dest`, or is a device or FIFO.
Result<void> unpack(const fs::path& package, const fs::path& dest) {
  // Both handles are freed by their deleters on each of the early returns below.
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked above and written under `dest`'s canonical path, so
  // libarchive's own guards hold: nothing is written through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail("the package cannot be read: " + std::string(archive_error_string(in.get())));
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25, FATAL -30. Below WARN
    // therefore means the entry is unusable, while a mere warning lets it through.
    if (r < ARCHIVE_WARN) return fail("the package cannot be read: " + std::string(archive_error_string(in.get())));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (name.empty() || name.starts_with('/') || has_dotdot(name)) return fail(unsafe_entry(name));
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return fail(unsafe_entry(name));
    // A hard link names its target from the root of the archive, so it is checked by itself and
    // not joined to the entry's folder.
    if (const char* hl = archive_entry_hardlink(e); hl && (!stays_inside(hl) || has_dotdot(hl)))
      return fail(unsafe_entry(name));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      // A symlink is resolved from the folder that holds it, so the target is judged joined to
      // that folder: "varlith-terminal/x" to "../../y" becomes "varlith-terminal/../../y" and is
      // refused.
      std::string joined = fs::path(name).parent_path().string();
      joined += (joined.empty() ? "" : "/") + std::string(target ? target : "");
      if (!target || !*target || target[0] == '/' || !stays_inside(joined)) return fail(unsafe_entry(name));
    }
    // The name becomes absolute from here on. `dest` must be canonical, because
    // ARCHIVE_EXTRACT_SECURE_SYMLINKS would also object to a link within dest's own path.
    std::string full = (dest / name).string();
    archive_entry_set_pathname(e, full.c_str());
    if (const char* hl = archive_entry_hardlink(e)) {
      // Without the same prefix the link target would be looked up from the process's working
      // directory.
      std::string link = (dest / hl).string();
      archive_entry_set_hardlink(e, link.c_str());
    }
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      return fail("cannot unpack " + name + ": " + std::string(archive_error_string(out.get())));
    const void* buf;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
        return fail("cannot unpack " + name + ": " + std::string(archive_error_string(out.get())));
    // The block loop stops on anything but OK, and just EOF means the entry's data was read to its
    // end.
    if (r != ARCHIVE_EOF) return fail("the package cannot be read: " + std::string(archive_error_string(in.get())));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail("cannot unpack " + name + ": " + std::string(archive_error_string(out.get())));
  }
  return {};
}

Result<void> fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(std::error_code(errno, std::generic_category())));
  int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(system_error(std::error_code(err, std::generic_category())));
  return {};
}

// The entry copied whole beside its final place, flushed, with the
// entry's mode.
Result<void> stage_copy(const fs::path& from, const fs::path& tmp) {
  std::error_code ec;
  // Clears anything already under the temporary name, since fs::copy reports an existing file as
  // an error.
  fs::remove_all(tmp, ec);
  fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return state::cannot_write_error<void>(std::unexpected(ec), tmp);
  // Setting permissions follows links, so for a symlink it would change the file pointed to
  // instead of the link.
  if (!fs::is_symlink(from)) {
    // The data of a regular file reaches the disk before put renames it, so a crash cannot leave
    // the final name on half-written contents.
    if (fs::is_regular_file(tmp))
      if (auto r = fsync_path(tmp); !r) return r;
    auto perms = fs::status(from, ec).permissions();
    if (ec) return fail(system_error(ec));
    fs::permissions(tmp, perms, ec);
    if (ec) return fail(system_error(ec));
  }
  return {};
}

// Call put once for each entry; after a failed put the caller must call roll_back, as put undoes
// only its own unfinished work.
struct Installer {
  fs::path install, staging;
  std::vector<std::string> moved;  // names whose old copy is N.old

  // Rewrites the whole list on each call, through an atomic write, so a reader finds either the
  // earlier list or the longer one.
  Result<void> remember() const {
    std::string list;
    for (const auto& n : moved) list += n + "\n";
    return write_file_atomic(staging / kInstalledList, list);
  }

  // Goes from the last move to the first and carries on past a failed rename, so that one stuck
  // entry does not keep the others from coming back.
  void roll_back() {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ec;
      fs::rename(install / (*it + ".old"), install / *it, ec);
    }
  }

  Result<void> put(const fs::path& entry) {
    const std::string name = entry.filename().string();
    const fs::path target = install / name, old = install / (name + ".old");
    // The copy is made in the install folder itself, so the final step is a rename within one
    // folder and not a copy across filesystems.
    const fs::path tmp = install / unique_temp_name(name, ".update");
    if (auto r = stage_copy(entry, tmp); !r) {
      std::error_code ec;
      fs::remove_all(tmp, ec);
      return r;
    }
    std::error_code ec;
    // An entry with no earlier copy skips this block: it gets no .old and is not listed.
    if (fs::exists(target, ec)) {
      // Listed before the move, so a crash in between cannot leave an .old copy the clean-up does
      // not know of. A listed name without an .old file does no harm there.
      moved.push_back(name);
      if (auto r = remember(); !r) {
        moved.pop_back();
        fs::remove_all(tmp, ec);
        return r;
      }
      // Makes room for the rename, which cannot replace a folder that still has contents. The
      // result is not tested here: if something remains in the way, the rename below fails and
      // reports it.
      fs::remove_all(old, ec);
      fs::rename(target, old, ec);
      if (ec) {
        // The name must leave `moved`, or roll_back would rename an .old that is not this update's
        // copy over the entry still in place.
        moved.pop_back();
        fs::remove_all(tmp, ec);
        return state::cannot_move_aside_error(std::unexpected(ec), target);
      }
    }
    fs::rename(tmp, target, ec);
    // By now the old copy may already be aside. Its name stays in `moved`, so the caller's
    // roll_back returns it.
    if (ec) {
      fs::remove_all(tmp, ec);
      return state::cannot_write_error<void>(std::unexpected(ec), target);
    }
    return {};
  }
};

// With an empty sink the body arrives in the response; otherwise its chunks go to the sink. No
// answer, a status outside 200 to 299 and a body that broke off all come back as errors.
Task<Result<HttpResponse>> get_checked(Url url, std::chrono::milliseconds limit, BodySink sink = {}) {
  HttpRequest rq;
  rq.url = std::move(url);
  rq.timeout = limit;
  Result<HttpResponse> r;
  if (sink) r = co_await http_send_streamed(std::move(rq), std::move(sink));
  else r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // The client follows no redirect; a 3xx body is no checksum list or package.
  if (r->status < 200 || r->status > 299) co_return fail(status_error(r->status));
  if (r->body_error) co_return fail(*r->body_error);
  co_return std::move(*r);
}

}  // namespace

bool is_development_build(const fs::path& exe) { return runs_from_build_tree(exe); }

Result<UpdateTarget> find_update_target() {
  std::error_code ec;
  // Resolves links, so a program started through a symlink elsewhere still finds the folder it
  // really lives in.
  auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(system_error(ec));
  if (is_development_build(exe)) return fail(std::string(kDevelopmentBuild));
  if (!exe.has_parent_path()) return fail("no directory");
  return UpdateTarget{update_target::Folder{exe.parent_path()}};
}

// "v0.3.0" gives "varlith-terminal-0.3.0-linux-x64.tar.gz", whereas the release folder on the
// server keeps the version as passed.
std::string update_package_name(std::string_view version) {
  return "varlith-terminal-" + std::string(without_v(version)) + "-linux-x64.tar.gz";
}

// Callers may pass no progress function; calling an empty std::function would throw.
void update_progress(const UpdateProgress& progress, std::string_view word) {
  if (progress) progress(word);
}

Task<Result<fs::path>> self_update(UpdateTarget target, std::string version, UpdateProgress progress) {
  // Comes before any path or URL is built from the version, so "../x" costs no request and touches
  // no file.
  if (!parse_exact_release_version(version)) co_return fail(not_a_version(version));
  if (std::holds_alternative<update_target::Bundle>(target))
    co_return fail("this system installs the app as a folder");
  const fs::path install = install_folder(target);
  const fs::path staging = install / kStaging;
  const std::string package = update_package_name(version);
  const std::string release = "apps/desktop/" + version;
  auto sums_url = download_url(release + "/SHA256SUMS");
  auto package_url = download_url(release + "/" + package);
  if (!sums_url) co_return fail(sums_url.error());
  if (!package_url) co_return fail(package_url.error());

  std::error_code ec;
  // Drops what an interrupted update left, so that neither its files nor its list mix with this
  // one's.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) co_return fail(error_with_cause("cannot write to " + install.string(), system_error(ec)));

  update_progress(progress, "downloading");
  // The small list is fetched first, so an unlisted package ends the update after one request.
  auto sums = co_await get_checked(*sums_url, kDefaultExchangeLimit);
  if (!sums) co_return fail(sums.error());
  auto expected = listed_digest(utf8_lossy(sums->body), package);
  // A digest that is not one names nothing: no download is worth making.
  if (!expected || !is_sha256_hex(*expected)) co_return fail(not_listed(package));

  const fs::path file = staging / package;
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f) co_return fail(state::cannot_write_error<void>(std::unexpected(std::error_code(errno, std::generic_category())), file).error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The same chunk goes into the hash and the file, so the package need not be read again. The
  // lambda's references stay valid because these locals live in the coroutine's frame across the
  // co_await.
  auto got = co_await get_checked(*package_url, std::chrono::seconds(600),
                                  [&](std::string_view chunk) -> std::optional<Error> {
                                    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
                                    f.write(chunk.data(), std::streamsize(chunk.size()));
                                    if (!f) return Error{"cannot write " + file.string(), {}, {}};
                                    return std::nullopt;
                                  });
  if (!got) co_return fail(got.error());
  // Buffered bytes may meet a full disk only now, so the stream is tested again before the digest
  // is trusted.
  f.flush();
  if (!f) co_return fail("cannot write " + file.string());
  f.close();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (state::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len)) != *expected)
    co_return fail("the download does not match its checksum");

  update_progress(progress, "checking");
  const fs::path fresh = staging / "new";
  fs::create_directories(fresh, ec);
  if (ec) co_return fail(system_error(ec));
  auto real_fresh = fs::canonical(fresh, ec);
  if (ec) co_return fail(system_error(ec));
  if (auto r = unpack(file, real_fresh); !r) co_return fail(r.error());

  update_progress(progress, "installing");
  // Collected in full before the first move. Anything in the package outside the kTop folder is
  // not installed, and a package without that folder fails here.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(fresh / kTop, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) co_return fail(system_error(ec));
  Installer in{install, staging, {}};
  for (const auto& e : entries) {
    if (auto r = in.put(e); !r) {
      in.roll_back();
      co_return fail(r.error());
    }
  }
  // Staging stays behind on success, because its list tells the next clean-up which .old copies to
  // remove.
  co_return install / kTop;
}

// Does nothing when no target is found, as in a development build.
void clear_update_leftovers() {
  auto t = find_update_target();
  if (!t) return;
  clear_update_leftovers_in(install_folder(*t));
}

void clear_update_leftovers_in(const fs::path& install) {
  const fs::path staging = install / kStaging;
  // A missing list reads as empty: no .old file is touched and just the staging folder goes.
  const std::string listed = read_file(staging / kInstalledList).value_or("");
  std::error_code ec;
  for (std::string_view rest = listed; !rest.empty();) {
    auto nl = rest.find('\n');
    auto name = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only plain names of this folder: the list is ours, but it is on disk.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
    fs::remove_all(install / (std::string(name) + ".old"), ec);
  }
  // Removed last, so a clean-up cut short still finds the list at the next start.
  fs::remove_all(staging, ec);
}

Result<void> start_detached(const fs::path& program) {
  Command c;
  c.program = program.string();
  c.capture_out = c.capture_err = false;
  // The wait below has a limit of zero, and the started program has to outlive it. Only a failure
  // to start is reported.
  c.kill_on_timeout = false;
  auto r = run_blocking(run_command(std::move(c), std::chrono::milliseconds(0)));
  if (r && r->start_error) return fail(*r->start_error);
  return {};
}

Task<Result<StepOutput>> run_update_step(std::string program, std::vector<std::string> args) {
  Command c;
  // Copied, not moved, because the failure message below still needs the name.
  c.program = program;
  c.args = std::move(args);
  auto r = co_await run_command(std::move(c), std::chrono::seconds(300));
  if (r.start_error) co_return fail(*r.start_error);
  if (r.timed_out) co_return fail("deadline has elapsed");
  if (!r.finished) co_return fail("deadline has elapsed");
  // Output that is not valid UTF-8 is converted here. On a non-zero exit the trimmed error output
  // becomes part of the message.
  StepOutput o{utf8_lossy(r.finished->out), utf8_lossy(r.finished->err)};
  if (!r.finished->status.success())
    co_return fail(program + " failed: " + std::string(trim_unicode_space(o.err)));
  co_return o;
}

}  // namespace varlith::core
