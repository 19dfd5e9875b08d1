// The composer's drafts store and the texts it makes of a draft, a file
// and an upload.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/app/views/compose/drafts.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/core/state/helpers.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::compose {

namespace {

bool blank(std::string_view text) { return core::trim_unicode_space(text).empty(); }

// UTF-8 continuation bytes have the form 10xxxxxx. In "é", C3 A9, the first byte gives C0 and is a
// lead byte, the second gives 80 and is a continuation.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// ---- drafts

std::string load_draft(std::string_view key) {
  auto& store = load_compose_drafts();
  // The draft is copied out before the lock is released, so the caller holds no reference into the
  // map.
  std::lock_guard l(store.lock);
  auto it = store.drafts.find(std::string(key));
  return it == store.drafts.end() ? std::string() : it->second;
}

void save_draft(std::string_view key, std::string_view text) {
  auto& store = load_compose_drafts();
  // Held through the write, so two saves never interleave their files.
  std::lock_guard l(store.lock);
  std::string k(key);
  if (blank(text)) {
    // Nothing was stored under the key, so the file is already right and is not written.
    if (!store.drafts.erase(k)) return;
  } else {
    // try_emplace leaves a present entry untouched, so the old text can still be compared and an
    // unchanged one skips the write.
    auto [it, added] = store.drafts.try_emplace(k, text);
    if (!added) {
      if (it->second == text) return;
      it->second = std::string(text);
    }
  }
  const auto path = core::state::compose_drafts_path();
  core::make_private_folders(path.parent_path());
  std::string out;
  out.reserve(128);
  core::state::JsonWriter w(out, "  ");
  core::state::write_compose_drafts(w, store.drafts);
  // A failed write leaves the map as it is now; the next change writes again.
  (void)core::write_state_file(path, out);
}

// load_draft and save_draft each take the store's lock, which is not recursive, so this must not
// be called with it held. The draft "  a \n" and the note "b" give "  a\nb"; a blank draft is
// replaced by the note.
void append_to_draft(std::string_view key, std::string_view note) {
  std::string draft = load_draft(key);
  std::string_view trimmed = core::trim_unicode_space(draft);
  if (trimmed.empty()) return save_draft(key, note);
  // The draft less its trailing white space, its leading kept.
  std::string_view head = std::string_view(draft).substr(0, std::size_t(trimmed.data() - draft.data()) + trimmed.size());
  save_draft(key, std::string(head) + "\n" + std::string(note));
}

// ---- texts

std::optional<std::string> terminal_text(std::string_view draft) {
  if (blank(draft)) return std::nullopt;
  // CR LF is folded first; otherwise the replacement below would make two breaks of it.
  std::string text = normalize_newlines(draft, "\n");
  // A stray CR would submit half the message: it breaks the line too.
  std::replace(text.begin(), text.end(), '\r', '\n');
  // The views point into `text`, which must stay unchanged until they are joined. "a\r\nb\rc\n\n"
  // splits into a, b, c and two empty lines; the empty ones go, and ESC CR stands between the
  // other three.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find('\n');
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\x1b\r";
    out += lines[i];
  }
  return out;
}

// Lines leave out trailing white space but characters do not: "a\nb\n\n" counts as 2 lines and 5
// characters. The pointer arithmetic needs `trimmed` to be a view into `draft`.
std::string counts_text(std::string_view draft) {
  std::string_view trimmed = core::trim_unicode_space(draft);
  if (trimmed.empty()) return {};
  // The lines of the draft less its trailing white space.
  std::string_view head = draft.substr(0, std::size_t(trimmed.data() - draft.data()) + trimmed.size());
  std::size_t lines = 1 + std::size_t(std::count(head.begin(), head.end(), '\n'));
  std::size_t chars = 0;
  for (char c : draft)
    if (!continuation(c)) chars++;
  return fmt::format("{} line{} · {} character{}", lines, lines == 1 ? "" : "s", chars, chars == 1 ? "" : "s");
}

std::size_t fit_at_char_boundary(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  // `room` is below the size here, so text[at] is in range. For "aé", 3 bytes, and room 2, byte 2
  // is a continuation, so the cut moves back to 1.
  std::size_t at = room;
  while (at > 0 && continuation(text[at])) at--;
  return at;
}

// ---- attachments

std::string media_type_for_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension: ".png" gets the general type, "a.PNG"
  // is image/png.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext = core::records::lowercase_full(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},     {"heic", "image/heic"},      {"heif", "image/heif"},     {"pdf", "application/pdf"},
      {"mov", "video/quicktime"}, {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"webm", "video/webm"},
  };
  for (auto& [e, type] : table)
    if (ext == e) return std::string(type);
  // Sent as plain UTF-8 text whatever their own type, html and json included.
  static const std::string_view texts[] = {"md",   "txt", "log",  "csv",  "yml",  "yaml",
                                           "xml",  "json", "toml", "html", "diff", "patch"};
  for (auto e : texts)
    if (ext == e) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string attachment_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // A path ending in a separator still names its last entry.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  auto name = p.filename();
  // "/tmp/a/" has become "/tmp/a" by now and gives "a"; "/" and ".." give "file".
  if (name.empty() || name == "." || name == ".." || p == p.root_path()) return "file";
  return core::utf8_lossy(name.string());
}

std::string larger_than_text(std::uint64_t max) {
  return fmt::format("larger than {}, the most the machine takes", core::flows::size_text(max));
}

std::optional<std::pair<std::string, std::string>> picture_type(std::string_view format) {
  static const std::tuple<std::string_view, std::string_view, std::string_view> table[] = {
      {"png", "png", "image/png"},   {"jpeg", "jpg", "image/jpeg"},  {"webp", "webp", "image/webp"},
      {"gif", "gif", "image/gif"},   {"svg", "svg", "image/svg+xml"}, {"bmp", "bmp", "image/bmp"},
      {"tiff", "tiff", "image/tiff"},
  };
  // The match is exact. The extension can differ from the format's name: "jpeg" gives "jpg".
  for (auto& [f, ext, type] : table)
    if (format == f) return std::pair{std::string(ext), std::string(type)};
  return std::nullopt;
}

std::string pasted_name(std::string_view ext, std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // Two digits each, so 9:05:03 with "png" gives "pasted-090503.png".
  return fmt::format("pasted-{:02}{:02}{:02}.{}", local.tm_hour, local.tm_min, local.tm_sec, ext);
}

std::string without_path(std::string text, std::string_view path) {
  const std::string p(path);
  // Order matters: the form with both spaces comes first and leaves one, so "a P b" becomes "a b".
  // Only one occurrence is taken out.
  const std::pair<std::string, std::string_view> patterns[] = {{" " + p + " ", " "}, {p + " ", ""}, {" " + p, ""}, {p, ""}};
  for (auto& [pattern, replacement] : patterns)
    if (auto at = text.find(pattern); at != std::string::npos) {
      text.replace(at, pattern.size(), replacement);
      break;
    }
  return text;
}

std::string path_insertion(std::string_view draft, std::size_t at, std::string_view path) {
  // An offset past the end counts as the end. "see" at 3 with "/p" gives " /p ", "see " at 4 gives
  // "/p ".
  at = std::min(at, draft.size());
  bool after_space = at == 0;
  if (!after_space) {
    // Steps back to the start of the character before `at`, so white space of several bytes is
    // tested whole.
    std::size_t start = at - 1;
    while (start > 0 && continuation(draft[start])) start--;
    after_space = blank(draft.substr(start, at - start));
  }
  return after_space ? std::string(path) + " " : " " + std::string(path) + " ";
}

core::Task<core::Result<core::answers::Uploaded>> upload_attachment(core::ApiTarget target, std::string name,
                                                                    std::string media_type, UploadSource source) {
  std::string body;
  if (auto* b = std::get_if<UploadBytes>(source.get())) {
    // Copied and not moved, since the shared source must still hold the bytes for a second
    // attempt.
    body = b->bytes;
  } else {
    auto& file = std::get<UploadPath>(*source);
    // One bounded read: a file that grew since it was measured is refused
    // rather than read past the machine's limit.
    auto read = core::read_regular_file(file.path, file.max);
    if (!read) co_return core::fail(read.error());
    // The read can return more than `max`, which is how the growth shows; a file of exactly `max`
    // bytes passes.
    if (read->size() > file.max) co_return core::fail(larger_than_text(file.max));
    body = std::move(*read);
  }
  co_return co_await core::upload_file(std::move(target), std::move(name), std::move(media_type), std::move(body));
}

}  // namespace varlith::compose
