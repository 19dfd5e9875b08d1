#include "kelm/usage/account.hpp"

#include <openssl/evp.h>

#include <array>
#include <map>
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

// Reads the text members of the top-level "oauthAccount" object and nothing
// else: .claude.json holds every project's history, tens of megabytes that a
// whole decode would copy into a tree only to throw away.
struct OAuthAccountReader : nlohmann::json_sax<Json> {
  int depth = 0;
  bool atAccountKey = false;  // the last top-level key was "oauthAccount"
  bool inside = false;        // within its object, at its own level
  bool found = false;
  std::string member;
  std::map<std::string, std::string> texts;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (inside && depth == 2) texts[member] = v;
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    ++depth;
    if (depth == 2 && atAccountKey) inside = found = true;
    atAccountKey = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) atAccountKey = k == "oauthAccount";
    else if (inside && depth == 2) member = k;
    return true;
  }
  bool end_object() override {
    if (inside && depth == 2) inside = false;
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    atAccountKey = false;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    if (depth == 1) atAccountKey = false;
    return true;
  }
};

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
  OAuthAccountReader r;
  // A file that does not decode as a whole gives no account, as a full decode would.
  if (!Json::sax_parse(*text, &r) || !r.found) return std::nullopt;
  auto get = [&](const char* k) {
    auto it = r.texts.find(k);
    return it == r.texts.end() ? std::string() : it->second;
  };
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
