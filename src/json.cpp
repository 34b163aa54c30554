#include "db/json.h"

#include <json/reader.h>
#include <json/writer.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace db {
namespace json {
namespace {

// The character at [p, end): its code point and length, or, for bytes that
// start no character, -1 and the length of the maximal subpart (the
// longest start of a valid sequence, at least one byte), which the Unicode
// standard replaces with one U+FFFD. No overlong form, no surrogate,
// nothing past U+10FFFF.
long Decode(const char* p, const char* end, int& length) {
  const auto lead = static_cast<unsigned char>(*p);
  length = 1;
  if (lead < 0x80) return lead;
  int tail = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  long code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 0; i < tail; ++i, low = 0x80, high = 0xBF) {
    if (p + length == end) return -1;
    const auto byte = static_cast<unsigned char>(p[length]);
    if (byte < low || byte > high) return -1;
    code = (code << 6) | (byte & 0x3F);
    ++length;
  }
  return code;
}

bool IsUtf8(std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end;) {
    // Stored text is mostly ASCII: eight bytes at a time while it is.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    if (Decode(p, end, length) < 0) return false;
    p += length;
  }
  return true;
}

// RFC 8259's grammar, with strings held to well-formed UTF-8 and nesting
// to what the reader takes: input from outside is held to this, while
// stored text is read as JsonCpp reads it.
class Grammar {
 public:
  Grammar(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool Text() {
    Space();
    if (!Value(1)) return false;
    Space();
    return p_ == end_;
  }

 private:
  bool At(char c) const { return p_ != end_ && *p_ == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    ++p_;
    return true;
  }
  void Space() {
    while (At(' ') || At('\t') || At('\n') || At('\r')) ++p_;
  }
  bool Word(std::string_view word) {
    for (char c : word) {
      if (!Eat(c)) return false;
    }
    return true;
  }

  bool Value(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close, bool members) {
    ++p_;
    Space();
    if (Eat(close)) return true;
    do {
      Space();
      if (members) {
        if (!String()) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
      }
      if (!Value(depth + 1)) return false;
      Space();
    } while (Eat(','));
    return Eat(close);
  }

  bool Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool Number() {
    Eat('-');
    if (!Eat('0') && !(p_ != end_ && *p_ >= '1' && *p_ <= '9' && Digits())) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits of a \u escape.
  bool Unit(unsigned& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return false;
      const char c = *p_;
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      unit = unit * 16 + digit;
    }
    return true;
  }

  bool String() {
    if (!Eat('"')) return false;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        const char escape = *p_++;
        if (escape == 'u') {
          // Surrogates only in pairs: a lone one is no character, and
          // JsonCpp would read it into bytes that are not UTF-8.
          unsigned unit = 0;
          if (!Unit(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (!Eat('\\') || !Eat('u') || !Unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
          return false;
        }
      } else if (c < 0x80) {
        ++p_;
      } else {
        int length = 0;
        if (Decode(p_, end_, length) < 0) return false;
        p_ += length;
      }
    }
    return false;
  }

  const char* p_;
  const char* const end_;
};

// ---------------------------------------------------------------- writing

void AppendEscape(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// A JSON string in ASCII. JsonCpp's own escaping swallows the bytes after
// one that is not UTF-8; here each maximal invalid run becomes U+FFFD and
// every valid character stays.
void AppendString(std::string& out, const char* p, const char* end) {
  out += '"';
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      int length = 0;
      const long code = Decode(p, end, length);
      p += length;
      if (code < 0) {
        AppendEscape(out, 0xFFFD);
      } else if (code < 0x10000) {
        AppendEscape(out, static_cast<unsigned>(code));
      } else {
        AppendEscape(out, 0xD800 + ((static_cast<unsigned>(code) - 0x10000) >> 10));
        AppendEscape(out, 0xDC00 + ((static_cast<unsigned>(code) - 0x10000) & 0x3FF));
      }
      continue;
    }
    ++p;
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
          AppendEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The names of an object's members as they are written and read: each
// name that is not UTF-8 repaired (ValidUtf8), with " (2)", " (3)", ...
// appended while that name is taken, in the byte order of the names (the
// order JsonCpp keeps them in), so no two members end up under one name.
// Empty when every name is UTF-8.
std::vector<std::string> RepairedNames(const Json::Value& object) {
  bool broken = false;
  for (auto it = object.begin(); it != object.end() && !broken; ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    broken = !IsUtf8(std::string_view(name, static_cast<std::size_t>(end - name)));
  }
  if (!broken) return {};
  std::vector<std::string> names = object.getMemberNames();
  std::set<std::string> taken;
  for (const std::string& name : names) {
    if (IsUtf8(name)) taken.insert(name);
  }
  for (std::string& name : names) {
    if (IsUtf8(name)) continue;
    const std::string base = ValidUtf8(name);
    std::string key = base;
    for (int n = 2; taken.count(key) != 0; ++n) key = base + " (" + std::to_string(n) + ")";
    taken.insert(key);
    name = std::move(key);
  }
  return names;
}

// Writes `value` at nesting `depth`; false when it nests too deep to be
// read back. Comments a value carries are not JSON and are left out.
bool Write(std::string& out, const Json::Value& value, int depth) {
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case Json::nullValue: out += "null"; return true;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; return true;
    case Json::intValue: out += Json::valueToString(value.asLargestInt()); return true;
    case Json::uintValue: out += Json::valueToString(value.asLargestUInt()); return true;
    case Json::realValue: {
      // JSON has no NaN or infinities, and JsonCpp would write text that no
      // reader takes back.
      const double d = value.asDouble();
      out += std::isfinite(d) ? Json::valueToString(d) : "null";
      return true;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      AppendString(out, begin, end);
      return true;
    }
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        if (!Write(out, value[i], depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Json::objectValue: {
      out += '{';
      const std::vector<std::string> repaired = RepairedNames(value);
      std::size_t i = 0;
      for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        if (i > 0) out += ',';
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        if (!repaired.empty()) {
          name = repaired[i].data();
          end = name + repaired[i].size();
        }
        AppendString(out, name, end);
        out += ':';
        if (!Write(out, *it, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- reading

// Whether what JsonCpp read from `text` may hold strings that are not
// UTF-8: raw bytes that are not, or a \u escape of a lone surrogate, which
// JsonCpp decodes into such bytes.
bool MayNeedRepair(std::string_view text) {
  if (!IsUtf8(text)) return true;
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) {
      const char c = text[at + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

// Makes every string of `value`, member names included, valid UTF-8.
void Repair(Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    if (!IsUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
      value = ValidUtf8(std::string(begin, end));
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) Repair(element);
  } else if (value.isObject()) {
    const std::vector<std::string> names = RepairedNames(value);
    if (names.empty()) {
      for (auto it = value.begin(); it != value.end(); ++it) Repair(*it);
      return;
    }
    Json::Value repaired(Json::objectValue);
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
      Repair(*it);
      repaired[names[i]].swap(*it);
    }
    value.swap(repaired);
  }
}

Json::CharReaderBuilder MakeReaderBuilder() {
  Json::CharReaderBuilder builder;  // JsonCpp's defaults: what older rows were read with
  // Comments are read past, not kept: nothing written carries them.
  builder["collectComments"] = false;
  return builder;
}

// Made when the library is loaded, not when first needed (making one costs
// as much as reading a bookmark's criteria): a fork() while another thread
// made a function-local static would leave the child waiting for good on
// its guard.
const Json::CharReaderBuilder reader_builder = MakeReaderBuilder();

// JsonCpp's reader with the settings stored rows were read with, kept for
// one text only: a reader kept per thread would keep the library loaded
// after a plug-in host unloads it.
class JsonCppReader {
 public:
  bool Parse(const char* begin, const char* end, Json::Value& value) {
    if (reader_ == nullptr) reader_.reset(reader_builder.newCharReader());
    return reader_->parse(begin, end, &value, nullptr);
  }

 private:
  std::unique_ptr<Json::CharReader> reader_;
};

// A number token as JsonCpp reads it: digits alone are an integer while
// they fit (Int up to 2^63 - 1, UInt above it, Int down to -2^63); any
// other number is JsonCpp's own double of the token. False when JsonCpp
// refuses it (beyond a double's range).
bool Number(const char* begin, const char* end, Json::Value& number, JsonCppReader& jsoncpp) {
  const bool negative = *begin == '-';
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : ~std::uint64_t{0};
  std::uint64_t value = 0;
  bool integer = true;
  for (const char* p = begin + (negative ? 1 : 0); p != end && integer; ++p) {
    const auto digit = static_cast<unsigned>(*p - '0');
    integer = digit <= 9 && value <= (limit - digit) / 10;
    value = value * 10 + digit;
  }
  if (!integer) return jsoncpp.Parse(begin, end, number);
  if (negative) {
    number = static_cast<Json::Value::Int64>(0 - value);
  } else if (value <= static_cast<std::uint64_t>(Json::Value::maxInt64)) {
    number = static_cast<Json::Value::Int64>(value);
  } else {
    number = static_cast<Json::Value::UInt64>(value);
  }
  return true;
}

// Builds, from RapidJSON's events, the value JsonCpp's reader builds from
// the same text: numbers as Number() reads them, the last of repeated
// names wins. Each value is made where it stays: a member's slot when its
// name comes, an element appended with its value. Stops at a depth that
// criteria never reach, well before JsonCpp's limit: JsonCpp reads deeper
// text, and decides at its limit.
class Builder {
 public:
  Builder(Json::Value& root, JsonCppReader& jsoncpp) : root_(root), jsoncpp_(jsoncpp) {}

  bool Null() { return Put(Json::Value()); }
  bool Bool(bool b) { return Put(Json::Value(b)); }
  // Numbers come as their text (kParseNumbersAsStringsFlag).
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Json::Value number;
    return Number(s, s + n, number, jsoncpp_) && Put(std::move(number));
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Put(Json::Value(s, s + n)); }
  // The name is the reader's until the next string: the member is made now.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    member_ = open_[depth_ - 1]->demand(s, s + n);
    return true;
  }
  bool StartObject() { return Open(Json::objectValue); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Json::arrayValue); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The reader recurses once per level: bounded here, it needs little of
  // the calling thread's stack.
  static constexpr std::size_t kDepth = 64;

  Json::Value& Place(Json::Value&& v) {
    if (member_ != nullptr) {
      Json::Value& slot = *member_;
      member_ = nullptr;
      return slot = std::move(v);
    }
    if (depth_ == 0) return root_ = std::move(v);
    return open_[depth_ - 1]->append(std::move(v));
  }
  bool Put(Json::Value&& v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Json::ValueType type) {
    if (depth_ >= kDepth) return false;
    Json::Value& container = Place(Json::Value(type));
    open_[depth_++] = &container;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  Json::Value& root_;
  JsonCppReader& jsoncpp_;
  Json::Value* open_[kDepth] = {};  // the containers being filled
  std::size_t depth_ = 0;
  Json::Value* member_ = nullptr;  // the member whose value comes next
};

// Reads `text` if it is RFC 8259 JSON; false for anything else (comments,
// trailing commas, "01", control characters in strings, text after the
// value), which JsonCpp's reader then decides.
//
// Read in place, from a copy of its own: the reader then needs no buffer of
// its own, whose handling in this version of it is undefined behaviour. A
// NUL byte ends the copy as it ends the value for JsonCpp (strings and
// containers it cuts short are refused, and so left to JsonCpp).
bool ReadStrict(Json::Value& value, std::string_view text, JsonCppReader& jsoncpp) {
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  std::string copy(text);
  rapidjson::InsituStringStream bytes(copy.data());
  rapidjson::Reader reader;
  Builder builder(value, jsoncpp);
  return !reader.Parse<kFlags>(bytes, builder).IsError();
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end;) {
    int length = 0;
    if (Decode(p, end, length) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(p, static_cast<std::size_t>(length));
    }
    p += length;
  }
  return out;
}

std::string ToString(const Json::Value& value) {
  std::string text;
  if (!Write(text, value, 1)) return std::string();
  return text;
}

bool FromString(Json::Value& value, std::string_view text) {
  Json::Value parsed;
  // Most stored text is RFC 8259 JSON, which the faster reader takes;
  // JsonCpp's reader decides whatever that one refuses.
  JsonCppReader jsoncpp;
  if (!ReadStrict(parsed, text, jsoncpp)) {
    parsed = Json::Value();
    try {
      if (!jsoncpp.Parse(text.data(), text.data() + text.size(), parsed)) {
        return false;
      }
    } catch (const Json::Exception&) {
      return false;  // nested deeper than its limit
    }
  }
  if (MayNeedRepair(text)) Repair(parsed);
  value.swap(parsed);
  return true;
}

bool IsStrict(const std::string& text) {
  return Grammar(text.data(), text.data() + text.size()).Text();
}

}  // namespace json
}  // namespace db
}  // namespace tarnwick
