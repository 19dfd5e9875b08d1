#include "kelm/usage/account.hpp"

#include <openssl/evp.h>

#include <array>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/usage/internal.hpp"

namespace kelm::usage {

namespace {

std::optional<std::string> unbase64url(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Unpadded base64 leaves fewer than 8 bits over, all zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// .claude.json holds every project's history, tens of megabytes: decoding it
// whole to read one small member costs a second. This walks the top-level
// object, skipping values by their brackets and strings, and gives the text of
// the member named; none when the text is not one balanced object (a file cut
// short, say) or has no such member.
std::optional<std::string_view> topLevelMember(std::string_view t, std::string_view name) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  // Past the string that starts at i; false when it does not end.
  auto skipString = [&] {
    for (++i;;) {
      i = t.find_first_of("\"\\", i);
      if (i == std::string_view::npos) return false;
      if (t[i] == '\\') {
        i += 2;
        continue;
      }
      ++i;
      return true;
    }
  };
  auto skipValue = [&] {
    if (i >= t.size()) return false;
    if (t[i] == '"') return skipString();
    if (t[i] == '{' || t[i] == '[') {
      int depth = 0;
      while (i < t.size()) {
        char c = t[i];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    std::size_t start = i;
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
    return i > start;
  };
  std::optional<std::string_view> found;
  ws();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    while (true) {
      ws();
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      std::size_t keyStart = i + 1;
      if (!skipString()) return std::nullopt;
      std::string_view key = t.substr(keyStart, i - 1 - keyStart);
      ws();
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      ++i;
      ws();
      std::size_t valueStart = i;
      if (!skipValue()) return std::nullopt;
      if (key == name) found = t.substr(valueStart, i - valueStart);  // the last one wins, as in a decode
      ws();
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  ws();
  if (i != t.size()) return std::nullopt;
  return found;
}

}  // namespace

Json toJSON(const AccountInfo& a) {
  Json j = Json::object();
  j["id"] = a.id;
  if (!a.label.empty()) j["label"] = a.label;
  if (!a.plan.empty()) j["plan"] = a.plan;
  return j;
}

std::optional<AccountInfo> accountFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  AccountInfo a{strOf(j, "id"), strOf(j, "label"), strOf(j, "plan")};
  return a;
}

std::string MaskEmail(std::string_view email) {
  std::string_view e = trim(email);
  auto at = e.rfind('@');
  if (at == std::string_view::npos || at == 0) return "";
  // The first code point: a lead byte and its continuation bytes.
  std::size_t n = 1;
  while (n < at && (static_cast<unsigned char>(e[n]) & 0xC0) == 0x80) ++n;
  return std::string(e.substr(0, n)) + "***" + std::string(e.substr(at));
}

std::string accountID(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (auto p : parts) {
    if (!first) joined.push_back('\0');
    first = false;
    joined.append(p);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned len = 0;
  EVP_Digest(joined.data(), joined.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

std::string claudePlan(std::string_view orgType, std::string_view tier) {
  std::string t = to_lower(tier);
  if (t.find("max_20x") != std::string::npos) return "Max 20x";
  if (t.find("max_5x") != std::string::npos) return "Max 5x";
  std::string o = to_lower(orgType);
  if (o == "claude_max") return "Max";
  if (o == "claude_pro") return "Pro";
  if (o == "claude_team") return "Team";
  if (o == "claude_enterprise") return "Enterprise";
  return "";
}

std::string codexPlan(std::string_view plan) {
  std::string p = to_lower(trim(plan));
  for (const char* known : {"edu", "pro", "free", "plus", "team", "business", "enterprise"})
    if (p == known) {
      p[0] = char(p[0] - 'a' + 'A');
      return p;
    }
  return p;
}

std::optional<Json> tokenClaims(std::string_view token) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view mid = token.substr(dot1 + 1, dot2 - dot1 - 1);
  while (!mid.empty() && mid.back() == '=') mid.remove_suffix(1);
  auto raw = unbase64url(mid);
  if (!raw) return std::nullopt;
  Json j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<AccountInfo> ClaudeAccount(const std::string& home, const std::string& configDir) {
  std::string path = join_path(configDir.empty() ? home : configDir, ".claude.json");
  // The file holds every project's history and can be large: the cheap test
  // comes before any decoding.
  auto text = readBounded(path, kClaudeJSONLimit);
  if (!text || text->find("\"oauthAccount\"") == std::string::npos) return std::nullopt;
  auto member = topLevelMember(*text, "oauthAccount");
  if (!member) return std::nullopt;
  Json o = Json::parse(*member, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  auto get = [&](const char* k) { return strOf(o, k); };
  std::string uuid = get("accountUuid");
  if (uuid.empty()) return std::nullopt;
  return AccountInfo{accountID({"claude", uuid, get("organizationUuid")}), MaskEmail(get("emailAddress")),
                     claudePlan(get("organizationType"), get("organizationRateLimitTier"))};
}

std::optional<AccountInfo> CodexAccount(const std::string& codexDir) {
  auto text = readBounded(join_path(codexDir, "auth.json"), kRecordLimit);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto tokens = j.find("tokens");
  if (tokens == j.end() || !tokens->is_object()) return std::nullopt;
  Json claims = tokenClaims(strOf(*tokens, "id_token")).value_or(Json::object());
  Json auth = claims.contains(kCodexAuthClaim) ? claims[kCodexAuthClaim] : Json::object();
  std::string id = strOf(*tokens, "account_id");
  if (id.empty()) id = strOf(auth, "chatgpt_account_id");
  if (id.empty()) return std::nullopt;
  return AccountInfo{accountID({"codex", id}), MaskEmail(strOf(claims, "email")),
                     codexPlan(strOf(auth, "chatgpt_plan_type"))};
}

}  // namespace kelm::usage
