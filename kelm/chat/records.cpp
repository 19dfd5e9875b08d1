#include "kelm/chat/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelm/base/jsontext.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::chat {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTruncated = "\xE2\x80\xA6 (truncated)";  // "… (truncated)"
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

int64_t clampDouble(double d) {
  d = std::trunc(d);
  if (!(d > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  if (!(d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

int64_t clampUnsigned(uint64_t u) {
  return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
}

}  // namespace

namespace detail {

Json parseObject(std::string_view line) {
  // Records are shallow; a line nested deeper than this is no record of
  // theirs, and walking it later could exhaust the stack.
  constexpr int kMaxDepth = 512;
  if (line.empty() || json_deeper_than(line, kMaxDepth)) return Json(Json::value_t::discarded);
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) {
    bool invalid = false;
    std::string fixed;
    for (std::size_t i = 0; i < line.size();) {
      auto b = static_cast<unsigned char>(line[i]);
      std::size_t n = utf8_step(line, i);
      if (b >= 0x80 && n == 1) {
        invalid = true;
        fixed += "\xEF\xBF\xBD";
      } else {
        fixed.append(line.substr(i, n));
      }
      i += n;
    }
    if (invalid) j = Json::parse(fixed, nullptr, false);
  }
  if (!j.is_object()) return Json(Json::value_t::discarded);
  return j;
}

const Json* field(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json& member(const Json& j, const char* key) {
  static const Json none = nullptr;
  const Json* v = field(j, key);
  return v ? *v : none;
}

std::string text(const Json& j, const char* key) {
  const Json* v = field(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isTrue(const Json& j, const char* key) {
  const Json* v = field(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string_view trimSpace(std::string_view s) { return kelm::trim(s); }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

std::string lower(std::string_view s) { return kelm::to_lower(s); }

std::string resultOutput(const Json& content) {
  auto nonEmpty = [](const Json& j, const char* key) -> const std::string* {
    const Json* v = field(j, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return &v->get_ref<const std::string&>();
    return nullptr;
  };
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return {};
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : content) {
      const std::string* piece = nullptr;
      if (e.is_string()) piece = &e.get_ref<const std::string&>();
      else if (!(piece = nonEmpty(e, "text"))) piece = nonEmpty(e, "content");
      if (!piece) continue;
      if (!first) out += '\n';
      out += *piece;
      first = false;
    }
    return out;
  }
  if (content.is_object()) {
    if (auto t = nonEmpty(content, "text")) return *t;
    if (auto c = nonEmpty(content, "content")) return *c;
  }
  return compactJSON(content);
}

}  // namespace detail

using detail::blank;
using detail::field;
using detail::trimSpace;

Json toJson(const Hunk& h) {
  Json j = Json::object();
  j["oldStart"] = h.oldStart;
  j["oldLines"] = h.oldLines;
  j["newStart"] = h.newStart;
  j["newLines"] = h.newLines;
  j["lines"] = h.lines.empty() ? Json(nullptr) : Json(h.lines);
  return j;
}

Json toJson(const Subagent& s) {
  Json j = Json::object();
  if (!s.id.empty()) j["id"] = s.id;
  if (!s.type.empty()) j["type"] = s.type;
  if (!s.description.empty()) j["description"] = s.description;
  return j;
}

Json toJson(const Block& b) {
  Json j = Json::object();
  j["type"] = b.type;
  if (!b.text.empty()) j["text"] = b.text;
  if (!b.name.empty()) j["name"] = b.name;
  if (!b.callId.empty()) j["callId"] = b.callId;
  if (!b.summary.empty()) j["summary"] = b.summary;
  if (!b.input.is_null()) j["input"] = sortKeys(b.input);
  if (!b.output.empty()) j["output"] = b.output;
  if (b.isError) j["isError"] = true;
  if (!b.path.empty()) j["path"] = b.path;
  if (!b.hunks.empty()) {
    Json hs = Json::array();
    for (const auto& h : b.hunks) hs.push_back(toJson(h));
    j["hunks"] = std::move(hs);
  }
  if (b.clipped) j["clipped"] = true;
  if (b.size != 0) j["size"] = b.size;
  return j;
}

Json toJson(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  Json bs = Json::array();
  for (const auto& b : m.blocks) bs.push_back(toJson(b));
  j["blocks"] = std::move(bs);
  if (!m.turn.empty()) j["turn"] = m.turn;
  if (m.ts != 0) j["ts"] = m.ts;
  j["agent"] = m.agent;
  if (!m.parentId.empty()) j["parentId"] = m.parentId;
  if (m.subagent) j["subagent"] = toJson(*m.subagent);
  if (m.error) j["error"] = true;
  j["offset"] = m.offset;
  return j;
}

Json toJson(const Turn& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["state"] = t.state;
  if (t.at != 0) j["at"] = t.at;
  if (t.durationMs != 0) j["durationMs"] = t.durationMs;
  return j;
}

bool Decoder::startsTurn(std::string_view line) const {
  auto d = fresh();
  auto r = d->decode(line, 0);
  return r.turn && r.turn->state == "working";
}

std::optional<Turn> TurnReporter::report(Turn t) {
  if (last_ && last_->id == t.id && last_->state == t.state && !(t.durationMs != 0 && last_->durationMs == 0))
    return std::nullopt;
  last_ = t;
  return t;
}

int64_t timestamp(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    int64_t i = v.is_number_unsigned() ? clampUnsigned(v.get<uint64_t>()) : v.get<int64_t>();
    if (i >= 100000000000) return i;
    if (i < std::numeric_limits<int64_t>::min() / 1000) return std::numeric_limits<int64_t>::min();
    return i * 1000;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return clampDouble(d < 100000000000.0 ? d * 1000 : d);
  }
  if (v.is_string()) {
    auto t = parse_rfc3339(v.get_ref<const std::string&>());
    return t ? std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count() : 0;
  }
  return 0;
}

int64_t num(const Json& v) {
  if (v.is_number_unsigned()) return clampUnsigned(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return clampDouble(v.get<double>());
  if (!v.is_string()) return 0;
  std::string_view s = v.get_ref<const std::string&>();
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t acc = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (acc > (std::numeric_limits<uint64_t>::max() - 9) / 10) over = true;
    else acc = acc * 10 + uint64_t(c - '0');
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (neg) return over || acc > kMax + 1 ? std::numeric_limits<int64_t>::min() : int64_t(0 - acc);
  return over || acc > kMax ? std::numeric_limits<int64_t>::max() : int64_t(acc);
}

std::vector<std::string> sortedKeys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

Json sortKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& k : sortedKeys(v)) out[k] = sortKeys(v.at(k));
  return out;
}

std::string compactJSON(const Json& v) { return httpd::markupSafeJSON(sortKeys(v)); }

Clipped clipText(std::string_view text, std::size_t n) {
  std::size_t cut = utf8_prefix(text, n);
  if (cut == text.size()) return {std::string(text), false, 0};
  return {std::string(text.substr(0, cut)), true, static_cast<int64_t>(utf8_length(text))};
}

Json sanitizeInput(const Json& v, InputBudget& b, int depth) {
  if (b.values <= 0 || b.chars <= 0) {
    b.clipped = true;
    return std::string(kTruncated);
  }
  --b.values;
  if (v.is_null() || v.is_number() || v.is_boolean()) return v;
  if (v.is_string()) {
    auto c = clipText(v.get_ref<const std::string&>(), static_cast<std::size_t>(b.chars));
    b.chars -= static_cast<int64_t>(utf8_length(c.text));
    if (!c.clipped) return std::move(c.text);
    b.clipped = true;
    return c.text + std::string(kTruncated);
  }
  if (depth >= 5 || !(v.is_array() || v.is_object())) {
    b.clipped = true;
    return std::string(kTruncated);
  }
  if (v.is_array()) {
    Json out = Json::array();
    std::size_t i = 0;
    for (const auto& e : v) {
      if (i++ == 20) break;
      out.push_back(sanitizeInput(e, b, depth + 1));
    }
    if (v.size() > 20) {
      b.clipped = true;
      out.push_back(std::string(kTruncated));
    }
    return out;
  }
  Json out = Json::object();
  auto keys = sortedKeys(v);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i >= 20 || b.chars <= 0) {
      b.clipped = true;
      out["\xE2\x80\xA6"] = "truncated";
      break;
    }
    std::string key = clipText(keys[i], std::min<std::size_t>(static_cast<std::size_t>(b.chars), 128)).text;
    if (out.contains(key)) key += "~" + std::to_string(i);
    b.chars -= static_cast<int64_t>(utf8_length(key));
    Json val = sanitizeInput(v.at(keys[i]), b, depth + 1);
    out[key] = std::move(val);
  }
  return out;
}

Message Clip(int64_t outputLimit, int64_t textLimit, const Message& m) {
  Message out = m;
  auto cut = [](std::string& s, bool& clipped, int64_t& size, int64_t limit) {
    auto c = clipText(s, static_cast<std::size_t>(std::max<int64_t>(limit, 0)));
    s = std::move(c.text);
    clipped = c.clipped;
    size = c.size;
  };
  for (auto& b : out.blocks) {
    if (b.type == "text" || b.type == "reasoning") {
      cut(b.text, b.clipped, b.size, textLimit);
    } else if (b.type == "command" || b.type == "command_output") {
      cut(b.text, b.clipped, b.size, outputLimit);
    } else if (b.type == "tool_result") {
      cut(b.output, b.clipped, b.size, outputLimit);
    } else if (b.type == "tool_call" && !b.input.is_null()) {
      InputBudget budget{outputLimit, 100, false};
      b.input = sanitizeInput(b.input, budget, 0);
      if (budget.clipped) b.clipped = true;
    }
  }
  return out;
}

std::string summarize(const Json& input) {
  if (input.is_string()) {
    Json obj = detail::parseObject(input.get_ref<const std::string&>());
    if (obj.is_object()) return summarize(obj);
    return oneLine(input.get_ref<const std::string&>());
  }
  if (!input.is_object()) return {};
  static constexpr const char* kKeys[] = {"command", "cmd",         "file_path", "path",   "notebook_path", "pattern",
                                          "url",     "query",       "description", "plan", "prompt",        "skill"};
  for (const char* k : kKeys) {
    const Json* v = field(input, k);
    if (!v) continue;
    if (v->is_string() && !blank(v->get_ref<const std::string&>())) return oneLine(v->get_ref<const std::string&>());
    if (v->is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& e : *v) {
        if (!e.is_string()) continue;
        if (any) joined += ' ';
        joined += e.get_ref<const std::string&>();
        any = true;
      }
      if (any) return oneLine(joined);
    }
  }
  return {};
}

std::string oneLine(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string_view rest;
  if (auto nl = s.find('\n'); nl != std::string_view::npos) {
    rest = s.substr(nl + 1);
    s = trimSpace(s.substr(0, nl));
  }
  auto c = clipText(s, 200);
  if (c.clipped || !blank(rest)) c.text += kEllipsis;
  return std::move(c.text);
}

}  // namespace kelm::chat
