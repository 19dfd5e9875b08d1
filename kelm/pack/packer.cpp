#include "kelm/pack/packer.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "kelm/base/files.hpp"

namespace kelm::pack {

std::string write_archive(const std::vector<Input>& files) {
  Json header = Json::array();
  std::size_t total = 0;
  for (const auto& f : files) {
    header.push_back(Json{{"name", f.name}, {"size", f.bytes.size()}, {"mode", f.mode}});
    total += f.bytes.size();
  }
  const std::string h = header.dump();
  std::string out;
  out.reserve(4 + h.size() + total);
  const auto n = std::uint32_t(h.size());
  for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xff));
  out += h;
  for (const auto& f : files) out += f.bytes;
  return out;
}

Result<std::string> compress(std::string_view data, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail("zstd: out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<> collect(const std::string& name, const std::string& path, std::vector<Input>& files) {
  namespace fs = std::filesystem;
  auto add = [&](const std::string& archive_name, const fs::path& p) -> Result<> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(Error::sys(errno, "stat " + p.string()));
    auto bytes = read_file(p.string());
    if (!bytes) return fail(bytes.error());
    files.push_back(Input{archive_name, std::move(*bytes), (st.st_mode & 0111) ? 0755u : 0644u});
    return {};
  };

  std::error_code ec;
  if (!fs::is_directory(path, ec)) return add(name, path);

  std::vector<std::string> below;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) below.push_back(fs::relative(it->path(), path).generic_string());
  if (ec) return fail(Error::sys(ec.value(), "walk " + path));
  std::sort(below.begin(), below.end());
  for (const auto& rel : below)
    if (auto r = add(name + "/" + rel, fs::path(path) / rel); !r) return r;
  return {};
}

std::string pack_id(std::string_view compressed) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(compressed.data(), compressed.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    id.push_back(hex[md[i] >> 4]);
    id.push_back(hex[md[i] & 15]);
  }
  return id;
}

}  // namespace kelm::pack
