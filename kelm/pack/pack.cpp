#include "kelm/pack/pack.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "kelm/base/files.hpp"

namespace kelm::pack {

namespace {

Error zstd_error(std::string_view what) {
  std::string text(what);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Error("zstd: " + text);
}

// True for names that could reach outside the folder they are unpacked into,
// on this system or on one that takes a backslash or a drive letter.
bool unsafe(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  if (name.find(':') != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

struct Entry {
  std::string name;
  bool negative = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// Reads one header entry; missing keys keep their zero values and other keys
// are ignored, so any array of such objects is accepted.
Result<Entry> read_entry(const Json& j, std::size_t index) {
  auto bad = [&](std::string_view what) {
    return fail("entry " + std::to_string(index) + ": " + std::string(what));
  };
  if (!j.is_object()) return bad("not an object");
  Entry e;
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string()) return bad("name is not a text");
    e.name = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end()) {
    if (it->is_number_unsigned()) e.size = it->get<std::uint64_t>();
    else if (it->is_number_integer()) {
      const std::int64_t v = it->get<std::int64_t>();
      e.negative = v < 0;
      e.size = e.negative ? 0 : std::uint64_t(v);
    } else {
      return bad("size is not an integer");
    }
  }
  if (auto it = j.find("mode"); it != j.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return bad("mode is not an unsigned 32-bit integer");
    e.mode = std::uint32_t(it->get<std::uint64_t>());
  }
  return e;
}

}  // namespace

Result<std::string> Decompress(std::string_view in) {
  std::string out;
  if (in.empty()) return out;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: out of memory");

  // The first frame's recorded size (the whole pack, as the packer writes it)
  // sizes the buffer once; a claimed size is only a hint, so it is capped.
  const unsigned long long first = ZSTD_getFrameContentSize(in.data(), in.size());
  if (first != ZSTD_CONTENTSIZE_ERROR && first != ZSTD_CONTENTSIZE_UNKNOWN)
    out.resize(std::size_t(std::min<unsigned long long>(first, 1ull << 30)));

  const std::size_t chunk = ZSTD_DStreamOutSize();
  std::size_t used = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  while (true) {
    if (out.size() - used < chunk) out.resize(std::max(out.size() * 2, used + chunk));
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    // 0 once a frame is decoded and flushed whole, else how much more it wants.
    const std::size_t left = ZSTD_decompressStream(dctx.get(), &ob, &ib);
    if (ZSTD_isError(left)) return fail(zstd_error(ZSTD_getErrorName(left)));
    used += ob.pos;
    if (ib.pos < ib.size) continue;
    if (left == 0) break;
    // All input taken and room to spare, yet the frame is unfinished.
    if (ob.pos < ob.size) return fail("zstd: truncated stream");
  }
  out.resize(used);
  return out;
}

Result<std::vector<File>> Unpack(std::string_view data) {
  if (data.size() < 4) return fail("archive is truncated");
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::uint32_t h = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  if (data.size() - 4 < h) return fail("archive is truncated");

  auto header = parse_json(data.substr(4, h));
  if (!header) return fail(Error::wrap("archive header", header.error()));
  if (!header->is_array()) return fail(Error::wrap("archive header", Error("not a JSON array")));

  std::vector<File> files;
  files.reserve(header->size());
  std::size_t pos = 4 + std::size_t(h);
  for (std::size_t i = 0; i < header->size(); ++i) {
    auto e = read_entry((*header)[i], i);
    if (!e) return fail(Error::wrap("archive header", e.error()));
    if (unsafe(e->name)) return fail("unsafe path in archive: " + e->name);
    if (e->negative || e->size > data.size() - pos) return fail("archive is truncated at " + e->name);
    files.push_back(File{std::move(e->name), data.substr(pos, std::size_t(e->size)), e->mode});
    pos += std::size_t(e->size);
  }
  return files;
}

}  // namespace kelm::pack
