// Any text: refused without a change, or read into a value whose written
// text is strict JSON in valid UTF-8 and reads back to the same value and
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarnwick::db::json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::Value sentinel("unchanged");
  Json::Value value = sentinel;
  if (!json::FromString(value, text)) {
    if (value != sentinel) std::abort();
    return 0;
  }
  const std::string written = json::ToString(value);
  if (!json::IsStrict(written)) std::abort();
  Json::Value again;
  if (!json::FromString(again, written)) std::abort();
  if (again != value) std::abort();
  if (json::ToString(again) != written) std::abort();
  return 0;
}
