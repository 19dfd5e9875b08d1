#pragma once
// An editor for JSON files that people also edit by hand: it keeps key order,
// numbers exactly as written and the file's own indent unit, and writes back
// byte for byte what it read when nothing changed and the file was already in
// its layout.

#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::hooks {

struct Member;

struct Value {
  enum Kind { Null, Bool, Number, String, Object, List };
  Kind kind = Null;
  bool b = false;
  std::string text;             // a number's literal text, or a string's decoded text
  std::vector<Member> members;  // Object, in document order; keys may repeat
  std::vector<Value> items;     // List

  static Value null() { return {}; }
  static Value boolean(bool v);
  static Value number(std::string literal);
  static Value string(std::string s);
  static Value object();
  static Value list(std::vector<Value> items = {});

  bool isObject() const { return kind == Object; }
  bool isList() const { return kind == List; }
  bool isString() const { return kind == String; }

  // Object operations, comparing keys byte for byte; each acts on the first
  // member with the key.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  void set(std::string_view key, Value v);
  void del(std::string_view key);
  // How many members carry the key: the agents read the last of two, this
  // editor the first, so an edit of a doubled key is refused.
  int count(std::string_view key) const;
};

struct Member {
  std::string key;
  Value val;
};

// Deeper documents are refused so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

kelm::Result<Value> parseDoc(std::string_view bytes);
kelm::Result<Value> parseAny(std::string_view bytes);
std::string detectIndent(std::string_view bytes);
std::string writeDoc(const Value& obj, std::string_view unit, bool finalNewline);
void writeValue(std::string& out, const Value& v, std::string_view unit, int depth);
void writeString(std::string& out, std::string_view s);

}  // namespace kelm::hooks
