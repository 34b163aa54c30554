// The tool's shared output and input helpers.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>

#include "db/json.h"
#include "db/session.h"
#include "tool.h"

namespace tarnwick_tool {

namespace json = tarnwick::db::json;

// The text function runs only without --json and supplies its own line ends, while JSON gets one
// here. An empty string from ToString is taken to mean nesting that is too deep, so that case goes
// to Report and nothing reaches stdout.
int Print(const Context& ctx, const Json::Value& value,
          const std::function<std::string(const Json::Value&)>& text) {
  if (!ctx.json) {
    std::cout << text(value);
    return kOk;
  }
  const std::string written = json::ToString(value);
  if (written.empty()) {
    return Report(ctx,
                  "the result nests deeper than the " + std::to_string(json::kMaxDepth) +
                      " levels JSON text holds here, and is not written",
                  kFailed);
  }
  std::cout << written << '\n';
  return kOk;
}

// A scalar or an empty container counts as 1, and each container adds one to its deepest element:
// [] gives 1, [5] gives 2 and [[5]] gives 3.
int Depth(const Json::Value& value) {
  int deepest = 0;
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& element : value) deepest = std::max(deepest, Depth(element));
  }
  return deepest + 1;
}

// Makes text fit for one line of a terminal. The backslash is doubled so that an escape written
// here can be told from the same characters in the input: a newline becomes \n, but a typed \n
// becomes \\n.
std::string Printable(const std::string& text) {
  std::string out;
  auto escape = [&out](unsigned char c) {
    // An escape takes four characters and the terminator. The unsigned char parameter keeps a high
    // byte from being sign-extended into more than two hex digits.
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A valid character stays whole, unless it is a C1 control (U+0080 to
      // U+009F), which some terminals take as an escape sequence.
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // Near the end of the text substr returns fewer bytes, so a character cut short fails the
      // size test below. A stray continuation byte is tried as a two-byte character and left to
      // ValidUtf8 to refuse.
      const std::string piece = text.substr(i, length);
      const bool valid = piece.size() == length && json::ValidUtf8(piece) == piece;
      // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 A0 and above stay printable. Testing
      // valid first guarantees that piece[1] exists.
      const bool c1 = valid && c == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F;
      if (valid && !c1) {
        out += piece;
      } else {
        // A C1 control has both its bytes escaped. For an invalid sequence only the first byte is,
        // and the scan resumes at the next one, so C3 41 comes out as \xc3A and the A is not lost.
        for (std::size_t k = 0; k < (c1 ? 2 : 1); ++k)
          escape(static_cast<unsigned char>(text[i + k]));
      }
      i += valid ? length : 1;
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Hands the exit code back so that a caller can report and return in one statement. Errors go to
// stderr in both modes, which keeps stdout for results. A library_code of 0 means there is none,
// and the field is then left out.
int Report(const Context& ctx, const std::string& text, Exit exit, int library_code) {
  if (ctx.json) {
    Json::Value error(Json::objectValue);
    error["error"] = text;
    error["code"] = static_cast<int>(exit);
    if (library_code != 0) error["library_code"] = library_code;
    std::cerr << json::ToString(error) << '\n';
  } else {
    std::cerr << "tarnwickdb: " << text << '\n';
  }
  return exit;
}

int Failed(const Context& ctx, const std::string& what, const std::string& error) {
  return Report(ctx, what + " failed" + (error.empty() ? "" : ": " + error), kFailed);
}

// ------------------------------------------------------------------ input

namespace {

// Decimal digits only, within [low, high]; CLI11's own conversions clamp
// and take signs.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
  // from_chars accepts a leading minus, so signs are turned away before it runs. Leading zeros are
  // allowed: 007 is 7.
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // An overflowing number sets error, and trailing characters leave stop short of end, so 12x is
  // refused although its 12 was parsed.
  return error == std::errc() && stop == end && value >= low && value <= high;
}

// The validator returns an empty string to accept and a message to refuse. The lambda copies the
// pointer what, not its characters, so pass a string literal or something that lives as long.
CLI::Validator RangeCheck(const char* what, long long low, long long high, const char* name) {
  return CLI::Validator(
      [=](const std::string& text) {
        long long value = 0;
        if (ParseNumber(text, low, high, value)) return std::string();
        return std::string(what) + " must be a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + Printable(text) + "'";
      },
      // The help names the value itself (see TidyHelp in main.cpp).
      (static_cast<void>(name), std::string()));
}

}  // namespace

// The upper bound is 2^32 - 1, so the cast in Uid loses nothing. 0 is refused, and Edge depends on
// it not being a user: it reads a uid_ of 0 as no entry.
const CLI::Validator kUidCheck = RangeCheck("a user id", 1, 4294967295LL, "UID");
const CLI::Validator kTimeCheck = RangeCheck("a time (seconds since the epoch)", 1,
                                             std::numeric_limits<long long>::max(), "TIME");
const CLI::Validator kMaxCheck =
    RangeCheck("the history's bound", 1, std::numeric_limits<int>::max(), "N");
const CLI::Validator kSecondsCheck = RangeCheck("a time limit in seconds", 1, 86400, "SECONDS");
// Input from outside is held to strict JSON, stricter than stored rows.
const CLI::Validator kJsonCheck(
    [](const std::string& text) {
      if (!json::IsStrict(text)) return "criteria are not JSON: " + Printable(text);
      // Strict JSON that JsonCpp still refuses: a number beyond a double's
      // range (1e400, 1.8e308), which would otherwise be stored as [].
      Json::Value value;
      // The parsed value is thrown away; only whether the parse succeeds matters here.
      if (!json::FromString(value, text)) {
        return "criteria hold a number beyond the range of a double (about 1.8e308), which "
               "cannot be stored: " +
               Printable(text);
      }
      return std::string();
    },
    "");

// Stored text reads back as UTF-8 in every listing and export; text that
// is not would come back as something else.
const CLI::Validator kUtf8Check(
    [](const std::string& text) {
      return json::ValidUtf8(text) == text ? std::string() : "not UTF-8 text: " + Printable(text);
    },
    "");

// A leading ./ names the same file in the current directory but stops the name from being read as
// a URI or as an in-memory database: file:a.db becomes ./file:a.db.
std::string PlainPath(const std::string& path) {
  return path.rfind("file:", 0) == 0 || path == ":memory:" ? "./" + path : path;
}

// The limit is inclusive and counts bytes, not characters, so é in UTF-8 uses two. The arguments
// are captured by value because the validator outlives this call.
CLI::Validator SizeCheck(const std::string& field, std::size_t max, bool may_be_empty) {
  return CLI::Validator(
      [field, max, may_be_empty](const std::string& text) -> std::string {
        if (text.empty() && !may_be_empty) return "a " + field + " is never empty";
        if (text.size() <= max) return std::string();
        return "a " + field + " holds at most " + std::to_string(max) + " bytes; this one has " +
               std::to_string(text.size());
      },
      "");
}

// Call it on text that kUidCheck has accepted: the cast would wrap a larger number, turning
// 4294967297 into 1.
unsigned int Uid(const std::string& text) { return static_cast<unsigned int>(Number(text)); }

// Reports no error, so the text must have passed a validator first. Unparsable or overflowing text
// gives 0, and 12x gives 12.
long long Number(const std::string& text) {
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The parser keeps a reference to uid and fills it during the parse, so the string must outlive
// this call.
CLI::App* ForUser(CLI::App* parent, const char* name, const char* what, std::string& uid) {
  CLI::App* cmd = parent->add_subcommand(name, what);
  cmd->add_option("UID", uid, "User id")->required()->check(kUidCheck);
  return cmd;
}

CLI::App* MayTrustSchema(CLI::App* cmd, Context& ctx) {
  cmd->add_flag("--trust-schema", ctx.trust_schema,
                "Write despite triggers or views that the reference lacks");
  return cmd;
}

// Gives the path that Run has set from --db or the environment once the command line is parsed,
// and the library's own default before that.
std::string DatabasePath() { return tarnwick::db::DBSession::DefaultPath(); }

}  // namespace tarnwick_tool
