// Any text: refused without a change, or read into a value whose written
// text is strict JSON in valid UTF-8 and reads back to the same value and
// the same text. And read as JsonCpp's reader reads it (the library takes
// RFC 8259 text through a faster reader): refused exactly when JsonCpp
// refuses it, and, where no string needs repair, the same value, types of
// numbers included.
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/json.h"

namespace {

// Whether the library may have repaired what JsonCpp read from `text`:
// bytes that are not UTF-8, or an escaped surrogate.
bool MayBeRepaired(const std::string& text) {
  return tarnwick::db::json::ValidUtf8(text) != text || text.find("\\ud") != std::string::npos ||
         text.find("\\uD") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarnwick::db::json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::Value sentinel("unchanged");
  Json::Value value = sentinel;
  const bool read = json::FromString(value, text);

  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value reference;
  bool taken = false;
  try {
    taken = reader->parse(text.data(), text.data() + text.size(), &reference, nullptr);
  } catch (const Json::Exception&) {
    taken = false;  // nested deeper than its limit
  }
  if (read != taken) std::abort();
  if (!read) {
    if (value != sentinel) std::abort();
    return 0;
  }
  // Json::Value's comparison tells an Int from a UInt and a real, at
  // every level.
  if (!MayBeRepaired(text) && value != reference) std::abort();

  const std::string written = json::ToString(value);
  if (!json::IsStrict(written)) std::abort();
  Json::Value again;
  if (!json::FromString(again, written)) std::abort();
  if (again != value) std::abort();
  if (json::ToString(again) != written) std::abort();
  return 0;
}
