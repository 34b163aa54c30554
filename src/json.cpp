#include "db/json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <memory>
#include <string_view>

namespace tarnwick {
namespace db {
namespace json {
namespace {

// JsonCpp refuses to nest deeper than this, by throwing.
constexpr int kMaxDepth = 1000;

// RFC 8259's grammar, with strings held to well-formed UTF-8. JsonCpp's
// reader takes more than JSON ("01", "+1", "1.", raw control characters in
// strings, anything after a NUL), and stored text that it would read
// loosely must be refused instead, so text passes this check first.
class Grammar {
 public:
  Grammar(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool Text() {
    Space();
    if (!Value(0)) return false;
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
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Container(depth + 1, '}', true);
      case '[': return Container(depth + 1, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close, bool members) {
    if (depth > kMaxDepth) return false;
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
      if (!Value(depth)) return false;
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
      } else if (!Utf8()) {
        return false;
      }
    }
    return false;
  }

  // One UTF-8 sequence of two to four bytes: no overlong form, no
  // surrogate, nothing past U+10FFFF.
  bool Utf8() {
    const auto lead = static_cast<unsigned char>(*p_++);
    int tail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < tail; ++i, low = 0x80, high = 0xBF) {
      if (p_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*p_++);
      if (byte < low || byte > high) return false;
    }
    return true;
  }

  const char* p_;
  const char* const end_;
};

bool HasNonFinite(const Json::Value& value) {
  if (value.type() == Json::realValue) return !std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (HasNonFinite(member)) return true;
    }
  }
  return false;
}

void NullNonFinite(Json::Value& value) {
  if (value.type() == Json::realValue && !std::isfinite(value.asDouble())) {
    value = Json::Value();
  } else if (value.isArray() || value.isObject()) {
    for (Json::Value& member : value) NullNonFinite(member);
  }
}

Json::StreamWriterBuilder MakeWriterBuilder() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Escapes everything past ASCII, so the text is valid JSON whatever bytes
  // a string holds (bytes that are not UTF-8 become U+FFFD).
  builder["emitUTF8"] = false;
  return builder;
}

Json::CharReaderBuilder MakeReaderBuilder() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // RFC 8259 allows any value at the root and leaves duplicate names to
  // the reader; JsonCpp's strict mode refuses both.
  builder["strictRoot"] = false;
  builder["rejectDupKeys"] = false;
  return builder;
}

}  // namespace

std::string ToString(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = MakeWriterBuilder();
  if (HasNonFinite(value)) {
    // JSON has no form for NaN or the infinities, and JsonCpp would write
    // text that no reader takes back: a bookmark stored so could never be
    // listed again. They are written as null instead.
    Json::Value finite = value;
    NullNonFinite(finite);
    return Json::writeString(builder, finite);
  }
  return Json::writeString(builder, value);
}

bool FromString(Json::Value& value, const std::string& text) {
  if (!Grammar(text.data(), text.data() + text.size()).Text()) return false;
  // Making a reader costs as much as reading a bookmark's criteria, and a
  // reader keeps no state between texts: one per thread serves them all.
  static const Json::CharReaderBuilder builder = MakeReaderBuilder();
  thread_local const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  value.swap(parsed);
  return true;
}

}  // namespace json
}  // namespace db
}  // namespace tarnwick
