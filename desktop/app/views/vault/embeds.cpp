// Embeds in the reader: embedded notes read from regular files only and
// kept until they change, pictures decoded in a job, and the lines that say
// what is missing or not drawn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/sections.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/vault/resolve.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// The saved text of an embedded note. Only a regular file is read, so a
// pipe or device named like a note never holds the frame; one unchanged
// since the last frame comes from the cache.
const EmbedCache::Entry* embedded_note(const VaultView& v, const std::string& path) {
  static const EmbedCache::Entry none{};
  std::string full = (v.vault->root / path).string();
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return &none;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return &none;
  EmbedCache::Entry& e = v.embeds->notes[path];
  if (e.size == std::int64_t(st.st_size) && e.seconds == st.st_mtim.tv_sec && e.nanoseconds == st.st_mtim.tv_nsec)
    return &e;
  // A note past what one frame may draw is not read at all.
  std::string text;
  if (std::size_t(st.st_size) <= kMaxEmbedBytesShown)
    if (auto r = vault::read_note(*v.vault, path)) text = std::move(r->text);
  e = {std::int64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(text), nullptr};
  if (std::size_t(st.st_size) <= kMaxEmbedBytesShown)
    e.blocks = std::make_shared<const std::vector<vault::md::NoteBlock>>(
        vault::md::note_blocks(vault::md::parse_front_matter(e.text).body));
  return &e;
}

// A picture's file may be this large, and the picture this large.
constexpr std::int64_t kMaxPictureFile = 16ll << 20;
constexpr int kMaxPictureSide = 8192;
constexpr std::int64_t kMaxPicturePixels = 40'000'000;

// A picture at its own size, or narrower to fit its box, its height kept
// in proportion.
class PictureElement final : public ui::CustomElement {
 public:
  explicit PictureElement(std::shared_ptr<const ui::Image> image) : image_(std::move(image)) {}
  ui::Size request_layout(const ui::LayoutInput& in, ui::TextSystem&) override {
    float w = float(image_->w), h = float(image_->h);
    float shown = in.width ? std::min(*in.width, w) : w;
    return {shown, w > 0 ? h * shown / w : 0};
  }
  void paint(const ui::Rect& bounds, ui::PaintContext& cx) override {
    float w = std::min(bounds.w, float(image_->w));
    float h = image_->w > 0 ? float(image_->h) * w / float(image_->w) : 0;
    ui::paint_image(cx.scene, cx.color, std::uint64_t(reinterpret_cast<std::uintptr_t>(image_.get())), *image_,
                    {bounds.x, bounds.y, w, h});
  }

 private:
  std::shared_ptr<const ui::Image> image_;
};

// The bytes of a regular file of at most the picture bound, read without
// ever waiting on a pipe or device; none otherwise.
std::optional<std::vector<std::uint8_t>> picture_bytes(const std::string& full) {
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPictureFile) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buf, buf + n);
    if (std::int64_t(bytes.size()) > kMaxPictureFile) return std::nullopt;
  }
}

struct DecodedPicture {
  std::shared_ptr<const ui::Image> image;
  std::string why;
};

DecodedPicture decode_picture(const std::string& full) {
  auto bytes = picture_bytes(full);
  if (!bytes) return {};
  auto image = ui::decode_image(*bytes);
  if (!image) return {nullptr, image.error().message()};
  if (image->w > kMaxPictureSide || image->h > kMaxPictureSide || std::int64_t(image->w) * image->h > kMaxPicturePixels)
    return {nullptr, fmt::format("{}×{} is larger than allowed", image->w, image->h)};
  return {std::make_shared<const ui::Image>(std::move(*image)), {}};
}

// The picture of an embed as far as it is known: decoded, still in its
// job (an empty element), or not a picture that may be drawn (none).
std::optional<ui::Element> picture_of(const VaultView& v, const VaultViewEntity& view, const std::string& path,
                                      std::string id) {
  std::string full = (v.vault->root / path).string();
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular || st.st_size > kMaxPictureFile) return std::nullopt;
  EmbedCache::Picture& p = v.embeds->pictures[path];
  bool same = p.size == std::int64_t(st.st_size) && p.seconds == st.st_mtim.tv_sec && p.nanoseconds == st.st_mtim.tv_nsec;
  if (!same && v.exec && v.app) {
    p = {std::int64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true, nullptr, {}};
    ui::spawn_job<VaultView, DecodedPicture>(
        *v.embeds->pool, *v.exec, *v.app, view.downgrade(), [full] { return decode_picture(full); },
        [path, seen = p](VaultView& v, Cx& cx, DecodedPicture decoded) {
          auto it = v.embeds->pictures.find(path);
          // A newer file asked for its own decode meanwhile.
          if (it == v.embeds->pictures.end() || it->second.size != seen.size || it->second.seconds != seen.seconds ||
              it->second.nanoseconds != seen.nanoseconds)
            return;
          it->second.pending = false;
          it->second.image = std::move(decoded.image);
          it->second.why = std::move(decoded.why);
          cx.notify();
        });
  }
  if (p.pending) return ui::div();
  if (!p.image) return std::nullopt;
  return ui::custom(std::make_shared<PictureElement>(p.image)).id(std::move(id));
}

bool is_picture(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view p : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"})
    if (ext == p) return true;
  return false;
}

bool is_markdown(std::string_view path) {
  if (path.size() < 3) return false;
  std::string end(path.substr(path.size() - 3));
  for (auto& ch : end) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return end == ".md";
}

}  // namespace

ui::Element internal::embed_block(const BlockCx& b, const vault::md::NoteBlock::Embed& em, const std::string& path,
                                  const std::string& key, std::size_t nesting) {
  if (!b.v.vault) return ui::div();
  const Colors& c = b.c;
  ui::Element box = ui::div()
                        .flex_col()
                        .gap(4)
                        .with(padding(rems(0.25f), px(0), rems(0.25f), rems(0.75f)))
                        .with(lines(c.border, false, false, false, true));
  auto muted_line = [&](std::string text) {
    return ui::div().text_size(rems(0.875f)).text_color(c.muted).child(ui::text(clean_label(text)));
  };
  auto target = resolve(b.v, vault::NoteLink{em.target, em.heading, em.alias}, path);
  if (!target) return std::move(box).child(muted_line(fmt::format("No note or file “{}”.", em.target)));
  if (is_picture(*target))
    if (auto picture = picture_of(b.v, b.view, *target, fmt::format("pic-{}-{}", path, key)))
      return std::move(box).child(std::move(*picture));
  // A file that is no note, or a picture that cannot be drawn: a line naming
  // it, and for a picture read but not drawn, a line saying why.
  if (is_picture(*target) || !is_markdown(*target)) {
    box.child(muted_line(fmt::format("↳ {}", *target)));
    if (auto it = b.v.embeds->pictures.find(*target); is_picture(*target) && it != b.v.embeds->pictures.end() &&
                                                        !it->second.pending && !it->second.why.empty())
      box.child(muted_line(fmt::format("Not drawn: {}.", it->second.why)));
    return box;
  }
  box.child(ui::div()
                .id(fmt::format("em-{}-{}", path, key))
                .text_size(rems(0.75f))
                .text_color(c.muted)
                .hover(hover_text(c.accent))
                .cursor(ui::CursorShape::hand)
                .on_click(on_view(b.view, [from = path, t = em.target, h = em.heading](VaultView& v, bool ctrl, Cx& cx) {
                  follow_link(v, from, vault::md::WikiTarget{t, h}, ctrl, cx);
                }))
                .child(ui::text(clean_label(fmt::format("↳ {}", vault::md::wiki_link_label(em.target, em.heading, em.alias))))));
  // An embed inside an embed stops at its header, so notes that embed
  // each other end after one level.
  if (b.embed_depth != 0) return box;
  const EmbedCache::Entry* note = embedded_note(b.v, *target);
  std::size_t size = note->size < 0 ? 0 : std::size_t(note->size);
  if (b.budget && (b.budget->embeds == 0 || size > b.budget->bytes))
    return std::move(box).child(muted_line("… more not shown"));
  if (b.budget) {
    b.budget->embeds--;
    b.budget->bytes -= size;
  }
  std::shared_ptr<const std::vector<vault::md::NoteBlock>> blocks = note->blocks;
  if (!em.heading.empty()) {
    // A heading's section is cut out and parsed once per text read.
    auto found = b.v.embeds->notes.find(*target);
    EmbedCache::Entry* entry = found != b.v.embeds->notes.end() && &found->second == note ? &found->second : nullptr;
    std::shared_ptr<const std::vector<vault::md::NoteBlock>> section_blocks;
    bool known = false;
    if (entry)
      if (auto it = entry->sections.find(em.heading); it != entry->sections.end()) {
        section_blocks = it->second;
        known = true;
      }
    if (!known) {
      if (auto section = vault::md::note_section(vault::md::parse_front_matter(note->text).body, em.heading))
        section_blocks = std::make_shared<const std::vector<vault::md::NoteBlock>>(vault::md::note_blocks(*section));
      if (entry) entry->sections.emplace(em.heading, section_blocks);
    }
    if (!section_blocks) return std::move(box).child(muted_line(fmt::format("No heading “{}” in it.", em.heading)));
    blocks = std::move(section_blocks);
  }
  if (!blocks) return box;
  BlockCx inner{b.v, b.view, b.window, b.c, 1, b.budget};
  for (std::size_t j = 0; j < blocks->size(); j++)
    box.child(note_block(inner, (*blocks)[j], *target, fmt::format("e{}.{}", key, j), nesting));
  return box;
}
}  // namespace varlith::vault_view
