/*
 * Decides from a buffer's bytes whether it holds a picture or text, and turns text into UTF-8.
 * Decode tries byte-order marks first; without one, a buffer free of zero bytes is tried as UTF-8
 * and then as Latin-1, and one with zero bytes is tried as UTF-16. What fits none of these is not
 * text. Decode does not look for pictures, so a caller that wants them asks ImageType first.
 */
#include "kelm/files/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::files {
namespace {

// The length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  uint32_t cp;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only code points
  // past U+10FFFF, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode: E0 80 80 decodes to 0,
  // which one byte must hold. Two-byte forms need no check, as lead 0xC2 already starts at U+0080.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Whether the last character of s is not a valid UTF-8 sequence.
bool lastInvalid(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = s.size() - 1;
  // Back up over at most three continuation bytes to the character's lead.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  // The sequence must end exactly where s ends. For a euro sign cut to E2 82, start is at E2,
  // sequenceAt gives 0 and not 2, so the end counts as invalid.
  return sequenceAt(s, start) != s.size() - start;
}

// The result keeps its dot, and only the last one counts: "x.tar.gz" gives ".gz".
std::string extensionOf(std::string_view lowerName) {
  auto dot = lowerName.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(lowerName.substr(dot));
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  // Each step skips a whole sequence, so i is at the start of a character each time. An empty
  // buffer is valid.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequenceAt(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string ImageType(std::string_view b, std::string_view name) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // Two letters are too weak a sign, as plain text can begin with "BM", so the name must agree.
  if (b.starts_with("BM") && extensionOf(to_lower(name)) == ".bmp") return "image/bmp";
  // The first four bytes hold the box size and are not looked at. Video files share this "ftyp"
  // layout, so only the listed brands count as pictures.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    auto brand = b.substr(8, 4);
    if (brand == "mif1" || brand == "heic" || brand == "heix") return "image/heic";
  }
  return "";
}

namespace internal {

std::string_view validPrefix(std::string_view b, bool truncated) {
  if (!truncated) return b;
  // A cut character leaves at most three of its bytes, hence three rounds. Invalid bytes further
  // in are left alone, and the caller's own check then fails.
  for (int i = 0; i < 3 && !ValidUTF8(b) && lastInvalid(b); ++i) b.remove_suffix(1);
  return b;
}

std::pair<bool, bool> zeroPattern(std::string_view b) {
  // Rounded down to an even count, so that the sample is made of whole pairs.
  std::size_t n = std::min<std::size_t>(b.size(), 4096) & ~std::size_t(1);
  if (n < 4) return {false, false};
  std::size_t pairs = n / 2, even = 0, odd = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] == 0) (i % 2 ? odd : even)++;
  // Mostly ASCII text in UTF-16 has a zero in one half of nearly every pair. "hello, world" in
  // little-endian has 12 pairs with 12 zeros at odd offsets and none at even ones: 0 < 12 and 120
  // >= 108, so le holds.
  bool le = even * 10 < pairs && odd * 10 >= 9 * pairs;
  bool be = odd * 10 < pairs && even * 10 >= 9 * pairs;
  return {le, be};
}

std::string utf16Text(std::string_view b, bool bigEndian) {
  std::string out;
  out.reserve(b.size());
  // An odd byte at the end, as a cut buffer may have, is dropped.
  std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t k) -> uint32_t {
    auto lo = static_cast<unsigned char>(b[2 * k + (bigEndian ? 1 : 0)]);
    auto hi = static_cast<unsigned char>(b[2 * k + (bigEndian ? 0 : 1)]);
    return uint32_t(hi) << 8 | lo;
  };
  for (std::size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++k skips the second
        // half of the pair.
        kelm::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it becomes the replacement
    // character.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    kelm::utf8_append(out, u);
  }
  return out;
}

}  // namespace internal

Decoded Decode(std::string_view b, bool truncated) {
  using namespace internal;
  if (b.starts_with("\xEF\xBB\xBF")) {
    auto rest = validPrefix(b.substr(3), truncated);
    // The mark has already claimed UTF-8, so invalid bytes after it are not tried as Latin-1.
    if (!ValidUTF8(rest)) return {"", "utf-8", false};
    return {std::string(rest), "utf-8", true};
  }
  if (b.starts_with("\xFF\xFE")) return {utf16Text(b.substr(2), false), "utf-16le", true};
  if (b.starts_with("\xFE\xFF")) return {utf16Text(b.substr(2), true), "utf-16be", true};
  if (b.find('\0') == std::string_view::npos) {
    auto p = validPrefix(b, truncated);
    if (ValidUTF8(p)) return {std::string(p), "utf-8", true};
    // Any byte is valid Latin-1, so control bytes are what tells binary data from text here.
    // Escape is let through along with the usual white space.
    std::size_t controls = 0;
    for (char ch : b) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) ++controls;
    }
    // More than one in a hundred fails: 200 bytes may hold 2 control bytes but not 3, and under
    // 100 bytes a single one is too many.
    if (controls * 100 > b.size()) return {};
    std::string out;
    // Latin-1 bytes are the code points U+0000 to U+00FF, which take at most two bytes each in
    // UTF-8.
    out.reserve(b.size() * 2);
    for (char ch : b) kelm::utf8_append(out, static_cast<unsigned char>(ch));
    return {std::move(out), "latin-1", true};
  }
  auto [le, be] = zeroPattern(b);
  if (le) return {utf16Text(b, false), "utf-16le", true};
  if (be) return {utf16Text(b, true), "utf-16be", true};
  return {};
}

std::string Language(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 7> whole{{
      {"makefile", "makefile"},
      {"dockerfile", "dockerfile"},
      {"gemfile", "ruby"},
      {"rakefile", "ruby"},
      {"podfile", "ruby"},
      {"go.mod", "go"},
      {"cmakelists.txt", "cmake"},
  }};
  static const std::pair<std::string_view, std::string_view> byExt[] = {
      {".go", "go"},         {".swift", "swift"},     {".kt", "kotlin"},       {".kts", "kotlin"},
      {".gradle", "kotlin"}, {".java", "java"},       {".js", "javascript"},   {".mjs", "javascript"},
      {".cjs", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},   {".tsx", "typescript"},
      {".py", "python"},     {".rb", "ruby"},         {".rs", "rust"},         {".c", "c"},
      {".h", "c"},           {".cc", "cpp"},          {".cpp", "cpp"},         {".hpp", "cpp"},
      {".m", "objc"},        {".mm", "objc"},         {".cs", "csharp"},       {".php", "php"},
      {".sh", "shell"},      {".bash", "shell"},      {".zsh", "shell"},       {".fish", "shell"},
      {".ps1", "powershell"}, {".sql", "sql"},        {".json", "json"},       {".yaml", "yaml"},
      {".yml", "yaml"},      {".toml", "toml"},       {".xml", "xml"},         {".svg", "xml"},
      {".html", "html"},     {".htm", "html"},        {".vue", "html"},        {".svelte", "html"},
      {".css", "css"},       {".scss", "css"},        {".md", "markdown"},     {".markdown", "markdown"},
      {".mdx", "markdown"},  {".lua", "lua"},         {".dart", "dart"},       {".scala", "scala"},
      {".ex", "elixir"},     {".exs", "elixir"},      {".hs", "haskell"},      {".diff", "diff"},
      {".patch", "diff"},    {".tf", "hcl"},          {".hcl", "hcl"},         {".proto", "proto"},
  };
  std::string lower = to_lower(name);
  // Whole names go first, because "go.mod" and "cmakelists.txt" have extensions that the second
  // table does not know.
  for (const auto& [n, label] : whole)
    if (n == lower) return std::string(label);
  std::string ext = extensionOf(lower);
  if (ext.empty()) return "";
  for (const auto& [e, label] : byExt)
    if (e == ext) return std::string(label);
  return "";
}

}  // namespace kelm::files
