/*
 * Splits "/"-separated paths into views and joins the non-empty pieces again. sanitize_vault_path
 * checks each piece before it builds a result, while folder_prefixes only splits, with no trimming
 * or refusal.
 */
#include "desktop/vault/md/paths.hpp"

#include "desktop/vault/md/text.hpp"

namespace vault::md {

std::optional<std::string> sanitize_vault_path(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // These views point into `p`, so `p` must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view piece = text::trim(rest.substr(0, slash));
    // Empty pieces vanish: " a // b/" becomes "a/b", and "" or "/" becomes an empty string, not a
    // refusal.
    if (!piece.empty()) parts.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view part : parts) {
    if (part == "." || part == "..") return std::nullopt;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < part.size(); ++chars) {
      text::Char c = text::char_at(part, i);
      if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return std::nullopt;
      i += c.size;
    }
    if (chars > 64) return std::nullopt;
  }
  if (parts.size() > 8) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  // This limit counts bytes, the one above characters: four parts of 64 two-byte characters pass
  // there but make 515 bytes here.
  if (out.size() > 255) return std::nullopt;
  return out;
}

std::vector<std::string> folder_prefixes(std::string_view path) {
  std::vector<std::string> out;
  std::string running;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) {
      if (!running.empty()) running.push_back('/');
      running.append(piece);
      out.push_back(running);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace vault::md
