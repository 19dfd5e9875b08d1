#include "kelm/hooks/jsonedit.hpp"

#include <fmt/format.h>

#include "kelm/base/utf8.hpp"

namespace kelm::hooks {

Value Value::boolean(bool v) {
  Value x;
  x.kind = Bool;
  x.b = v;
  return x;
}
Value Value::number(std::string literal) {
  Value x;
  x.kind = Number;
  x.text = std::move(literal);
  return x;
}
Value Value::string(std::string s) {
  Value x;
  x.kind = String;
  x.text = std::move(s);
  return x;
}
Value Value::object() {
  Value x;
  x.kind = Object;
  return x;
}
Value Value::list(std::vector<Value> items) {
  Value x;
  x.kind = List;
  x.items = std::move(items);
  return x;
}

const Value* Value::get(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.val;
  return nullptr;
}
Value* Value::get(std::string_view key) {
  for (auto& m : members)
    if (m.key == key) return &m.val;
  return nullptr;
}
void Value::set(std::string_view key, Value v) {
  if (Value* cur = get(key)) {
    *cur = std::move(v);
    return;
  }
  members.push_back({std::string(key), std::move(v)});
}
void Value::del(std::string_view key) {
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it->key == key) {
      members.erase(it);
      return;
    }
}
int Value::count(std::string_view key) const {
  int n = 0;
  for (const auto& m : members) n += m.key == key;
  return n;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Reader {
  std::string_view s;
  std::size_t i = 0;

  void skip() {
    while (i < s.size() && blank(s[i])) ++i;
  }
  std::unexpected<Error> err(std::string what) const { return fail(fmt::format("{} at offset {}", what, i)); }
  std::unexpected<Error> unexpectedChar() const {
    if (i >= s.size()) return fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F) return err(fmt::format("invalid character {:#04x}", int(c)));
    return err(fmt::format("invalid character '{}'", char(c)));
  }

  kelm::Result<Value> value(int depth) {
    if (depth > kMaxDepth) return err(fmt::format("nesting deeper than {} levels", kMaxDepth));
    skip();
    if (i >= s.size()) return fail("unexpected end of JSON input");
    char c = s[i];
    if (c == ']' || c == '}') return err("unexpected delimiter");
    if (c == '{') return object(depth);
    if (c == '[') return list(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return std::unexpected(str.error());
      return Value::string(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (auto [word, v] : {std::pair{"true", Value::boolean(true)}, std::pair{"false", Value::boolean(false)},
                           std::pair{"null", Value::null()}}) {
      std::string_view w(word);
      if (s.substr(i, w.size()) == w) {
        i += w.size();
        return v;
      }
    }
    return unexpectedChar();
  }

  kelm::Result<Value> number() {
    std::size_t start = i;
    if (s[i] == '-') ++i;
    auto digits = [&] {
      std::size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - from;
    };
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return unexpectedChar();
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (digits() == 0) return unexpectedChar();
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (digits() == 0) return unexpectedChar();
    }
    return Value::number(std::string(s.substr(start, i - start)));
  }

  int hex4(std::size_t at) const {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = s[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  kelm::Result<std::string> string() {
    ++i;  // the opening quote
    std::string out;
    while (true) {
      if (i >= s.size()) return fail("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return out;
      }
      if (c < 0x20) return err(fmt::format("invalid character {:#04x} in string literal", int(c)));
      if (c == '\\') {
        if (i + 1 >= s.size()) return fail("unexpected end of JSON input");
        char e = s[i + 1];
        i += 2;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int cp = hex4(i);
            if (cp < 0) return err("invalid escape in string literal");
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              int lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              }
            }
            if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
            kelm::utf8_append(out, uint32_t(cp));
            break;
          }
          default: return err("invalid escape in string literal");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++i;
        continue;
      }
      // Reading a stray byte as U+FFFD would rewrite the user's text on the
      // next save; such a file is refused instead and left as it is.
      std::size_t n = utf8_step(s, i);
      if (n == 1) return err("invalid UTF-8 in string");
      out.append(s.substr(i, n));
      i += n;
    }
  }

  kelm::Result<Value> list(int depth) {
    ++i;
    Value v = Value::list();
    skip();
    if (i < s.size() && s[i] == ']') {
      ++i;
      return v;
    }
    while (true) {
      auto e = value(depth + 1);
      if (!e) return e;
      v.items.push_back(std::move(*e));
      skip();
      if (i >= s.size()) return fail("unexpected end of JSON input");
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        return v;
      }
      return unexpectedChar();
    }
  }

  kelm::Result<Value> object(int depth) {
    ++i;
    Value v = Value::object();
    skip();
    if (i < s.size() && s[i] == '}') {
      ++i;
      return v;
    }
    while (true) {
      skip();
      if (i >= s.size()) return fail("unexpected end of JSON input");
      if (s[i] == '}' || s[i] == ']') return err("unexpected delimiter");
      if (s[i] != '"') return unexpectedChar();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip();
      if (i >= s.size()) return fail("unexpected end of JSON input");
      if (s[i] != ':') return unexpectedChar();
      ++i;
      auto e = value(depth + 1);
      if (!e) return e;
      v.members.push_back({std::move(*key), std::move(*e)});
      skip();
      if (i >= s.size()) return fail("unexpected end of JSON input");
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == '}') {
        ++i;
        return v;
      }
      return unexpectedChar();
    }
  }
};

void brk(std::string& out, std::string_view unit, int depth) {
  out += '\n';
  for (int k = 0; k < depth; ++k) out += unit;
}

}  // namespace

kelm::Result<Value> parseDoc(std::string_view bytes) {
  Reader r{bytes};
  auto v = r.value(0);
  if (!v) return v;
  r.skip();
  if (r.i != bytes.size()) return fail("trailing data after the JSON document");
  if (!v->isObject()) return fail("not a JSON object");
  return v;
}

kelm::Result<Value> parseAny(std::string_view bytes) {
  std::size_t a = 0, b = bytes.size();
  while (a < b && blank(bytes[a])) ++a;
  while (b > a && blank(bytes[b - 1])) --b;
  std::string_view t = bytes.substr(a, b - a);
  if (!t.empty() && t[0] == '{') return parseDoc(t);
  Reader r{t};
  auto v = r.value(0);
  if (!v) return v;
  if (r.i != t.size()) return fail("trailing data after the JSON document");
  return v;
}

std::string detectIndent(std::string_view bytes) {
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    std::size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k > 0 && k < line.size()) return std::string(line.substr(0, k));
    if (end == bytes.size()) break;
    start = end + 1;
  }
  return "  ";
}

void writeString(std::string& out, std::string_view s) {
  static const char* hexd = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hexd[c >> 4];
            out += hexd[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_step(s, i);
    if (n == 1) {
      out += "\\ufffd";
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void writeValue(std::string& out, const Value& v, std::string_view unit, int depth) {
  switch (v.kind) {
    case Value::Null: out += "null"; return;
    case Value::Bool: out += v.b ? "true" : "false"; return;
    case Value::Number: out += v.text; return;
    case Value::String: writeString(out, v.text); return;
    case Value::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k) out += ',';
        brk(out, unit, depth + 1);
        writeString(out, v.members[k].key);
        out += ": ";
        writeValue(out, v.members[k].val, unit, depth + 1);
      }
      brk(out, unit, depth);
      out += '}';
      return;
    case Value::List:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ',';
        brk(out, unit, depth + 1);
        writeValue(out, v.items[k], unit, depth + 1);
      }
      brk(out, unit, depth);
      out += ']';
      return;
  }
}

std::string writeDoc(const Value& obj, std::string_view unit, bool finalNewline) {
  std::string out;
  writeValue(out, obj, unit, 0);
  if (finalNewline) out += '\n';
  return out;
}

}  // namespace kelm::hooks
